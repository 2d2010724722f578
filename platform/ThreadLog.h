#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace morlex
{
/**
    A diagnostic record of which threads the host uses for the processor's entry points: one
    tab-separated line per call in threads-<pid>.log in the logs folder. Off unless the data
    folder holds a file named "debug-threads" when the rack is made. Each processor owns one;
    the audio thread only stamps atomics, which the processor's timer turns into lines.
*/
class ThreadLog final
{
public:
    /** Reads the marker once: creating or deleting it counts for racks made afterwards. */
    ThreadLog();

    bool isEnabled() const noexcept { return enabled; }

    // any thread but the audio thread: writes the line at once
    void log (const char* event, const juce::String& detail);

    // prepareToPlay's thread
    void armFirstBlock() noexcept;

    // audio thread: wait-free, no file access
    void noteBlock() noexcept;

    // setNonRealtime's thread: records changes only, no file access
    void noteNonRealtime (bool value) noexcept;

    // message thread (the processor's timer): writes what the audio thread noted
    void flush();

private:
    void writeLine (juce::int64 timeMs, const char* event, bool onMessageThread,
                    juce::uint64 threadId, const juce::String& detail);

    const bool enabled;
    juce::CriticalSection writeLock;
    std::atomic<bool> firstBlockArmed { false };
    std::atomic<bool> firstBlockPending { false };
    std::atomic<juce::int64> firstBlockMs { 0 };
    std::atomic<juce::uint64> firstBlockThread { 0 };
    std::atomic<juce::int32> lastNonRealtime { -1 };
    std::atomic<bool> nonRealtimePending { false };
    std::atomic<bool> nonRealtimeValue { false };
    std::atomic<juce::int64> nonRealtimeMs { 0 };
    std::atomic<juce::uint64> nonRealtimeThread { 0 };
    const juce::File file;

    JUCE_DECLARE_NON_COPYABLE (ThreadLog)
};
} // namespace morlex
