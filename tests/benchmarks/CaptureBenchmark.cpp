// A 30 s capture through 16 slots with a tap on every slot, against the same clip rendered
// through the same plug-in instances directly, one block after another: what the render loop,
// the meters and the slot taps cost on top of the plug-ins. Once with gain fixtures, once with
// a chain of zam-plugins dynamics. Prints the render speed and the ratio capture / direct.
//
// Each tap's analysis is the capture's time beyond the direct render, shared among its taps
// (the chain input's and one per slot).
//
// Then the memory a rack of 16 gain fixtures takes for captures, at 48 and 192 kHz: the rack
// has played 30 s, then freezes five 30 s captures one after another through the measure tool
// (one more than it keeps) and renders one without freezing, five rounds of that. Prints the
// resident size of the process idle before, the highest while each round ran and after it, and
// the largest growth of all rounds against the goal.
#include "FixturePaths.h"
#include "agent/ToolDispatcher.h"
#include "measure/capture/CaptureRender.h"
#include "measure/capture/CaptureThreads.h"
#include "rack/chain/Clip.h"
#include "measure/meters/Meters.h"
#include "measure/capture/OfflinePlayHead.h"
#include "measure/capture/SlotTaps.h"
#include "plugin/ProcessorScene.h"
#include "rack/chain/RackChain.h"
#include "support/HostedPlugins.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = morlex::CaptureRender::blockSize;
constexpr double clipSeconds = 30.0;
constexpr int rounds = 3;
constexpr int memoryRounds = 5;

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

    /** The capture as a worker renders it: on a thread of its own, one block per call, taps
        on every slot, then their report. */
    double capture (const morlex::Clip& clip)
    {
        double elapsed = 0.0;
        std::thread worker ([&]
        {
            morlex::SlotTaps taps;
            meters.prepareForCapture (sampleRate, 2, clipSeconds);
            const auto t0 = nowMs();
            morlex::CaptureRender render (chain, meters, playHead, clip, clip.sampleRange (0.0, 0.0), &taps);
            while (! render.renderBlocks (1))
            {
            }
            reportTaps = taps.report().size();
            elapsed = nowMs() - t0;
        });
        worker.join();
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
    // as the renderer's chain copy has
    morlex::Meters meters { morlex::Meters::Feed::renderThread, morlex::CaptureThreads::meterSideThreads() };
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
    const int taps = rig.reportTaps + 1; // the chain input's tap and one per slot
    std::printf ("%s: capture %.0f ms (%.1f x real time, %d slots reported), direct %.0f ms (%.1f x real time); "
                 "ratio capture / direct %.3f; analysis %.1f ms per tap (%d taps)\n",
                 name, capture, clipSeconds * 1000.0 / capture, rig.reportTaps, direct, clipSeconds * 1000.0 / direct,
                 capture / direct, (capture - direct) / taps, taps);
}

