#include "catalogue/CrashRecordsLock.h"

namespace morlex
{
CrashRecordsLock::CrashRecordsLock (const juce::File& dataFolder)
    : lock (dataFolder.getChildFile ("crash_records.lock"))
{
    // No data folder means no records to change yet; writers create it only after reading.
    if (dataFolder.isDirectory())
        lock.acquire (timeoutMs);
}
} // namespace morlex
