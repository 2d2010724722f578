/*
 * Generates the probe's test signals and holds the measuring functions for mean square, band
 * energy and burst step. Building a set also runs those functions on the untouched signals, so the
 * set carries reference figures obtained the same way as any answer measured with them. Noise
 * comes from fixed seeds, which makes every build for one sample rate and tail length identical.
 * The cache keeps one set, the latest, behind a lock and replaces it when either value changes.
 */
#include "measure/probe/ProbeSignals.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace morlex
{
namespace
{
constexpr int bandFftOrder = 12;
constexpr int bandFftSize = 1 << bandFftOrder;
constexpr int bandHop = bandFftSize / 2;
// Band k runs from edge k inclusive to edge k + 1 exclusive, so 80 Hz counts as low, not sub. The
// order must match probeBandNames.
constexpr double bandEdges[ProbeSignals::bandCount + 1] = { 20, 80, 250, 800, 2500, 6000, 12000, 24000 };

// Guards the cached set and the two values it was built for; the build counter is atomic because
// builds() reads it without this lock.
std::mutex cacheLock;
std::shared_ptr<const ProbeSignals> cached;
double cachedRate = 0.0;
double cachedTail = 0.0;
std::atomic<int> buildCount { 0 };
} // namespace

// Takes a power ratio, not an amplitude: 0.25 gives about -6 dB. The floor of -120 meets the curve
// exactly at 1e-12 and keeps zero away from the logarithm.
double probeDb (double x) { return x > 1e-12 ? 10.0 * std::log10 (x) : -120.0; }

const std::array<const char*, ProbeSignals::bandCount>& probeBandNames()
{
    static const std::array<const char*, ProbeSignals::bandCount> names {
        "sub", "low", "low_mid", "mid", "presence", "brilliance", "air"
    };
    return names;
}

// Shapes seeded white noise by summing several one-pole filters, then scales the whole run to the
// wanted RMS level. levelDb is therefore an average, and single peaks lie above it.
std::vector<float> pinkNoise (int count, double levelDb, int seed)
{
    std::vector<float> out ((size_t) std::max (0, count));
    juce::Random random (seed);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    double sum = 0.0;
    for (auto& sample : out)
    {
        const double white = random.nextDouble() * 2.0 - 1.0;
        b0 = 0.99886 * b0 + white * 0.0555179;
        b1 = 0.99332 * b1 + white * 0.0750759;
        b2 = 0.969 * b2 + white * 0.153852;
        b3 = 0.8665 * b3 + white * 0.3104856;
        b4 = 0.55 * b4 + white * 0.5329522;
        b5 = -0.7616 * b5 - white * 0.016898;
        sample = (float) (b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362);
        // Set after the sum, so this term enters one sample late.
        b6 = white * 0.115926;
        sum += (double) sample * (double) sample;
    }
    if (out.empty())
        return out;
    // For -18 dB the target RMS is about 0.126. The lower bound keeps the division finite if the
    // sum is zero.
    const double gain = std::pow (10.0, levelDb / 20.0) / std::sqrt (std::max (1e-12, sum / (double) out.size()));
    for (auto& sample : out)
        sample = (float) ((double) sample * gain);
    return out;
}

ProbeSignals ProbeSignals::build (double sampleRate, double tailSeconds)
{
    ++buildCount;
    ProbeSignals s;
    s.activeLength = (int) (0.5 * sampleRate);

    s.noise = pinkNoise (s.activeLength, -18.0, 7);
    // Appends silence after the burst for the tail to ring into: at 48 kHz with a 3 s tail, 24000
    // + 144000 samples.
    s.noise.resize ((size_t) ((int) (sampleRate * tailSeconds) + s.activeLength), 0.0f);

    s.impulse.assign ((size_t) (2.0 * sampleRate), 0.0f);
    if (! s.impulse.empty())
        s.impulse[0] = 1.0f;

    s.sine.resize ((size_t) sampleRate);
    const float sineLevel = std::pow (10.0f, -0.6f);
    for (size_t i = 0; i < s.sine.size(); ++i)
        s.sine[i] = (float) std::sin ((double) i * juce::MathConstants<double>::twoPi * 1000.0 / sampleRate) * sineLevel;

    const int burst = (int) (0.25 * sampleRate);
    s.bursts = pinkNoise (8 * burst, -6.0, 11);
    // An amplitude factor of about 0.063, or -24 dB. Even-numbered bursts get it and odd ones stay
    // loud, an order burstStepDb relies on.
    const float quiet = std::pow (10.0f, -1.2f);
    for (int b = 0; b < 8; b += 2)
        for (int i = b * burst; i < (b + 1) * burst; ++i)
            s.bursts[(size_t) i] *= quiet;

    // Both channels carry the same noise, and only its active part: the silent tail would pull the
    // reference figures down.
    juce::AudioBuffer<float> active (2, std::max (1, s.activeLength));
    active.clear();
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < s.activeLength; ++i)
            active.setSample (ch, i, s.noise[(size_t) i]);
    s.bandReference = bandEnergies (active, 0, s.activeLength, sampleRate);
    for (int k = 0; k < bandCount; ++k)
        s.bandMeasured[(size_t) k] = bandHasBins (k, sampleRate);
    s.referenceMeanSquare = meanSquare (active, 0, s.activeLength);

    juce::AudioBuffer<float> bursts (2, std::max (1, (int) s.bursts.size()));
    bursts.clear();
    for (int ch = 0; ch < 2; ++ch)
        for (size_t i = 0; i < s.bursts.size(); ++i)
            bursts.setSample (ch, (int) i, s.bursts[i]);
    // Measured rather than taken as 24 dB, since the level of random noise differs a little from
    // burst to burst.
    s.referenceBurstStepDb = burstStepDb (bursts, sampleRate);
    return s;
}

