/*
 * Records on which thread certain events happen, in a log file per process, and only if a marker
 * file was there at construction. log writes its line at once on the calling thread. noteBlock and
 * noteNonRealtime do no file work: they store time and thread id and raise a pending flag, which
 * flush later turns into a line. noteBlock records nothing until armFirstBlock has run, and then
 * just one block per arming.
 */
#include "platform/ThreadLog.h"

#include "platform/AppendLine.h"
#include "platform/DataDirectory.h"
#include "platform/ProcessIdentity.h"

#include <juce_events/juce_events.h>

#include <unistd.h>

namespace morlex
{
namespace
{
/** The kernel's id of the calling thread, as tools such as top and gdb show it. */
juce::uint64 currentThreadId() noexcept
{
    return (juce::uint64) ::gettid();
}

bool markerPresent()
{
    return DataDirectory::get().getChildFile ("debug-threads").existsAsFile();
}
} // namespace

ThreadLog::ThreadLog()
    : enabled (markerPresent()),
      file (enabled ? DataDirectory::logsFolder().getChildFile ("threads-" + juce::String (currentProcessId()) + ".log")
                    : juce::File())
{
}

void ThreadLog::log (const char* event, const juce::String& detail)
{
    if (enabled)
        writeLine (juce::Time::currentTimeMillis(), event, juce::MessageManager::existsAndIsCurrentThread(),
                   currentThreadId(), detail);
}

void ThreadLog::armFirstBlock() noexcept
{
    if (! enabled)
        return;

    // Drops a block noted before this arming but not yet flushed.
    firstBlockPending = false;
    firstBlockArmed = true;
}

void ThreadLog::noteBlock() noexcept
{
    if (! enabled || ! firstBlockArmed.exchange (false))
        return;

    firstBlockMs = juce::Time::currentTimeMillis();
    firstBlockThread = currentThreadId();
    // Raised last, so that a flush that sees the flag finds time and thread already stored.
    firstBlockPending = true;
}

void ThreadLog::noteNonRealtime (bool value) noexcept
{
    // A repeated value is ignored. There is one slot: true, then false before the next flush,
    // leaves only the "false" line.
    if (! enabled || lastNonRealtime.exchange (value ? 1 : 0) == (value ? 1 : 0))
        return;

    nonRealtimeValue = value;
    nonRealtimeMs = juce::Time::currentTimeMillis();
    nonRealtimeThread = currentThreadId();
    nonRealtimePending = true;
}

void ThreadLog::flush()
{
    if (! enabled)
        return;

    // A diagnostic must never take the timer down with it.
    try
    {
        const auto self = currentThreadId();

        if (firstBlockPending.exchange (false))
        {
            const auto thread = firstBlockThread.load();
            // The thread column compares with the flushing thread, so it reads right only when
            // flush runs on the message thread.
            writeLine (firstBlockMs, "processBlock", thread == self, thread, "first after prepareToPlay");
        }

        if (nonRealtimePending.exchange (false))
        {
            const auto thread = nonRealtimeThread.load();
            writeLine (nonRealtimeMs, "setNonRealtime", thread == self, thread, nonRealtimeValue ? "true" : "false");
        }
    }
    catch (...)
    {
    }
}

void ThreadLog::writeLine (juce::int64 timeMs, const char* event, bool onMessageThread,
                           juce::uint64 threadId, const juce::String& detail)
{
    auto line = juce::Time (timeMs).toISO8601 (true) + "\t" + event + "\t"
                + (onMessageThread ? "message" : "other") + "\t" + juce::String::toHexString ((juce::int64) threadId);

    if (detail.isNotEmpty())
        line << "\t" << detail;

    line << "\n";

    // Appends are whole lines in one write, so the instances of a process can share the file.
    const juce::ScopedLock hold (writeLock);
    file.getParentDirectory().createDirectory();
    appendLine (file, line);
}
} // namespace morlex
