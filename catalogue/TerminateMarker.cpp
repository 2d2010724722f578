#include "catalogue/TerminateMarker.h"

#include "catalogue/CrashGuardProcess.h"

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace morlex
{
namespace
{
constexpr size_t pathCapacity = 2048;

// Two buffers, so that a new path is complete before the handler can see it.
char pathBuffers[2][pathCapacity] {};
std::atomic<const char*> markerPath { pathBuffers[0] };
std::mutex pathWriters;

std::once_flag installed;
std::atomic<std::terminate_handler> previousHandler { nullptr };

void storePath (const juce::String& path)
{
    const std::lock_guard<std::mutex> writer (pathWriters);
    char* target = markerPath.load() == pathBuffers[0] ? pathBuffers[1] : pathBuffers[0];

    // Cut at a character boundary: never a partial UTF-8 sequence.
    const char* utf8 = path.toRawUTF8();
    size_t length = std::strlen (utf8);
    if (length >= pathCapacity)
    {
        length = pathCapacity - 1;
        while (length > 0 && (static_cast<unsigned char> (utf8[length]) & 0xc0) == 0x80)
            --length;
    }
    std::memcpy (target, utf8, length);
    target[length] = 0;
    markerPath.store (target);
}

/** Puts the previous handler back when the library is unloaded, if ours is still the one
    installed; a handler installed after ours is left alone. */
struct HandlerRestorer
{
    ~HandlerRestorer()
    {
        if (std::get_terminate() == &onTerminate)
            std::set_terminate (previousHandler.load());
    }
} handlerRestorer;
} // namespace

void installTerminateMarker (const juce::File& dataFolder)
{
    storePath (dataFolder.getChildFile ("loading")
                         .getChildFile (CrashGuardProcess::ownName() + ".terminated")
                         .getFullPathName());
    std::call_once (installed, [] { previousHandler = std::set_terminate (&onTerminate); });
}

void writeTerminatedMarker()
{
    // Only system calls: the process is going down and its state may be broken.
    const char* path = markerPath.load();
    if (path[0] == 0)
        return;
    // Owner-only like every crash record: its presence decides how the process's loads are judged.
    const int descriptor = ::open (path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor >= 0)
        ::close (descriptor);
}

void onTerminate()
{
    writeTerminatedMarker();
    if (const auto previous = previousHandler.load(); previous != nullptr && previous != &onTerminate)
        previous();
    std::abort();
}

juce::String terminateMarkerPath()
{
    return juce::String::fromUTF8 (markerPath.load());
}
} // namespace morlex
