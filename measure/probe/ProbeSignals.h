#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <memory>
#include <vector>

namespace morlex
{
/** 10 log10 (x) above 1e-12, else -120. */
double probeDb (double x);

/** The render settings of one probe. */
struct ProbeSettings
{
    double sampleRate = 48000.0;
    int blockSize = 512;
    double tailSeconds = 4.0; // silence after the noise burst in which the tail is watched
};

/** The longest latency a probe waits for: every render of a reading runs that much longer, so
    a plug-in that reports more (an absurd figure, often) is not measured at all. */
constexpr double probeLatencyLimitSeconds = 5.0;

/**
    The probe's four test signals and the references its readings are taken against, built
    for one sample rate and tail room. Immutable once built and shared: every reading of a
    process at the same settings reads the same signals.
*/
struct ProbeSignals final
{
    static constexpr int bandCount = 7;
    using Bands = std::array<double, bandCount>;

    std::vector<float> noise;   // pink noise burst at -18 dB RMS, then the tail room in silence
    std::vector<float> impulse; // 2 s: one full-scale sample, then silence
    std::vector<float> sine;    // 1 s of 1 kHz at -12 dB peak
    std::vector<float> bursts;  // 8 quarter-second bursts alternating -30 and -6 dB, quiet first
    Bands bandReference {};
    /** Bands that hold at least one transform bin at this rate (the top one is above the
        Nyquist frequency at 24 kHz and below, the bottom one narrower than a bin at 384 kHz):
        the others have no energy to compare and read no tone. */
    std::array<bool, bandCount> bandMeasured {};
    double referenceMeanSquare = 0.0;
    /** burstStepDb of the bursts themselves: short windows of pink noise do not sit exactly at
        their burst's level, so a plug-in's effect on dynamics is read against this. */
    double referenceBurstStepDb = 0.0;
    int activeLength = 0; // samples of the noise burst

    /** Builds the signals for this rate and tail room. */
    static ProbeSignals build (double sampleRate, double tailSeconds);

    /**
        The signals for the settings, shared by the whole process: a probe runs each step on
        a worker thread of its own, so signals kept per thread would be built again for every
        step. The last settings asked for are kept; other settings build afresh. Any thread.
    */
    class Cache final
    {
    public:
        Cache() = delete;
        static std::shared_ptr<const ProbeSignals> lookup (double sampleRate, double tailSeconds);
        /** How many times signals were built in this process. */
        static int builds();
    };
};

/** count samples of pink noise at exactly level dB RMS, the same for the same seed on every call. */
std::vector<float> pinkNoise (int count, double levelDb, int seed);

/** The mean of the squared samples of every channel over the span (clipped to the buffer), in double. */
double meanSquare (const juce::AudioBuffer<float>& buffer, int start, int length);

/** Energy per band (sub, low, low_mid, mid, presence, brilliance, air) over Hann-windowed 4096-point frames. */
ProbeSignals::Bands bandEnergies (const juce::AudioBuffer<float>& buffer, int start, int length, double sampleRate);

/** Whether band k holds a bin of bandEnergies' transform at the rate. */
bool bandHasBins (int band, double sampleRate);

/** The level step of the bursts' answer, in dB: the mean level of the last 0.15 s of the loud
    bursts 1, 3, 5 and 7 minus that of the quiet bursts 2, 4 and 6. */
double burstStepDb (const juce::AudioBuffer<float>& answer, double sampleRate);

/** The band names in band order. */
const std::array<const char*, ProbeSignals::bandCount>& probeBandNames();
} // namespace morlex
