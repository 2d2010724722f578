#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace morlex
{
class RackProcessor;

/**
    The rack's own window, made by the processor and owned by the framework.

    This build has the window's compare controls and its diagnostics text; the web page it
    will show (the rack, the meters, the chat) is not built yet, so the window shows the
    rack's name only.
*/
class RackEditor final : public juce::AudioProcessorEditor
{
public:
    explicit RackEditor (RackProcessor& processor);
    ~RackEditor() override;

    // message thread
    /** The A/B comparison's loudness match, kept while the rack is bypassed or while the rack
        revision stays as it is. */
    void setCompareTrim (float dB, bool keepWhileBypassed);

    /** Dips the output to silence while the comparison switches (down) or lifts it (up). */
    juce::var compareDuck (bool down);

    juce::String diagnostics();

    void paint (juce::Graphics& g) override;

private:
    RackProcessor& rack;

    JUCE_DECLARE_NON_COPYABLE (RackEditor)
};
} // namespace morlex
