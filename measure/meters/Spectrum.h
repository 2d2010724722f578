#pragma once

#include "measure/meters/Meters.h"
#include "measure/meters/PowerSpectrum.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace morlex
{
/** A narrow peak that stands out above its neighbourhood of 1/24-octave bands. */
struct Meters::Resonance
{
    float hz = 0.0f;
    float aboveLocalDb = 0.0f;
    float steady = 0.0f; // share of loud frames in which it stood out, 0..1
};

/**
    One side's spectrum. The audio thread keeps the latest channel means and every half frame
    reduces a Hann-windowed FFT of a whole frame to a compact frame (31 third-octave bands,
    199 bands of 1/24 octave, centroid, sibilance, sub and total power). The frame is 4096
    samples up to 48 kHz and doubles with every doubling of the rate above it, so the bins are
    never wider than 48 kHz makes them (11.7 Hz). Frames fall at fixed positions of the stream,
    counted after the side's latency, so two sides fed the same blocks, one of them through a
    chain, analyse the same samples. A reader averages the window's frames into band levels and
    finds resonances: peaks that stand out above their neighbourhood frame after frame.
*/
class Meters::Spectrum final
{
public:
    static constexpr int thirdBands = 31;
    static constexpr int fineBands = 199;

    struct Frame
    {
        std::array<float, thirdBands> third {};
        std::array<float, fineBands> fine {};
        float centroid = 0.0f, sibilance = 0.0f, sub = 0.0f, total = 0.0f;
        /** Which half frame of the stream, after the latency, the frame ends on. */
        juce::int64 index = 0;
        /** All its samples came under one latency, so it matches the other side's frame of that index. */
        bool aligned = false;
    };

    struct Reading
    {
        std::array<float, thirdBands> bandsDb;
        float centroidHz = 0.0f;
        float sibilanceDb = -120.0f, subDb = -120.0f;
        float sibilanceRelDb = 0.0f, subRelDb = 0.0f;
        float noiseFloorDb = -120.0f;
        float sibilancePeakRelDb = -120.0f;
        /** Empty, or one median prominence per fine band (bands 15..183 carry values). */
        std::vector<float> prominence;
        /** Largest first, at most 5. */
        std::vector<Resonance> resonances;

        Reading() { bandsDb.fill (-120.0f); }
    };

    enum class Resonances
    {
        skip,
        find
    };

    /** What the spectrum keeps of its frames. */
    enum class Keep
    {
        /** The window's frames: every figure, resonances too, over a rolling window. */
        frames,
        /** Running sums of every frame since the preparation or the last clear, and each
            frame's total: band levels, centroid, sibilance, sub and noise floor, no resonances.
            For a point that measures one bounded stretch (a slot tap), in a few bytes a frame. */
        sums
    };

    Spectrum() = default;

    // any thread ---------------------------------------------------------------------------
    static const std::array<float, thirdBands>& bandCentres() noexcept;
    /** The centre of fine band i: 80 Hz x 2^((i - 12) / 24). */
    static float fineCentre (int band) noexcept;
    /** The entry of a 199-band list for the fine band nearest hz; 0 for another list or hz <= 0. */
    static float fineBandValue (const std::vector<float>& values, double hz) noexcept;

    // the preparing thread, while the audio thread stays out ------------------------------
    void prepare (double sampleRate, double windowSeconds, int phase, Keep keep = Keep::frames);
    void release();

    // audio thread: one try of the lock per block -----------------------------------------
    /** The block follows the one before it in the stream; latency is how many samples the
        stream lags behind the material it carries (the chain's latency on the output side). */
    void process (const juce::AudioBuffer<float>& block, int latency = 0) noexcept;
    /** The block went by without being analysed; the frames keep their places in the stream. */
    void skip (int samples) noexcept;

    // reader threads -----------------------------------------------------------------------
    /** Kept as sums, a reading never finds resonances. */
    Reading read (Resonances resonances) const;
    /** Forgets the frames; the ring and the hop carry on. */
    void clearFrames();
    /** Forgets the frames and the ring: the next frame comes a whole FFT later. */
    void restart();

    /** The two sides' band levels over only the frames that both hold for the same samples:
        the output's window frames that are aligned, each with the input's frame of its index. */
    static std::pair<std::array<float, thirdBands>, std::array<float, thirdBands>> matchedBands (const Spectrum& input,
                                                                                             const Spectrum& output);

    /** Samples per FFT frame at this rate: 4096 up to 48 kHz, doubling with the rate above it. */
    static int frameSizeFor (double sampleRate) noexcept;

    Spectrum (const Spectrum&) = delete;
    Spectrum& operator= (const Spectrum&) = delete;

private:
    struct Sums
    {
        std::array<double, thirdBands> third {};
        double centroid = 0.0, sibilance = 0.0, sub = 0.0, total = 0.0;
        int count = 0;
    };

    void analyseFrame (int ringWrite, juce::int64 index, bool aligned) noexcept;
    /** The newest frames, at most the window's, oldest first; under the lock. */
    void copyWindowFrames (std::vector<Frame>& out) const;
    void addToSums (const Frame& frame) noexcept;
    Reading readSums() const;

    double sampleRate = 48000.0;
    int fftSize = 4096, hopSize = 2048, lastBin = 2047; // bins 1..lastBin carry the spectrum
    std::shared_ptr<PowerSpectrum> fft;
    std::vector<float> window; // the framework's Hann table, normalised to sum to the frame size
    std::vector<float> ring;    // indexed by the stream position modulo the frame size
    /** Samples of the stream so far; the audio thread advances it also past blocks it skips. */
    std::atomic<juce::int64> position { 0 };
    juce::int64 analyseFrom = 0; // frames ending before this stream position are not analysed
    juce::int64 alignedFrom = 0; // frames ending before this one mix two latencies
    int frameLatency = -1;       // the latency the ring's newest samples came with; -1 before any
    int phase = 0;
    std::vector<float> work; // one frame's power per bin
    Keep keep = Keep::frames;
    std::vector<Frame> frames; // kept as sums: one, the frame being analysed
    int windowFrames = 1;      // frames a reading covers; the input keeps a few more for a later output
    int frameWrite = 0, frameCount = 0;
    Sums sums;
    std::vector<float> totals; // kept as sums: each frame's total, a ring of the window's frames
    int totalWrite = 0, totalCount = 0;
    mutable juce::SpinLock lock;
    std::array<int, thirdBands> thirdLo {}, thirdHi {};
    std::array<int, fineBands> fineLo {}, fineHi {};
    std::array<float, fineBands> fineNorm {};
    int sibilanceLo = 1, sibilanceHi = 0, subHi = 0; // bins of the sibilance and sub bands
};

/** How each third-octave band changed from input to output once the loudness change is taken
    out: 31 numbers (null where both bands lie below -80 dB), or null when either loudness is
    below -70 or not a number. */
juce::var bandsDelta (const std::array<float, Meters::Spectrum::thirdBands>& inBands, double inLoudness,
                      const std::array<float, Meters::Spectrum::thirdBands>& outBands, double outLoudness);
} // namespace morlex
