#pragma once

namespace morlex::test
{
/**
    While an AudioThreadProbe exists, every heap allocation and every blocking mutex
    wait made on the thread that created it is counted, including those made inside
    hosted plug-ins (the test executables export their operator new). Under a
    sanitizer the counting is unavailable and available() is false.
*/
class AudioThreadProbe final
{
public:
    AudioThreadProbe();
    ~AudioThreadProbe();

    static bool available();
    int allocations() const;
    int blockingLocks() const;

    AudioThreadProbe (const AudioThreadProbe&) = delete;
    AudioThreadProbe& operator= (const AudioThreadProbe&) = delete;
};
} // namespace morlex::test
