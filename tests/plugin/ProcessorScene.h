#pragma once

#include "plugin/RackProcessor.h"
#include "support/ScratchSpace.h"

#include <memory>

namespace morlex::test
{
/** A processor made in this process, with a data folder of its own and no hub. */
struct ProcessorScene
{
    TemporaryFolder data;
    ScopedEnvironment dataDir { "MORLEX_DATA_DIR", data.get().getFullPathName() };
    ScopedEnvironment noHub { "MORLEX_NO_HUB", juce::String ("1") };
    ScopedEnvironment safeMode { "MORLEX_SAFE_MODE", std::nullopt };

    std::unique_ptr<RackProcessor> make() const { return std::make_unique<RackProcessor>(); }
    /** One whose time is the given clock's. */
    std::unique_ptr<RackProcessor> make (Clock clock) const { return std::make_unique<RackProcessor> (std::move (clock)); }
};

/** Counts the host notifications of state changes, as the framework's VST3 layer passes them on. */
struct HostNotices final : juce::AudioProcessorListener
{
    explicit HostNotices (juce::AudioProcessor& observed) : processor (observed) { processor.addListener (this); }
    ~HostNotices() override { processor.removeListener (this); }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.nonParameterStateChanged)
            ++stateChanges;
    }

    juce::AudioProcessor& processor;
    int stateChanges = 0;
};
} // namespace morlex::test
