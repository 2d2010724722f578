/*
 * Starts a child, waits for it with a time limit and collects what it prints. start opens the
 * pipe, waitForExit sleeps until the child ends or writes, and both it and kill empty the pipe
 * before closing it. The captured text stays readable until the next start.
 */
#include "catalogue/ChildProcessRunner.h"

#include "platform/Deadline.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace morlex
{
ChildProcessRunner::~ChildProcessRunner()
{
    kill();
}

juce::Result ChildProcessRunner::start (const juce::StringArray& arguments, Output output)
{
    if (isRunning())
        return juce::Result::fail ("a child process is already running");
    if (arguments.isEmpty() || arguments[0].isEmpty())
        return juce::Result::fail ("no program to start");
    const auto failed = [&arguments] (int error)
    {
        return juce::Result::fail ("cannot start " + arguments[0] + ": " + juce::String (std::strerror (error)));
    };

    closeOutput();
    captured.reset();

    std::vector<std::string> list;
    for (const auto& argument : arguments)
        list.push_back (argument.toStdString());

    int pipeEnds[2] = { -1, -1 };
    if (output == Output::capture && ::pipe2 (pipeEnds, O_CLOEXEC) != 0)
        return failed (errno);

    const int error = child.start (list, { -1, pipeEnds[1], pipeEnds[1] });
    // The parent must give up its write end, or the read end would never report the end of output.
    if (pipeEnds[1] >= 0)
        ::close (pipeEnds[1]);
    if (error != 0)
    {
        if (pipeEnds[0] >= 0)
            ::close (pipeEnds[0]);
        return failed (error);
    }

    if (pipeEnds[0] >= 0)
    {
        // drainOutput reads until nothing is left, which would block for as long as the child is
        // silent if the pipe were not non-blocking.
        outputDescriptor = pipeEnds[0];
        ::fcntl (outputDescriptor, F_SETFL, ::fcntl (outputDescriptor, F_GETFL) | O_NONBLOCK);
    }
    return juce::Result::ok();
}

std::optional<ChildProcessRunner::Exit> ChildProcessRunner::waitForExit (int milliseconds)
{
    const auto deadline = deadlineAfter (milliseconds);
    for (;;)
    {
        // Checked before the time, so a wait of 0 still notices an ended child. The last output
        // may still be in the pipe, hence the drain before closing.
        if (const auto exit = child.reap())
        {
            drainOutput();
            closeOutput();
            return Exit (*exit);
        }

        const int remaining = millisecondsUntil (deadline);
        if (remaining <= 0)
            return std::nullopt;

        // The result of poll is not needed: each round checks child, time and pipe anew. Once the
        // output is closed only the exit handle is watched.
        pollfd watched[2] { { child.exitHandle(), POLLIN, 0 }, { outputDescriptor, POLLIN, 0 } };
        ::poll (watched, outputDescriptor >= 0 ? 2 : 1, remaining);
        drainOutput();
    }
}

void ChildProcessRunner::kill()
{
    if (isRunning())
    {
        child.kill();
        // Killed, so the system takes it at once; this thread is the runner's own.
        child.reap (ChildProcess::Reap::waiting);
        drainOutput();
    }
    closeOutput();
}

juce::String ChildProcessRunner::capturedOutput() const
{
    return juce::String::fromUTF8 (static_cast<const char*> (captured.getData()), (int) captured.getSize());
}

void ChildProcessRunner::drainOutput()
{
    if (outputDescriptor < 0)
        return;

    char chunk[4096];
    for (;;)
    {
        const auto got = ::read (outputDescriptor, chunk, sizeof (chunk));
        if (got > 0)
        {
            // Bytes beyond the limit are read and dropped, so a talkative child does not stall on
            // a full pipe. With 1048000 bytes kept, 576 more fit.
            const auto room = kCaptureLimit - juce::jmin (kCaptureLimit, captured.getSize());
            captured.append (chunk, juce::jmin ((size_t) got, room));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
        {
            // End of output: a child that closed its streams must not make the waits spin.
            closeOutput();
        }
        // Would block: once the child ended, whatever comes later belongs to a grandchild.
        return;
    }
}

void ChildProcessRunner::closeOutput()
{
    if (outputDescriptor >= 0)
        ::close (outputDescriptor);
    // Marks the pipe as closed, so calling this again does nothing.
    outputDescriptor = -1;
}
} // namespace morlex
