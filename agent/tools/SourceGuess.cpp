/*
 * Takes the end of a clip as mono, decides whether it is worth classifying and turns the outcome
 * into JSON. classifySource drives the other two functions. Since classifyAudio finds no labels
 * here, the note is what tells quiet or short audio from audio that passed the test.
 */
#include "agent/tools/SourceGuess.h"

#include <cmath>

namespace morlex
{
std::vector<SourceLabel> classifyAudio (const float* mono, int count, double sampleRate, int maxLabels)
{
    juce::ignoreUnused (mono, count, sampleRate, maxLabels);
    return {};
}

bool worthClassifying (const float* mono, int count, double sampleRate)
{
    // Written as a negation so that a NaN rate is refused too. At 48000 Hz, 48000 samples pass and
    // 47999 do not.
    if (! (sampleRate > 0.0) || count <= 0 || (double) count < sampleRate)
        return false;
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += (double) mono[i] * (double) mono[i];
    return std::sqrt (sum / (double) count) > 1.0e-4;
}

juce::var classifySource (const Clip& clip, juce::DynamicObject* result)
{
    const auto rate = clip.sampleRate;
    const auto length = (juce::int64) clip.buffer.getNumSamples();
    const auto wanted = rate > 0.0 ? (juce::int64) std::llround (3.0 * rate) : 0;
    const auto count = (int) juce::jmin (wanted, length);

    std::vector<float> mono;
    if (rate > 0.0 && count >= 1)
    {
        mono.assign ((size_t) count, 0.0f);
        const auto channels = clip.buffer.getNumChannels();
        // Ten seconds at 48000 Hz start at 480000 - 144000 = 336000; a clip under three seconds
        // starts at 0.
        const auto start = (int) (length - count);
        // A cleared buffer or one without channels leaves the zeros, which fail the loudness test.
        if (! clip.buffer.hasBeenCleared() && channels > 0)
            for (int i = 0; i < count; ++i)
            {
                float sum = 0.0f;
                for (int c = 0; c < channels; ++c)
                    sum += clip.buffer.getSample (c, start + i);
                mono[(size_t) i] = sum / (float) channels;
            }
    }

    if (worthClassifying (mono.data(), (int) mono.size(), rate))
        return labelsToJson (classifyAudio (mono.data(), (int) mono.size(), rate, 5));

    if (result != nullptr)
        result->setProperty ("source_guess_note", silentSourceNote);
    return juce::var (juce::Array<juce::var>());
}
} // namespace morlex
