#pragma once

#include "platform/ChildProcess.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace morlex
{
/**
    Runs one child program to its end, for callers that wait for it on a thread of their own
    (the scan, the tests' helper programs): a ChildProcess with the framework's strings, its
    output discarded or captured, and waits bounded in time. A child still running when the
    runner is destroyed is killed and reaped, so no zombie is left behind.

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

    /** How it ended; describe() says an unknown end as one whose status "another part of the host" took. */
    struct Exit : ChildProcess::Exit
    {
        Exit() = default;
        Exit (How h, int c) : ChildProcess::Exit { h, c } {}
        Exit (const ChildProcess::Exit& exit) : ChildProcess::Exit (exit) {}

        bool operator== (const Exit& other) const { return ChildProcess::Exit::operator== (other); }
        juce::String describe() const { return ChildProcess::Exit::describe ("another part of the host"); }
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

    bool isRunning() const noexcept { return child.isRunning(); }
    int processId() const noexcept { return child.processId(); }

    /** What the child wrote so far with Output::capture. */
    juce::String capturedOutput() const;

private:
    void drainOutput();
    void closeOutput();

    ChildProcess child;
    int outputDescriptor = -1; // read end of the capture pipe, or -1
    juce::MemoryBlock captured;
};
} // namespace morlex
