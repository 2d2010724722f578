#pragma once

#include "surfaces/webview/WebViewProtocol.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morlex
{
/**
    The helper programs this plug-in runs (the web-view helper, one per open window) and the
    one thread that watches them all. A helper is started with exec, its standard streams on
    one socket of its own, every other descriptor closed, the default signal state and a
    process group of its own. The thread blocks on the helpers' sockets and on their pidfds
    (no time-out but a kill that is due): it splits what they say into lines, reaps them when
    they end, and kills the ones that were asked to stop and did not within their grace.

    Nobody ever waits for a helper: stopping one returns at once, and the last owner of this
    object (the plug-in's unloading, or the end of the process) kills whatever still runs and
    waits only for the system to take it. Plain C++ without the framework, so that it can go
    last, after the framework has shut down.
*/
class HelperProcesses final
{
public:
    using Id = std::uint64_t;

    struct Event
    {
        enum class Type
        {
            line,  // text: one line the helper wrote, without its newline
            ended  // text: how it ended ("exit code 3", "killed by signal 9", ...)
        };

        Type type = Type::line;
        std::string text;
    };

    /** Called on the watching thread, with the lock held: it must not call back into this
        object and must return at once (post the event to the thread that wants it). */
    using Listener = std::function<void (const Event&)>;

    /** The one per process. */
    static HelperProcesses& instance();

    HelperProcesses();
    ~HelperProcesses();

    // any thread
    /** Starts the program with the arguments (the program itself not included). 0 with the
        reason when it cannot start; a missing program is such a failure. */
    Id start (const std::string& program, const std::vector<std::string>& arguments, Listener listener, std::string& error);

    /** Writes the bytes to the helper without blocking and without SIGPIPE; false when the
        helper is gone or its socket is full. */
    bool send (Id id, const std::string& bytes);

    /** No more events of this helper; it gets the grace to end by itself, then its group is
        killed. Returns at once. */
    void stop (Id id, std::chrono::milliseconds grace);

    /** The helper's process id while it is not reaped, else 0. */
    int processId (Id id) const;

    /** How many helpers are not reaped yet. */
    std::size_t count() const;

private:
    struct Child;

    void watch();
    void wake();
    void readFrom (Child& child);
    bool reap (Child& child);
    static void kill (Child& child);

    mutable std::mutex lock;
    std::vector<Child> children;
    std::thread watcher;
    bool watching = false;
    bool closing = false;
    std::optional<std::chrono::steady_clock::time_point> closingDeadline;
    Id lastId = 0;
    int wakeHandle = -1;

    HelperProcesses (const HelperProcesses&) = delete;
    HelperProcesses& operator= (const HelperProcesses&) = delete;
};
} // namespace morlex