std::shared_ptr<const ProbeSignals> ProbeSignals::Cache::lookup (double sampleRate, double tailSeconds)
{
    // Built under the lock, so that two probes starting at once build them once.
    const std::lock_guard<std::mutex> hold (cacheLock);
    // Rate and tail are compared exactly. Replacing the set does not disturb callers still holding
    // the old one, as they share its ownership.
    if (cached == nullptr || cachedRate != sampleRate || cachedTail != tailSeconds)
    {
        cached = std::make_shared<const ProbeSignals> (ProbeSignals::build (sampleRate, tailSeconds));
        cachedRate = sampleRate;
        cachedTail = tailSeconds;
    }
    return cached;
}

int ProbeSignals::Cache::builds() { return buildCount.load(); }

// Averages over samples and channels together, with the range clipped to the buffer. An empty
// range gives 0.
double meanSquare (const juce::AudioBuffer<float>& buffer, int start, int length)
{
    const int from = std::max (start, 0);
    const int to = std::min (start + length, buffer.getNumSamples());
    double sum = 0.0;
    long long counted = 0;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        const auto* data = buffer.getReadPointer (ch);
        for (int i = from; i < to; ++i)
        {
            sum += (double) data[i] * (double) data[i];
            ++counted;
        }
    }
    return sum / (double) std::max (1LL, counted);
}

bool bandHasBins (int band, double sampleRate)
{
    if (band < 0 || band >= ProbeSignals::bandCount || ! (sampleRate > 0.0))
        return false;
    // The bins bandEnergies sums: 1 .. size / 2 - 1, each in the band its frequency falls in.
    const double binWidth = sampleRate / bandFftSize;
    // At 22050 Hz a bin is about 5.38 Hz wide, so air would start at bin 2230, beyond the last
    // usable bin 2047, and has none.
    const int first = std::max (1, (int) std::ceil (bandEdges[band] / binWidth));
    return first < bandFftSize / 2 && first * binWidth < bandEdges[band + 1];
}

double burstStepDb (const juce::AudioBuffer<float>& answer, double sampleRate)
{
    const int burst = (int) (0.25 * sampleRate);
    const int kept = (int) (0.15 * sampleRate);
    double loud = 0.0, quiet = 0.0;
    for (int i = 1; i <= 7; ++i)
    {
        // Only the last 0.15 s of each 0.25 s burst counts, leaving 0.1 s to settle after the
        // level change. Burst 0 is skipped, which leaves four loud and three quiet ones. With loud
        // at -6 dB and quiet at -30 dB the result is -6 + 30 = 24.
        const double mean = meanSquare (answer, (i + 1) * burst - kept, kept);
        (i % 2 == 1 ? loud : quiet) += probeDb (mean);
    }
    return loud * 0.25 - quiet / 3.0;
}

// Averages windowed power spectra over half-overlapping frames. Only whole frames count: 24000
// samples give 10, and fewer than 4096 give all zeros. The energies have no absolute scale, so
// they are useful as ratios to one another.
ProbeSignals::Bands bandEnergies (const juce::AudioBuffer<float>& buffer, int start, int length, double sampleRate)
{
    ProbeSignals::Bands bands {};
    juce::dsp::FFT fft (bandFftOrder);
    juce::dsp::WindowingFunction<float> window ((size_t) bandFftSize, juce::dsp::WindowingFunction<float>::hann, false);
    // Twice the frame size, because the JUCE transform works in place and needs the extra room. It
    // also overwrites the data, so the frame is cleared for every channel.
    std::vector<float> frame ((size_t) bandFftSize * 2);

    int frames = 0;
    for (int at = start; at + bandFftSize <= start + length; at += bandHop)
    {
        if (at < 0 || at + bandFftSize > buffer.getNumSamples())
            break;
        ++frames;
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            std::fill (frame.begin(), frame.end(), 0.0f);
            std::copy_n (buffer.getReadPointer (ch, at), bandFftSize, frame.begin());
            window.multiplyWithWindowingTable (frame.data(), (size_t) bandFftSize);
            fft.performFrequencyOnlyForwardTransform (frame.data());
            for (int j = 1; j < bandFftSize / 2; ++j)
            {
                const double frequency = j * sampleRate / bandFftSize;
                for (int k = 0; k < ProbeSignals::bandCount; ++k)
                    if (frequency >= bandEdges[k] && frequency < bandEdges[k + 1])
                    {
                        bands[(size_t) k] += (double) frame[(size_t) j] * (double) frame[(size_t) j];
                        break;
                    }
            }
        }
    }
    // Dividing by frames and channels makes answers of different lengths comparable; the minimum
    // of 1 covers the case without a frame.
    const double divisor = std::max (1, frames * buffer.getNumChannels());
    for (auto& band : bands)
        band /= divisor;
    return bands;
}
} // namespace morlex
