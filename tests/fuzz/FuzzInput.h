#pragma once

#include "catalogue/StateChunks.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <vector>

namespace morlex::fuzz
{
/**
    One fuzz input read as two parts, a preset file and a plug-in's state chunk: the
    first byte picks where the input is cut, so the fuzzer explores both sides at once.
*/
struct PresetAndState
{
    juce::MemoryBlock preset;
    std::vector<StateChunk> chunks;

    PresetAndState (const std::uint8_t* data, std::size_t size)
    {
        if (size == 0)
            return;
        const auto rest = size - 1;
        const auto cut = rest == 0 ? 0 : (std::size_t) data[0] * rest / 255;
        preset = juce::MemoryBlock (data + 1, cut);
        chunks.push_back ({ "IComponent", juce::MemoryBlock (data + 1 + cut, rest - cut) });
    }
};

/**
    Runs fn on a thread with a small stack. The readers allow only a few dozen levels of
    nesting, so a parser that recursed much deeper than they allow overflows here at once,
    where AddressSanitizer reports it, rather than only at depths that need megabytes.
*/
template <typename Fn>
void onSmallStack (Fn&& fn)
{
    struct Call
    {
        Fn* fn;
        static void* run (void* call)
        {
            (*static_cast<Call*> (call)->fn)();
            return nullptr;
        }
    } call { &fn };

    pthread_attr_t attributes;
    pthread_attr_init (&attributes);
    pthread_attr_setstacksize (&attributes, 128 * 1024);
    pthread_t thread;
    if (pthread_create (&thread, &attributes, &Call::run, &call) == 0)
        pthread_join (thread, nullptr);
    else
        fn();
    pthread_attr_destroy (&attributes);
}
} // namespace morlex::fuzz
