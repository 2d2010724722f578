#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    The member names of the answer envelope, each looked up once. Naming a member by its text
    looks the text up in the framework's process-wide string pool under one lock that every
    thread reading or writing JSON shares; on the paths that run for every hub request and
    every page poll, the message thread would wait there for the clients' threads. Any thread.
*/
struct JsonKeys final
{
    const juce::Identifier ok { "ok" };
    const juce::Identifier result { "result" };
    const juce::Identifier error { "error" };

    static const JsonKeys& get()
    {
        static const JsonKeys keys;
        return keys;
    }
};
} // namespace morlex
