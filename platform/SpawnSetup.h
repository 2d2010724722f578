#pragma once

#include <csignal>
#include <spawn.h>

namespace morlex
{
/** The attributes and file actions of one posix_spawn call, freed on every way out of it. */
struct SpawnSetup final
{
    SpawnSetup()
    {
        posix_spawn_file_actions_init (&actions);
        posix_spawnattr_init (&attributes);
    }

    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy (&actions);
        posix_spawnattr_destroy (&attributes);
    }

    /** The child keeps none of the caller's descriptors above standard error (a host's sockets,
        files, other plug-ins' pipes), starts with every signal at its default and none blocked
        (a host may block or ignore some; a crash in the child must end it as a crash), and
        leads a process group of its own, so that a kill reaches whatever it starts. */
    void startApart()
    {
        posix_spawn_file_actions_addclosefrom_np (&actions, 3);
        sigset_t noSignals, allSignals;
        sigemptyset (&noSignals);
        sigfillset (&allSignals);
        sigdelset (&allSignals, SIGKILL);
        sigdelset (&allSignals, SIGSTOP);
        posix_spawnattr_setsigmask (&attributes, &noSignals);
        posix_spawnattr_setsigdefault (&attributes, &allSignals);
        posix_spawnattr_setpgroup (&attributes, 0);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }

    SpawnSetup (const SpawnSetup&) = delete;
    SpawnSetup& operator= (const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};
} // namespace morlex
