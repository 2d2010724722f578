/*
 * Starts a child program with its stdout and stderr joined on one pipe and follows it by polling.
 * Both waits drain the pipe, check, and sleep 5 ms between rounds until their deadline. The exit
 * status is collected once and remembered, after which the process id is not waited for or
 * signalled again.
 */
#include "HelperProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace morlex::test
{
// The first argument is the path of the program, which is not searched for in PATH. When the pipe
// or the start fails, pid stays or becomes -1 and isStarted tells the caller.
HelperProcess::HelperProcess (const juce::StringArray& arguments)
{
    int fds[2];
    // Close-on-exec keeps both original ends out of the child; the copies made by dup2 do not
    // carry the flag and stay open there.
    if (::pipe2 (fds, O_CLOEXEC) != 0)
        return;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2 (&actions, fds[1], STDERR_FILENO);

    std::vector<std::string> storage;
    for (const auto& argument : arguments)
        storage.push_back (argument.toStdString());
    // Pointers are taken once storage is complete, as adding a string could move the earlier ones.
    std::vector<char*> argv;
    for (auto& argument : storage)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    if (::posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy (&actions);
    ::close (fds[1]);
    outputPipe = fds[0];
    ::fcntl (outputPipe, F_SETFL, O_NONBLOCK);
}

HelperProcess::~HelperProcess()
{
    kill();
    if (outputPipe >= 0)
        ::close (outputPipe);
}

void HelperProcess::readAvailable()
{
    char buffer[4096];
    for (;;)
    {
        // Zero means the writers are gone, and a negative result usually that nothing is waiting,
        // since the pipe does not block.
        const auto got = ::read (outputPipe, buffer, sizeof (buffer));
        if (got <= 0)
            return;
        text += juce::String::fromUTF8 (buffer, (int) got);
    }
}

bool HelperProcess::waitForExit (int timeoutMs)
{
    if (pid <= 0 || ended)
        return ended;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        // Draining while waiting matters: a child blocked on a full pipe would never end.
        readAvailable();
        int status = 0;
        const auto done = ::waitpid (pid, &status, WNOHANG);
        // An error other than an interruption also counts as ended; code then stays -1 and signal
        // 0.
        if (done == pid || (done < 0 && errno != EINTR))
        {
            ended = true;
            if (done == pid && WIFSIGNALED (status))
                signal = WTERMSIG (status);
            else if (done == pid && WIFEXITED (status))
                code = WEXITSTATUS (status);
            // Picks up what the child wrote between the last read and its end.
            readAvailable();
            return true;
        }
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

bool HelperProcess::waitForOutput (const juce::String& wanted, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        readAvailable();
        if (text.contains (wanted))
            return true;
        // A zero timeout makes this a single check. It may read the child's last output, so the
        // text is searched once more.
        if (juce::Time::getMillisecondCounter() >= deadline || waitForExit (0))
            return text.contains (wanted);
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

void HelperProcess::kill()
{
    // A pid of -1 would address every process the user may signal, and a reaped id may belong to
    // another process by now.
    if (pid <= 0 || ended)
        return;
    ::kill (pid, SIGKILL);
    waitForExit (10'000);
}
} // namespace morlex::test
