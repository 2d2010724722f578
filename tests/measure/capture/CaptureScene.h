#pragma once

#include "FixturePaths.h"
#include "measure/capture/CaptureRender.h"
#include "rack/chain/Clip.h"
#include "measure/meters/Meters.h"
#include "measure/capture/OfflinePlayHead.h"
#include "measure/capture/SlotTaps.h"
#include "support/ChainTestSupport.h"

#include <limits>
#include <vector>

namespace morlex::test
{
constexpr double captureRate = 48000.0;

/** A chain copy as the capture renderer keeps one: its own chain, meters and play head. */
struct CaptureScene
{
    CaptureScene()
    {
        chain.setNonRealtime (true);
        chain.setHostPlayHead (&playHead);
        chain.prepare (captureRate, CaptureRender::blockSize, 2);
        meters.prepare (captureRate, 2, 3, false);
    }

    int add (const juce::String& bundle) { return appendHosted (chain, bundle); }

    /** Prepares every slot and the meters for the clip, as a capture does before its render. */
    void ready (const Clip& clip)
    {
        chain.prepareNow();
        meters.prepareForCapture (clip.sampleRate, 2, clip.buffer.getNumSamples() / clip.sampleRate);
    }

    /** The whole clip through the chain in one call. */
    void capture (const Clip& clip, SlotTaps* taps)
    {
        ready (clip);
        CaptureRender render (chain, meters, playHead, clip, clip.sampleRange (0.0, 0.0), taps);
        EXPECT_TRUE (render.renderBlocks (std::numeric_limits<int>::max()));
    }

    RackChain chain { formatManager() };
    Meters meters;
    OfflinePlayHead playHead;
};

/** Taps that also keep the input pieces' lengths and one slot's output, in order. */
struct RecordingTaps final : SlotTaps
{
    explicit RecordingTaps (int slotToRecord = -1, int capacity = 0) : recordedSlot (slotToRecord)
    {
        recorded.setSize (2, capacity);
        recorded.clear();
    }

    void tapInput (juce::AudioBuffer<float>& piece) override
    {
        inputLengths.push_back (piece.getNumSamples());
        SlotTaps::tapInput (piece);
    }

    void tapSlot (int slot, juce::AudioBuffer<float>& piece) override
    {
        if (slot == recordedSlot)
        {
            const int n = juce::jmin (piece.getNumSamples(), recorded.getNumSamples() - recordedLength);
            for (int ch = 0; ch < 2 && n > 0; ++ch)
                recorded.copyFrom (ch, recordedLength, piece, juce::jmin (ch, piece.getNumChannels() - 1), 0, n);
            recordedLength += juce::jmax (0, n);
        }
        SlotTaps::tapSlot (slot, piece);
    }

    const int recordedSlot;
    std::vector<int> inputLengths;
    juce::AudioBuffer<float> recorded;
    int recordedLength = 0;
};

inline Clip clipOf (juce::AudioBuffer<float> samples, double rate = captureRate)
{
    Clip clip;
    clip.buffer = std::move (samples);
    clip.sampleRate = rate;
    return clip;
}

/** The slot's member of a taps report, or void. */
inline juce::var slotMember (const juce::var& report, int slot, const char* key)
{
    return report[slot].getProperty (key, juce::var());
}
} // namespace morlex::test
