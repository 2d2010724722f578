/*
 * Builds and takes apart the names that tie a record to one host process. ownName joins pid and
 * start time once per run; parse splits such a name again for the other two functions. With a
 * start time, liveness is asked for that exact pair; without one, for the pid alone.
 */
#include "catalogue/CrashGuardProcess.h"

#include "platform/ProcessIdentity.h"

namespace morlex::CrashGuardProcess
{
namespace
{
struct ParsedName
{
    juce::int32 pid = 0;
    bool hasStart = false;
    juce::uint64 start = 0;
};

ParsedName parse (const juce::String& recordName)
{
    static const juce::String digits ("0123456789");
    ParsedName parsed;
    const auto pidText = recordName.initialSectionContainingOnly (digits);
    const auto pid = pidText.getLargeIntValue();
    // Ten digits hold the largest int32, 2147483647, and longer runs are refused whatever the
    // conversion made of them. 4294967296 has ten digits and fails the last test.
    if (pidText.isEmpty() || pidText.length() > 10 || pid > std::numeric_limits<juce::int32>::max())
        return parsed; // never a running process
    parsed.pid = (juce::int32) pid;

    // Any other suffix is ignored: "812-x" is treated like the bare id 812.
    const auto rest = recordName.substring (pidText.length());
    if (rest.startsWithChar ('-') && rest.length() > 1 && rest.substring (1).containsOnly (digits))
    {
        parsed.hasStart = true;
        parsed.start = (juce::uint64) rest.substring (1).getLargeIntValue();
    }
    return parsed;
}
} // namespace

juce::String ownName()
{
    static const juce::String name = []
    {
        const auto self = currentProcessIdentity();
        return juce::String (self.pid) + "-" + juce::String ((juce::int64) self.startTime);
    }();
    return name;
}

int processIdOf (const juce::String& recordName)
{
    return parse (recordName).pid;
}

bool isAlive (const juce::String& recordName)
{
    const auto parsed = parse (recordName);
    if (parsed.hasStart)
        return isProcessAlive (ProcessIdentity { parsed.pid, parsed.start });
    // This process always writes the full name, so a bare id equal to ours is a dead predecessor's.
    if (parsed.pid == (juce::int32) currentProcessId())
        return false;
    return isProcessAlive (parsed.pid);
}
} // namespace morlex::CrashGuardProcess
