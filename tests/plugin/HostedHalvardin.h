#pragma once

#include "FixturePaths.h"
#include "support/ScratchSpace.h"
#include "support/HostedPlugins.h"

#include <gtest/gtest.h>

#include <memory>

namespace morlex::test
{
/** The one data folder every Halvardin instance of this test process writes to: the plug-in
    keeps its process log where the first instance of the process put it. */
inline const juce::File& hostedDataFolder()
{
    static TemporaryFolder folder;
    return folder.get();
}

/** Halvardin loaded from its built bundle through the framework's VST3 hosting, as a host does. */
struct HostedHalvardin
{
    ScopedEnvironment dataDir { "MORLEX_DATA_DIR", hostedDataFolder().getFullPathName() };
    ScopedEnvironment noHub { "MORLEX_NO_HUB", juce::String ("1") };

    std::unique_ptr<juce::AudioPluginInstance> load (double rate = 48000.0, int block = 512) const
    {
        juce::String error;
        auto instance = createPlugin (fixtures::kHalvardin, rate, block, &error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    /** The lines of the shared process log that name the plug-in as the VST3 layer runs it. */
    static int firstLinesInLog()
    {
        const auto log = hostedDataFolder().getChildFile ("Logs").getChildFile ("halvardin.log");
        juce::StringArray lines;
        lines.addLines (log.loadFileAsString());
        int count = 0;
        for (const auto& line : lines)
            if (line.contains ("Halvardin 0.2.2 VST3 in "))
                ++count;
        return count;
    }
};
} // namespace morlex::test
