#pragma once

#include <juce_core/juce_core.h>

namespace morlex::test
{
/** Collects the lines written through JUCE's logger while it lives, then puts the old logger back. */
class LogCapture final : private juce::Logger
{
public:
    LogCapture() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger (previous); }

    const juce::StringArray& lines() const { return captured; }

    int countStartingWith (const juce::String& start) const
    {
        int n = 0;
        for (const auto& line : captured)
            n += line.startsWith (start);
        return n;
    }

private:
    void logMessage (const juce::String& message) override { captured.add (message); }

    juce::Logger* previous;
    juce::StringArray captured;
};
} // namespace morlex::test
