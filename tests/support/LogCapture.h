#pragma once

#include <juce_core/juce_core.h>

namespace morlex::test
{
/**
    Collects the lines written through JUCE's logger while it lives, from any thread, then
    puts the old logger back.
*/
class LogCapture final : private juce::Logger
{
public:
    LogCapture() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger (previous); }

    juce::StringArray lines() const
    {
        const juce::ScopedLock hold (lock);
        return captured;
    }

    int countStartingWith (const juce::String& start) const
    {
        const juce::ScopedLock hold (lock);
        int n = 0;
        for (const auto& line : captured)
            n += line.startsWith (start);
        return n;
    }

private:
    void logMessage (const juce::String& message) override
    {
        const juce::ScopedLock hold (lock);
        captured.add (message);
    }

    juce::Logger* previous;
    juce::CriticalSection lock;
    juce::StringArray captured;
};
} // namespace morlex::test
