#pragma once

namespace morlex::test
{
/**
    While an AudioThreadProbe exists, what the thread that created it does that a real-time
    thread must not is counted, including what hosted plug-ins do (the test executables
    export these functions, so plug-ins bind to them):
    - allocations: operator new in every form, malloc, calloc and realloc;
    - blocking locks: a blocking mutex lock (a single try is allowed);
    - waits: a spin lock taken by waiting, a yield of the processor (how a spinning lock
      waits) and every kind of sleep.
    Arm it before the first block after preparation, so that what a first block does is
    counted too. Under a sanitizer the counting is unavailable and available() is false.
*/
class AudioThreadProbe final
{
public:
    AudioThreadProbe();
    ~AudioThreadProbe();

    static bool available();
    int allocations() const;
    int blockingLocks() const;
    int waits() const;
    /** The waits of every armed thread so far, readable from any thread: another thread can see an armed one wait. */
    static int waitsOfArmedThreads();

    AudioThreadProbe (const AudioThreadProbe&) = delete;
    AudioThreadProbe& operator= (const AudioThreadProbe&) = delete;
};
} // namespace morlex::test
