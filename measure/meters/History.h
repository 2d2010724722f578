#pragma once

#include "measure/meters/Meters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <optional>
#include <vector>

namespace morlex
{
/**
    One side's history of 100 ms frames: energy (also per 10 ms tenth), peak and the stereo
    sums from which level, crest factor, correlation and width follow. The audio thread sums
    without a lock and tries the lock once to store a finished frame. The output side's frames
    are shifted by the chain's latency, so that frame k of both sides holds the same material.
*/
class Meters::History final
{
public:
    struct Frame
    {
        double energy = 0.0;
        std::array<float, 10> tenths {};
        double sumLL = 0.0, sumRR = 0.0, sumLR = 0.0, sumMM = 0.0, sumSS = 0.0;
        float peak = 0.0f;
        int samples = 0;
        int channels = 0;
        juce::int64 frameIndex = -1;
        int generation = 0;
        int latencyEpoch = 0;

        /** The frame's mean square level in dB, -120 for an empty or silent frame. */
        double levelDb() const noexcept;
    };

    struct Summary
    {
        double rmsDb = -120.0;
        double crestDb = 0.0;
        double correlation = 1.0;
        double widthDb = -120.0;
        int frames = 0;
    };

    enum class Epoch
    {
        any,
        current // only frames since the last latency change
    };

    History() = default;

    // the preparing thread, while the audio thread stays out ------------------------------
    void prepare (double sampleRate, double windowSeconds, int latencySamples);
    void release();

    // audio thread: one try of the lock per finished frame -------------------------------
    /** latencySamples is the side's current latency; a change re-aligns the frames. */
    void process (const juce::AudioBuffer<float>& block, int generation, int latencySamples) noexcept;

    // reader threads -----------------------------------------------------------------------
    /** The newest frames of that generation, at most maxFrames, oldest first. */
    void frames (std::vector<Frame>& out, int generation, Epoch epoch, int maxFrames) const;
    Summary summary (int generation) const;
    static Summary summarise (const std::vector<Frame>& frames);
    /** Samples seen in that generation; 0 for another one. */
    juce::int64 samplesSince (int generation) const noexcept;

    int getWindowFrames() const noexcept { return windowFrames; }
    int getFrameLength() const noexcept { return frameLength; }

    History (const History&) = delete;
    History& operator= (const History&) = delete;

private:
    void addPiece (const juce::AudioBuffer<float>& block, int start, int length) noexcept;
    void closeFrame() noexcept;

    int frameLength = 4800;
    int windowFrames = 30;
    std::vector<Frame> ring;
    int ringWrite = 0, ringCount = 0;
    mutable juce::SpinLock lock;
    Frame open;
    bool frameOpen = false;
    juce::int64 position = 0;
    int generation = 0, latency = 0, latencyEpoch = 0;
    std::atomic<int> publishedGeneration { 0 }, publishedEpoch { 0 };
    std::atomic<juce::int64> publishedPosition { 0 };
};

/** The chain's level change in frames that line up: output level minus input level. */
struct LevelChange
{
    std::optional<double> median, p10, p90;
    int frames = 0;
};

/** Pairs every output frame with the input frame of the same index (input at -60 dB or more). */
LevelChange levelChange (const std::vector<Meters::History::Frame>& inFrames,
                         const std::vector<Meters::History::Frame>& outFrames);

/** {"median", "p10", "p90", "frames"}; an absent value is null. */
juce::var levelChangeJson (const LevelChange& change);
} // namespace morlex
