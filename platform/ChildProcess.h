#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morlex
{
/**
    One child program, started with exec and kept apart from its parent: exactly the arguments
    given (empty ones included), no descriptor of ours but the standard streams it is given,
    the default signal state and a process group of its own, so that a kill ends whatever it
    started too. A pidfd tells when it has ended and makes sure a kill reaches only this child,
    never a process that took its number.

    It never waits by itself: its owner polls exitHandle() (beside whatever else it watches)
    and reaps. Plain C++ without the framework, so that an owner that goes after the framework
    has shut down can use it. One thread at a time. A child still running when this object goes
    is killed; the owner that must leave no zombie reaps it before.
*/
class ChildProcess final
{
public:
    struct Exit
    {
        enum class How
        {
            exited,    // code is the exit status
            signalled, // code is the signal number
            unknown    // it ended, but a host that reaps its children took the status (code is 0)
        };

        How how = How::exited;
        int code = 0;

        bool operator== (const Exit& other) const { return how == other.how && code == other.code; }

        /** "exit code 3", "killed by signal 9 (Killed)", or for an unknown end "an end whose
            status <statusTakenBy> took": each owner names the taker as its readers know it. */
        std::string describe (const std::string& statusTakenBy) const;
    };

    /** The descriptors the child's standard streams become; -1 for /dev/null. */
    struct Streams
    {
        int input = -1;
        int output = -1;
        int error = -1;
    };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess (ChildProcess&& other) noexcept;
    ChildProcess& operator= (ChildProcess&& other) noexcept;

    /** Starts arguments[0] with the whole list as its argument vector. 0 on success, else the
        error number of the failure (EBUSY: a child runs; ENOENT: no program named; else why the
        program cannot be executed), which each owner words for its readers. */
    int start (const std::vector<std::string>& arguments, Streams streams);

    /** Readable once the child has ended; -1 when none runs (also right after a start whose
        child was gone at once: reap() tells its end). */
    int exitHandle() const noexcept { return pidHandle; }

    /** How the last child ended, once it has; nothing while it runs. Never waits, unless asked
        to by Reap::waiting (for a child that was killed, which the system takes at once). */
    enum class Reap
    {
        ifEnded,
        waiting
    };
    std::optional<Exit> reap (Reap mode = Reap::ifEnded);

    /** SIGKILL to the child and its process group, while it is not reaped; it stays to be reaped. */
    void kill() noexcept;

    bool isRunning() const noexcept { return pid > 0; }
    int processId() const noexcept { return pid; }

private:
    void release() noexcept;

    int pid = -1;
    int pidHandle = -1; // a pidfd while the child is not reaped
    std::optional<Exit> ended;

    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;
};
} // namespace morlex
