#pragma once

#include "measure/meters/Meters.h"
#include "measure/meters/PowerSpectrum.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <memory>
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
    One side's spectrum. The audio thread keeps the latest 4096 channel means and every 2048
    samples reduces a Hann-windowed FFT of them to a compact frame (31 third-octave bands,
    199 bands of 1/24 octave, centroid, sibilance, sub and total power). A reader averages the
    window's frames into band levels and finds resonances: peaks that stand out above their
    neighbourhood frame after frame.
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
    void process (const juce::AudioBuffer<float>& block) noexcept;

    // reader threads -----------------------------------------------------------------------
    /** Kept as sums, a reading never finds resonances. */
    Reading read (Resonances resonances) const;
    /** Forgets the frames; the ring and the hop carry on. */
    void clearFrames();
    /** Forgets the frames and the ring: the next frame comes a whole FFT later. */
    void restart();

    Spectrum (const Spectrum&) = delete;
    Spectrum& operator= (const Spectrum&) = delete;

private:
    struct Sums
    {
        std::array<double, thirdBands> third {};
        double centroid = 0.0, sibilance = 0.0, sub = 0.0, total = 0.0;
        int count = 0;
    };

    void analyseFrame() noexcept;
    void addToSums (const Frame& frame) noexcept;
    Reading readSums() const;

    double sampleRate = 48000.0;
    std::shared_ptr<PowerSpectrum> fft;
    std::vector<float> window; // the framework's Hann table, normalised to sum to the frame size
    std::vector<float> ring;
    int ringWrite = 0;
    int hopCounter = 0, phase = 0;
    std::vector<float> work; // one frame's power per bin
    Keep keep = Keep::frames;
    std::vector<Frame> frames; // kept as sums: one, the frame being analysed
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
