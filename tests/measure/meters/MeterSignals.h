#pragma once

#include "measure/meters/Meters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <functional>

namespace morlex::test
{
/** Signals of known content for the meters' tests, and a feed that plays them block by block. */
inline juce::AudioBuffer<float> sine (int channels, double seconds, double rate, double hz, double amplitude,
                                      double phase = 0.0)
{
    const auto n = (int) std::round (seconds * rate);
    juce::AudioBuffer<float> buffer (channels, n);
    for (int i = 0; i < n; ++i)
    {
        const auto value = (float) (amplitude * std::sin (juce::MathConstants<double>::twoPi * hz * i / rate + phase));
        for (int ch = 0; ch < channels; ++ch)
            buffer.setSample (ch, i, value);
    }
    return buffer;
}

/** Pink noise (Kellet's filter over white noise), independent per channel, peak near amplitude. */
inline juce::AudioBuffer<float> pinkNoise (int channels, double seconds, double rate, double amplitude, int seed = 1)
{
    const auto n = (int) std::round (seconds * rate);
    juce::AudioBuffer<float> buffer (channels, n);
    juce::Random random (seed);
    for (int ch = 0; ch < channels; ++ch)
    {
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
        for (int i = 0; i < n; ++i)
        {
            const auto white = random.nextDouble() * 2.0 - 1.0;
            b0 = 0.99886 * b0 + white * 0.0555179;
            b1 = 0.99332 * b1 + white * 0.0750759;
            b2 = 0.96900 * b2 + white * 0.1538520;
            b3 = 0.86650 * b3 + white * 0.3104856;
            b4 = 0.55000 * b4 + white * 0.5329522;
            b5 = -0.7616 * b5 - white * 0.0168980;
            const auto pink = b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362;
            b6 = white * 0.115926;
            buffer.setSample (ch, i, (float) (pink * 0.11 * amplitude));
        }
    }
    return buffer;
}

/** White noise, independent per channel. */
inline juce::AudioBuffer<float> whiteNoise (int channels, double seconds, double rate, double amplitude, int seed = 7)
{
    const auto n = (int) std::round (seconds * rate);
    juce::AudioBuffer<float> buffer (channels, n);
    juce::Random random (seed);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
            buffer.setSample (ch, i, (float) (amplitude * (random.nextDouble() * 2.0 - 1.0)));
    return buffer;
}

/** A drum-like loop at 130 bpm: a kick (a falling low sine) on the beats, a snare (a noise
    burst over a tone) on the off-beats and a closed hat every eighth, each decaying within
    about 100 ms, so that frames that fall a little apart see very different material. */
inline juce::AudioBuffer<float> drumLoop (int channels, double seconds, double rate, int seed = 11)
{
    const auto n = (int) std::round (seconds * rate);
    juce::AudioBuffer<float> buffer (channels, n);
    buffer.clear();
    juce::Random random (seed);
    const auto eighth = (int) std::round (0.23 * rate);
    const auto hit = [&] (int at, int kind)
    {
        double phase = 0.0;
        for (int i = 0; at + i < n && i < (int) (0.3 * rate); ++i)
        {
            const auto t = i / rate;
            double x = 0.0;
            if (kind == 0)
            {
                phase += juce::MathConstants<double>::twoPi * (45.0 + 90.0 * std::exp (-t / 0.03)) / rate;
                x = 0.8 * std::exp (-t / 0.09) * std::sin (phase);
            }
            else if (kind == 1)
                x = std::exp (-t / 0.05) * (0.4 * (random.nextDouble() * 2.0 - 1.0)
                                            + 0.3 * std::sin (juce::MathConstants<double>::twoPi * 190.0 * t));
            else
                x = 0.15 * std::exp (-t / 0.012) * (random.nextDouble() * 2.0 - 1.0);
            for (int ch = 0; ch < channels; ++ch)
                buffer.addSample (ch, at + i, (float) x);
        }
    };
    for (int beat = 0; beat * eighth < n; ++beat)
    {
        hit (beat * eighth, 2);
        if (beat % 4 == 0)
            hit (beat * eighth, 0);
        else if (beat % 4 == 2)
            hit (beat * eighth, 1);
    }
    return buffer;
}

/** The signals one after the other. */
inline juce::AudioBuffer<float> joined (std::initializer_list<juce::AudioBuffer<float>> pieces)
{
    int channels = 0, length = 0;
    for (const auto& piece : pieces)
    {
        channels = juce::jmax (channels, piece.getNumChannels());
        length += piece.getNumSamples();
    }
    juce::AudioBuffer<float> buffer (channels, length);
    buffer.clear();
    int at = 0;
    for (const auto& piece : pieces)
    {
        for (int ch = 0; ch < piece.getNumChannels(); ++ch)
            buffer.copyFrom (ch, at, piece, ch, 0, piece.getNumSamples());
        at += piece.getNumSamples();
    }
    return buffer;
}

/** What the chain does to each block between the input and the output push; unity by default. */
using ChainStep = std::function<void (juce::AudioBuffer<float>&)>;

/** Plays the signal through both sides in blocks, as the processor does. Faster than real time
    the workers may fall behind the loudness queues (8 s, less at high rates), so every 96000 samples they are
    drained here, as a capture render does. */
inline void feed (Meters& meters, const juce::AudioBuffer<float>& signal, int blockSize = 512,
                  const ChainStep& chain = {})
{
    juce::AudioBuffer<float> block (signal.getNumChannels(), blockSize);
    int sinceDrain = 0;
    for (int at = 0; at < signal.getNumSamples(); at += blockSize)
    {
        if ((sinceDrain += blockSize) >= 96000)
        {
            meters.drainBoth();
            sinceDrain = 0;
        }
        const auto n = juce::jmin (blockSize, signal.getNumSamples() - at);
        block.setSize (signal.getNumChannels(), n, false, false, true);
        for (int ch = 0; ch < signal.getNumChannels(); ++ch)
            block.copyFrom (ch, 0, signal, ch, at, n);
        meters.pushInput (block);
        if (chain)
            chain (block);
        meters.pushOutput (block);
    }
}

/** A chain that only changes the gain. */
inline ChainStep gainOf (float gain)
{
    return [gain] (juce::AudioBuffer<float>& block) { block.applyGain (gain); };
}

inline double amplitudeDb (double amplitude) { return 20.0 * std::log10 (amplitude); }
} // namespace morlex::test
