#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

namespace morlex::test
{
/** A child process of a test, with its output (stdout and stderr) on a pipe. It is killed
    and reaped when the object goes, so a failing test leaves nothing running. */
class HelperProcess final
{
public:
    explicit HelperProcess (const juce::StringArray& arguments);
    ~HelperProcess();

    bool isStarted() const noexcept { return pid > 0; }
    pid_t processId() const noexcept { return pid; }

    /** Waits at most timeoutMs for the child to end; true when it has ended. */
    bool waitForExit (int timeoutMs);

    /** Reads the output until it holds text or timeoutMs passed. */
    bool waitForOutput (const juce::String& text, int timeoutMs);

    /** Kills the child with SIGKILL and reaps it. */
    void kill();

    /** After the end: the signal that ended the child, 0 when it exited. */
    int terminationSignal() const noexcept { return signal; }
    int exitCode() const noexcept { return code; }
    const juce::String& output() const noexcept { return text; }

private:
    void readAvailable();

    pid_t pid = -1;
    int outputPipe = -1;
    bool ended = false;
    int signal = 0;
    int code = -1;
    juce::String text;

    JUCE_DECLARE_NON_COPYABLE (HelperProcess)
};
} // namespace morlex::test
