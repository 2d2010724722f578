#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace morlex
{
/**
    Tells edits made by hand in a hosted plug-in's own window apart from the parameter changes
    the program causes itself (loading, preparing, restoring, tools). Plug-ins report through a
    Source listener on every hosted instance, from the audio thread as well as the message
    thread, so every field they touch is atomic. The processor's timer asks for reported edits.
    One per RackChain.
*/
class ManualEdits final
{
public:
    /** The listener attached to one hosted instance; owned by the instance's slot. */
    class Source final : public juce::AudioProcessorListener
    {
    public:
        Source (ManualEdits& record, juce::AudioProcessor& instance, std::uint64_t instanceId, bool isVst3);

        // any thread: the plug-in decides where it reports
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override;
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override;
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override;
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override;

    private:
        ManualEdits& record;
        juce::AudioProcessor& instance;
        const bool isVst3;
        // VST3 plug-ins report their editor's changes with gestures; plain reports are automation.
        std::atomic<bool> gestureSeen;
        const std::uint64_t instanceId;
    };

    // any thread
    void recordEdit (std::uint64_t instanceId) noexcept;
    void recordEdit (std::uint64_t instanceId, std::uint32_t nowMs) noexcept;
    void gestureBegan() noexcept;
    void gestureEnded (std::uint64_t instanceId) noexcept;

    // message thread
    /** The program is about to change plug-ins itself: reports of the next 1000 ms are its own. */
    void endProgramEdit() noexcept;
    void endProgramEdit (std::uint32_t nowMs) noexcept;

    /**
        The timer's look at the record: the instance id of the slot edited by hand, when an edit
        is to be reported now. A plain change counts once it settled for 600 ms with no gesture
        running and a hosted editor open within the last 2000 ms; a finished gesture always counts.
    */
    std::optional<std::uint64_t> takeReportedEdit (bool editorOpenNow, std::uint32_t nowMs) noexcept;

    int gesturesInProgress() const noexcept { return gestureCount.load(); }

private:
    std::atomic<bool> pending { false };
    std::atomic<bool> suppressActive { false };
    std::atomic<int> gestureCount { 0 };
    std::atomic<std::uint32_t> lastEditMs { 0 };
    std::atomic<std::uint32_t> suppressUntilMs { 0 };
    std::atomic<std::uint64_t> lastEditInstanceId { 0 };

    // timer only
    std::uint32_t editorOpenSeenMs = 0;
    bool editorOpenSeen = false;
};
} // namespace morlex
