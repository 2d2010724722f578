#pragma once

#include "support/ChainTestSupport.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

namespace morlex::test
{
/** Feeds the stream of test samples through the chain block by block, on whatever thread calls
    it, and keeps everything it put out. */
struct StreamRun
{
    explicit StreamRun (RackChain& c, int channels = 2) : chain (c), output (channels, 0) {}

    void blocks (int count, int length)
    {
        for (int b = 0; b < count; ++b)
        {
            juce::AudioBuffer<float> block (output.getNumChannels(), length);
            fillStream (block, written);
            juce::MidiBuffer midi;
            chain.process (block, midi, nullptr);
            append (block);
        }
    }

    void bypassedBlocks (int count, int length)
    {
        for (int b = 0; b < count; ++b)
        {
            juce::AudioBuffer<float> block (output.getNumChannels(), length);
            fillStream (block, written);
            chain.processBypassed (block);
            append (block);
        }
    }

    void append (const juce::AudioBuffer<float>& block)
    {
        const int start = output.getNumSamples();
        output.setSize (output.getNumChannels(), start + block.getNumSamples(), true);
        for (int ch = 0; ch < output.getNumChannels(); ++ch)
            output.copyFrom (ch, start, block, ch, 0, block.getNumSamples());
        written += block.getNumSamples();
    }

    /** Counts samples from first on (up to last, or the end) that are not the input delayed by
        delay samples times gain; the delay's first samples are silence. */
    int mismatches (int first, int delay, float gain = 1.0f, int last = -1) const
    {
        int wrong = 0;
        const int end = last < 0 ? output.getNumSamples() : last;
        for (int ch = 0; ch < output.getNumChannels(); ++ch)
            for (int k = first; k < end; ++k)
            {
                const float expected = k - delay < 0 ? 0.0f : streamSample (k - delay, ch) * gain;
                if (std::abs (output.getSample (ch, k) - expected) > 1.0e-5f)
                    ++wrong;
            }
        return wrong;
    }

    RackChain& chain;
    juce::AudioBuffer<float> output;
    juce::int64 written = 0;
};
} // namespace morlex::test
