#pragma once

#include "catalogue/CrashGuard.h"
#include "catalogue/CrashTime.h"
#include "support/ManualClock.h"
#include "support/PluginDescriptions.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <optional>

namespace morlex::test
{
constexpr juce::int64 dayMs = 86'400'000;

/** A data folder, a clock and a guard that works on them. */
struct GuardScene
{
    TemporaryFolder data;
    ManualClock clock;
    CrashGuard guard { data.get(), clock.function() };
};

/** The same as a test fixture: the test body sees data, clock and guard. */
struct GuardTest : public ::testing::Test, public GuardScene
{
};

inline juce::PluginDescription describe (const juce::String& pluginId, const juce::String& name)
{
    return vst3Description (name, pluginId);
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
inline void writeLoadingFile (const TemporaryFolder& data, const juce::String& processName,
                              const juce::Array<juce::var>& loads)
{
    auto* top = new juce::DynamicObject();
    if (! loads.isEmpty())
        for (const auto* key : { "plugin_id", "name", "at", "token" })
            top->setProperty (key, loads.getLast()[key]);
    top->setProperty ("loads", loads);
    const auto file = (data / ("loading/" + processName + ".json"));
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
