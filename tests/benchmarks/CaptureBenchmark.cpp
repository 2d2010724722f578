// A 30 s capture through 16 slots with a tap on every slot, against the same clip rendered
// through the same plug-in instances directly, one block after another: what the render loop,
// the meters and the slot taps cost on top of the plug-ins. Once with gain fixtures, once with
// a chain of zam-plugins dynamics. Prints the render speed and the ratio capture / direct.
#include "FixturePaths.h"
#include "measure/capture/CaptureRender.h"
#include "rack/chain/Clip.h"
#include "measure/meters/Meters.h"
#include "measure/capture/OfflinePlayHead.h"
#include "measure/capture/SlotTaps.h"
#include "rack/chain/RackChain.h"
#include "support/HostedPlugins.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = morlex::CaptureRender::blockSize;
constexpr double clipSeconds = 30.0;
constexpr int rounds = 3;

double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

/** Noise-like programme material with some movement, so every analyser and plug-in works. */
morlex::Clip programme()
{
    morlex::Clip clip;
    const auto n = (int) (clipSeconds * sampleRate);
    clip.buffer.setSize (2, n);
    juce::Random random (11);
    for (int i = 0; i < n; ++i)
    {
        const auto envelope = 0.1f + 0.3f * (float) ((i / 12000) % 4) / 3.0f;
        for (int ch = 0; ch < 2; ++ch)
            clip.buffer.setSample (ch, i, envelope * (random.nextFloat() * 2.0f - 1.0f));
    }
    clip.sampleRate = sampleRate;
    return clip;
}

struct Rig
{
    explicit Rig (const juce::StringArray& bundles)
    {
        chain.setNonRealtime (true);
        chain.setHostPlayHead (&playHead);
        chain.prepare (sampleRate, blockSize, 2);
        for (const auto& bundle : bundles)
        {
            const auto description = morlex::test::describePlugin (bundle);
            auto instance = morlex::test::createPlugin (bundle, sampleRate, blockSize);
            if (! description || instance == nullptr)
            {
                std::printf ("cannot host %s\n", bundle.toRawUTF8());
                return;
            }
            chain.insertSlot (chain.makeSlot (std::move (instance), *description), 0);
        }
        morlex::test::drainMessages();
        chain.updateLatency();
        chain.prepareNow();
        for (int i = 0; i < chain.size(); ++i)
            instances.push_back (chain.processorAt (i));
        meters.prepare (sampleRate, 2, 3, false);
        ok = chain.size() == bundles.size();
    }

    /** The capture as a worker renders it: one block per call, taps on every slot. */
    double capture (const morlex::Clip& clip)
    {
        morlex::SlotTaps taps;
        meters.prepareForCapture (sampleRate, 2, clipSeconds);
        const auto t0 = nowMs();
        morlex::CaptureRender render (chain, meters, playHead, clip, clip.sampleRange (0.0, 0.0), &taps);
        while (! render.renderBlocks (1))
        {
        }
        const auto elapsed = nowMs() - t0;
        reportTaps = taps.report().size();
        return elapsed;
    }

    /** The same flush and clip through the same instances, called one after another. */
    double direct (const morlex::Clip& clip)
    {
        const juce::ScopedNoDenormals noDenormals;
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        const auto t0 = nowMs();
        const int flushBlocks = (int) ((std::llround (2.0 * sampleRate) + blockSize - 1) / blockSize);
        for (int b = 0; b < flushBlocks; ++b)
        {
            block.clear();
            for (auto* instance : instances)
                instance->processBlock (block, midi);
        }
        for (int at = 0; at < clip.buffer.getNumSamples(); at += blockSize)
        {
            const int n = std::min (blockSize, clip.buffer.getNumSamples() - at);
            block.setSize (2, n, false, false, true);
            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom (ch, 0, clip.buffer, ch, at, n);
            for (auto* instance : instances)
                instance->processBlock (block, midi);
        }
        return nowMs() - t0;
    }

    morlex::RackChain chain { morlex::test::formatManager() };
    morlex::Meters meters;
    morlex::OfflinePlayHead playHead;
    std::vector<juce::AudioPluginInstance*> instances;
    int reportTaps = 0;
    bool ok = false;
};

void run (const char* name, const juce::StringArray& bundles, const morlex::Clip& clip)
{
    Rig rig (bundles);
    if (! rig.ok)
    {
        std::printf ("%s: skipped, a plug-in could not be hosted\n", name);
        return;
    }
    // Interleaved rounds on a shared machine; the fastest of each counts, as noise only adds time.
    double capture = std::numeric_limits<double>::max(), direct = capture;
    for (int round = 0; round < rounds; ++round)
    {
        capture = std::min (capture, rig.capture (clip));
        direct = std::min (direct, rig.direct (clip));
    }
    std::printf ("%s: capture %.0f ms (%.1f x real time, %d slots reported), direct %.0f ms (%.1f x real time); "
                 "ratio capture / direct %.3f\n",
                 name, capture, clipSeconds * 1000.0 / capture, rig.reportTaps, direct, clipSeconds * 1000.0 / direct,
                 capture / direct);
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    {
        const auto clip = programme();

        juce::StringArray gains;
        for (int i = 0; i < 16; ++i)
            gains.add (morlex::fixtures::kFxGain);
        run ("16 gain fixtures", gains, clip);

        juce::StringArray zam;
        for (int i = 0; i < 4; ++i)
            for (auto* name : { "ZamCompX2.vst3", "ZamGateX2.vst3", "ZaMultiCompX2.vst3", "ZaMaximX2.vst3" })
                zam.add (morlex::test::systemPlugin (name));
        if (zam.contains (juce::String()))
            std::printf ("16 zam-plugins slots: skipped, zam-plugins is not installed\n");
        else
        {
            run ("16 zam-plugins slots", zam, clip);
            std::printf ("goal for the zam-plugins chain: ratio at most 1.3\n");
        }
    }
    juce::DeletedAtShutdown::deleteAll();
    return 0;
}
