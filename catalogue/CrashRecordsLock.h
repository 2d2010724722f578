#pragma once

#include "platform/FileLock.h"

namespace morlex
{
/** Held around every read-modify-write of the crash records that all host processes of
    the user share (suspect.json, crash_history.json, the examination of dead processes'
    loading files), so that two processes changing them at once both keep their change.

    The lock file is "crash_records.lock" in the data folder; the system releases the lock
    when its holder dies, so a crashed host never leaves it taken. Where it cannot be had
    in time (a holder that hangs) or the file system has no locks, the caller goes ahead
    unlocked: records are never left unwritten because of the lock. Not re-entrant: never
    hold two on one thread. */
class CrashRecordsLock final
{
public:
    static constexpr int timeoutMs = 2000;

    explicit CrashRecordsLock (const juce::File& dataFolder);

private:
    FileLock lock;

    JUCE_DECLARE_NON_COPYABLE (CrashRecordsLock)
};
} // namespace morlex
