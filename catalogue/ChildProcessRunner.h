#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace morlex
{
/**
    Runs one child program and tells apart how it ended: a normal exit with its code,
    a death by a signal, an end whose status someone else took, or a start that never
    happened. The child gets exactly the arguments given (empty ones included), no
    descriptor of ours but its standard streams, the default signal state and a process
    group of its own, so that a kill ends whatever it started too. A child still running
    when the runner is destroyed is killed and reaped, so no zombie is left behind.

    One runner serves one child at a time and is used by one thread at a time.
*/
class ChildProcessRunner final
{
public:
    enum class Output
    {
        discard, // standard output and error go to /dev/null
        capture  // both go to one pipe that the waits drain (at most kCaptureLimit bytes are kept)
    };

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
        juce::String describe() const;
    };

    static constexpr size_t kCaptureLimit = 1 << 20;

    ChildProcessRunner() = default;
    ~ChildProcessRunner();

    ChildProcessRunner (const ChildProcessRunner&) = delete;
    ChildProcessRunner& operator= (const ChildProcessRunner&) = delete;

    /** Starts arguments[0] with the whole list as its argument vector. Standard input
        reads from /dev/null. Fails when a child is already running, the list is empty
        or the program cannot be executed. */
    juce::Result start (const juce::StringArray& arguments, Output output = Output::discard);

    /** Waits at most this long for the child to end; its exit once it has ended. */
    std::optional<Exit> waitForExit (int milliseconds);

    /** Kills the running child and its process group with SIGKILL and reaps it; does nothing without one. */
    void kill();

    bool isRunning() const noexcept { return pid > 0; }
    int processId() const noexcept { return pid; }

    /** What the child wrote so far with Output::capture. */
    juce::String capturedOutput() const;

private:
    bool reap (int waitFlags);
    void drainOutput();
    void closeDescriptors();

    int pid = -1;
    int exitDescriptor = -1;   // a pidfd that becomes readable when the child ends, or -1
    int outputDescriptor = -1; // read end of the capture pipe, or -1
    juce::MemoryBlock captured;
    std::optional<Exit> lastExit;
};
} // namespace morlex