double residentMb()
{
    long pages = 0, resident = 0;
    if (auto* statm = std::fopen ("/proc/self/statm", "r"))
    {
        if (std::fscanf (statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose (statm);
    }
    return (double) resident * (double) ::sysconf (_SC_PAGESIZE) / (1024.0 * 1024.0);
}

/** The highest resident size seen while it lives, read every millisecond on a thread of its own. */
struct PeakResident
{
    PeakResident()
        : sampler ([this]
          {
              while (! stop.load())
              {
                  const auto now = residentMb();
                  if (now > peak.load())
                      peak.store (now);
                  std::this_thread::sleep_for (std::chrono::milliseconds (1));
              }
          })
    {
    }
    ~PeakResident() { finish(); }
    double finish()
    {
        stop.store (true);
        if (sampler.joinable())
            sampler.join();
        return peak.load();
    }

    std::atomic<double> peak { residentMb() };
    std::atomic<bool> stop { false };
    std::thread sampler;
};

/** The host's transport at a rate, moved on by the blocks played. */
struct Transport final : juce::AudioPlayHead
{
    explicit Transport (double r) : rate (r) {}
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (120.0);
        info.setTimeInSamples (samples.load());
        info.setTimeInSeconds ((double) samples.load() / rate);
        return info;
    }
    const double rate;
    std::atomic<juce::int64> samples { 0 };
};

void memory (double rate, double goalMb)
{
    const morlex::test::ProcessorScene scene;
    auto rack = scene.make();
    Transport transport (rate);
    rack->setPlayHead (&transport);
    rack->prepareToPlay (rate, blockSize);
    auto& chain = rack->getChain();
    for (int i = 0; i < 16; ++i)
    {
        const auto description = morlex::test::describePlugin (morlex::fixtures::kFxGain);
        auto instance = morlex::test::createPlugin (morlex::fixtures::kFxGain, rate, blockSize);
        if (! description || instance == nullptr)
        {
            std::printf ("memory at %.0f Hz: skipped, the gain fixture could not be hosted\n", rate);
            return;
        }
        chain.insertSlot (chain.makeSlot (std::move (instance), *description), i);
    }
    morlex::test::drainMessages();
    chain.updateLatency();
    chain.prepareNow();

    // 31 s of programme, played as a host plays it, so the input history holds its 30 s.
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        juce::Random random (5);
        const auto blocks = (int) std::ceil (31.0 * rate / blockSize);
        for (int b = 0; b < blocks; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    block.setSample (ch, i, 0.2f * (random.nextFloat() * 2.0f - 1.0f));
            rack->processBlock (block, midi);
            transport.samples.store (transport.samples.load() + blockSize);
        }
    });
    audio.join();
    morlex::test::drainMessages();

    const auto before = residentMb();
    const auto freeze = juce::JSON::parse (R"({"of": "capture", "seconds": 30, "freeze": true, "classify": false})");
    const auto plain = juce::JSON::parse (R"({"of": "capture", "seconds": 30, "classify": false})");
    // Repeated rounds: what the allocator keeps of one round can weigh on the next, and which
    // of its arenas the render threads get varies from run to run.
    double mostDuring = before, mostAfter = before;
    for (int round = 1; round <= memoryRounds; ++round)
    {
        int answered = 0;
        double during = before;
        const auto t0 = juce::Time::getMillisecondCounterHiRes();
        {
            PeakResident peak;
            for (int n = 0; n < 6; ++n)
                answered += (bool) rack->getTools().call ("measure", n < 5 ? freeze : plain)["ok"] ? 1 : 0;
            during = peak.finish();
        }
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - t0) / 1000.0;
        morlex::test::drainMessages();
        const auto after = residentMb();
        mostDuring = std::max (mostDuring, during);
        mostAfter = std::max (mostAfter, after);
        std::printf ("memory at %.0f Hz, round %d: %d of 6 answered in %.1f s; resident %.0f MB at most during (+%.0f), "
                     "%.0f MB after (+%.0f)\n",
                     rate, round, answered, seconds, during, during - before, after, after - before);
    }
    std::printf ("memory at %.0f Hz, 16 slots, 30 s captures, %d rounds: resident %.0f MB idle before; growth at most "
                 "+%.0f MB during and +%.0f MB after; goal: at most +%.0f MB during\n",
                 rate, memoryRounds, before, mostDuring - before, mostAfter - before, goalMb);
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    // --memory RATE: the memory figures at that rate alone, in a process of their own so that
    // nothing measured before weighs in.
    if (argc >= 3 && juce::String (argv[1]) == "--memory")
    {
        memory (juce::String (argv[2]).getDoubleValue(), 150.0);
        juce::DeletedAtShutdown::deleteAll();
        return 0;
    }
    // Optional words pick the parts: gain, zam, memory (all three without any).
    juce::StringArray parts;
    for (int i = 1; i < argc; ++i)
        parts.add (argv[i]);
    const auto wanted = [&parts] (const char* part) { return parts.isEmpty() || parts.contains (part); };
    const auto clip = programme();
    if (wanted ("gain"))
    {
        juce::StringArray gains;
        for (int i = 0; i < 16; ++i)
            gains.add (morlex::fixtures::kFxGain);
        run ("16 gain fixtures", gains, clip);
        std::printf ("goal for the gain fixtures: analysis at most 30 ms per tap\n");
    }
    if (wanted ("zam"))
    {
        juce::StringArray zam;
        for (int i = 0; i < 4; ++i)
            for (auto* name : { "ZamCompX2.vst3", "ZamGateX2.vst3", "ZaMultiCompX2.vst3", "ZaMaximX2.vst3" })
                zam.add (morlex::test::systemPlugin (name));
        if (zam.contains (juce::String()))
            std::printf ("16 zam-plugins slots: skipped, zam-plugins is not installed\n");
        else
        {
            run ("16 zam-plugins slots", zam, clip);
            std::printf ("goal for the zam-plugins chain: ratio at most 1.10\n");
        }
    }
    for (const auto* rate : { "48000", "192000" })
    {
        if (! wanted ("memory"))
            break;
        juce::ChildProcess child;
        if (! child.start (juce::StringArray { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                               "--memory", rate }))
        {
            std::printf ("memory at %s Hz: the benchmark could not start itself\n", rate);
            continue;
        }
        std::printf ("%s", child.readAllProcessOutput().toRawUTF8());
    }
    juce::DeletedAtShutdown::deleteAll();
    return 0;
}
