#pragma once

#include <juce_core/juce_core.h>

namespace morlex::CrashGuardProcess
{
/** The name under which this host process keeps its crash records: its process id, "-"
    and its start time. A process id alone is reused (and is the same on every start in
    a container), so the start time keeps a dead process's records apart from ours. */
juce::String ownName();

/** The process id that a record name begins with (its leading digits; 0 when none). */
int processIdOf (const juce::String& recordName);

/** Whether the process a record name stands for still runs. An older name that carries
    only a process id is never this process's own, whatever its id. */
bool isAlive (const juce::String& recordName);
} // namespace morlex::CrashGuardProcess
