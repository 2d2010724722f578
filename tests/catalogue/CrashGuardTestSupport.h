#pragma once

#include "catalogue/CrashGuard.h"
#include "catalogue/CrashTime.h"

#include <gtest/gtest.h>

#include <optional>

namespace morlex::test
{
constexpr juce::int64 dayMs = 86'400'000;

/** A fresh data folder per test, removed afterwards. */
struct DataFolder
{
    DataFolder()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getChildFile ("halvardin-guard-" + juce::Uuid().toString()))
    {
        folder.createDirectory();
    }
    ~DataFolder() { folder.deleteRecursively(); }

    juce::File file (const juce::String& relative) const { return folder.getChildFile (relative); }

    const juce::File folder;
};

/** A wall clock the test moves by hand. */
struct ManualClock
{
    // Just before a whole second: file times are kept in whole seconds.
    juce::int64 ms = 1'700'000'000'999;
    CrashGuard::Clock function() { return [this] { return ms; }; }
};

/** A data folder, a clock and a guard that works on them. */
struct GuardScene
{
    DataFolder data;
    ManualClock clock;
    CrashGuard guard { data.folder, clock.function() };
};

/** The same as a test fixture: the test body sees data, clock and guard. */
struct GuardTest : public ::testing::Test, public GuardScene
{
};

inline juce::PluginDescription describe (const juce::String& pluginId, const juce::String& name)
{
    juce::PluginDescription description;
    description.fileOrIdentifier = pluginId;
    description.name = name;
    description.pluginFormatName = "VST3";
    return description;
}

/** One load object as a loading file holds it; setUp empty leaves the key out. */
inline juce::var loadObject (const juce::String& pluginId, std::optional<bool> setUp, bool survived = false,
                             const juce::String& at = CrashTime::toText (1'700'000'000'000))
{
    auto* load = new juce::DynamicObject();
    load->setProperty ("plugin_id", pluginId);
    load->setProperty ("name", pluginId + " name");
    load->setProperty ("at", at);
    load->setProperty ("token", juce::Uuid().toString());
    if (setUp)
        load->setProperty ("set_up", *setUp);
    if (survived)
        load->setProperty ("survived", true);
    return juce::var (load);
}

/** Writes loading/<processName>.json in the current shape. */
inline void writeLoadingFile (const DataFolder& data, const juce::String& processName,
                              const juce::Array<juce::var>& loads)
{
    auto* top = new juce::DynamicObject();
    if (! loads.isEmpty())
        for (const auto* key : { "plugin_id", "name", "at", "token" })
            top->setProperty (key, loads.getLast()[key]);
    top->setProperty ("loads", loads);
    const auto file = data.file ("loading/" + processName + ".json");
    file.getParentDirectory().createDirectory();
    ASSERT_TRUE (file.replaceWithText (juce::JSON::toString (juce::var (top), true)));
}

inline CrashGuard::SuspectEntry entry (int count, juce::int64 lastAtMs, bool restoreOnly = false,
                                       const juce::String& session = {})
{
    return { count, CrashTime::toText (lastAtMs), "entry name", restoreOnly, session };
}

/** The loads named in this process's loading file, as "id:set_up[:survived]". */
inline juce::StringArray loadsInFile (const juce::File& loadingFile)
{
    juce::StringArray summary;
    for (const auto& load : CrashGuard::readLoads (CrashGuard::readJsonObject (loadingFile)))
        summary.add (load["plugin_id"].toString() + ":" + (static_cast<bool> (load["set_up"]) ? "up" : "begun")
                     + (load.hasProperty ("survived") ? ":survived" : ""));
    return summary;
}
} // namespace morlex::test
