#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace morlex
{
// any thread: stateless -------------------------------------------------------------------

/** True when the path exists and is not a folder. */
bool isExistingFile (const juce::File& file);

/** True when the path names a regular file, symbolic links followed: no folder, FIFO, socket or device. */
bool isRegularFile (const juce::File& file);

/** How a read of a file that comes from outside ended. */
enum class FileRead
{
    ok,
    notRegular, // missing, a folder, a FIFO, a socket or a device: never opened for reading
    tooLarge,   // larger than the limit, and the read was to take the whole file
    failed
};

/** What a read does with a file larger than its limit. */
enum class Oversize
{
    refuse,   // FileRead::tooLarge, bytes empty
    takeStart // the first maxBytes bytes
};

/**
    Reads a regular file (symbolic links followed) into bytes, at most maxBytes of it. A FIFO
    or a device is refused without blocking and without being read, so a planted one can
    neither hold the caller up nor feed it without end. bytes is empty unless the result is ok.
*/
FileRead readRegularFile (const juce::File& file, std::size_t maxBytes, juce::MemoryBlock& bytes,
                          Oversize oversize = Oversize::refuse);

/**
    The last modification time of a file or folder in nanoseconds since 1970, as the system
    keeps it (the framework's file times are whole seconds here); 0 when it cannot be read.
*/
juce::int64 modificationTimeNs (const juce::File& file) noexcept;
} // namespace morlex
