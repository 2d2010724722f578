#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    A process as records name it: the pid is reused, the pair of pid and start time is not.

    A process is alive while kill (pid, 0) succeeds or is refused for lack of rights, and it
    has not ended (a zombie counts as ended). Records that must outlive a process keep this
    identity rather than the pid alone.
*/
struct ProcessIdentity
{
    juce::int32 pid = 0;
    /** Kernel clock ticks after boot at which the process started; 0 when unknown. */
    juce::uint64 startTime = 0;

    bool operator== (const ProcessIdentity& other) const noexcept
    {
        return pid == other.pid && startTime == other.startTime;
    }
};

// any thread: stateless -------------------------------------------------------------------

juce::uint32 currentProcessId() noexcept;

/** This process's pid and start time. */
ProcessIdentity currentProcessIdentity() noexcept;

/** The start time of a running process; 0 when it does not run or cannot be read. */
juce::uint64 processStartTime (juce::int32 processId) noexcept;

/** False below 1; true while the process runs, also when it belongs to another user. */
bool isProcessAlive (juce::int32 processId) noexcept;

/** Alive as above and, when the start time is known, still the same process (not a reused pid). */
bool isProcessAlive (const ProcessIdentity& process) noexcept;
} // namespace morlex
