#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    An exclusive or shared lock on a lock file, held between processes and between threads
    of one process alike (each FileLock opens the file on its own). The lock file is made,
    readable by this user only, when it does not exist; it is never removed, since removing
    it would let two processes lock two different files of one name.
*/
class FileLock final
{
public:
    enum class Mode
    {
        exclusive,
        shared
    };

    explicit FileLock (juce::File lockFile);
    ~FileLock();

    // any thread (one FileLock is used by one thread at a time)

    /** Waits at most timeoutMs (a negative limit waits as long as it takes); false when the
        lock could not be had or the lock file could not be opened. */
    bool acquire (int timeoutMs, Mode mode = Mode::exclusive);
    void release();
    bool isHeld() const noexcept { return held; }

    const juce::File& getFile() const noexcept { return file; }

private:
    juce::File file;
    int descriptor = -1;
    bool held = false;

    JUCE_DECLARE_NON_COPYABLE (FileLock)
};
} // namespace morlex
