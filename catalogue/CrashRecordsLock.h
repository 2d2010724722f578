#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** Serialises every read-modify-write of the crash records that all host processes of
    the user share (suspect.json, crash_history.json, the examination of dead processes'
    loading files), so that two processes changing them at once both keep their change.

    An advisory lock on a file in the data folder, held for the object's life. The system
    releases it when its holder dies, so a crashed host never leaves it taken. It also
    serialises threads and guards of one process, since each lock opens its own file
    description. Where it cannot be had in time (a holder that hangs) or the file system
    has no locks, the caller goes ahead unlocked: records are never left unwritten because
    of the lock. Not re-entrant: never nest two on one thread. */
class CrashRecordsLock final
{
public:
    static constexpr int defaultTimeoutMs = 2000;

    explicit CrashRecordsLock (const juce::File& dataFolder, int timeoutMs = defaultTimeoutMs);
    ~CrashRecordsLock();

    bool isHeld() const noexcept { return held; }

    /** The lock file: "crash_records.lock" in the data folder. */
    static juce::File lockFile (const juce::File& dataFolder);

private:
    int descriptor = -1;
    bool held = false;

    JUCE_DECLARE_NON_COPYABLE (CrashRecordsLock)
};
} // namespace morlex
