// A 16-slot chain of gain fixtures against the same 16 instances called one after another:
// what the rack costs on top of the plug-ins it hosts. Prints the ratio rack / direct and the
// rack's own work per slot: its time beyond the direct calls, shared among the 16 slots.
#include "FixturePaths.h"
#include "rack/chain/RackChain.h"
#include "support/HostedPlugins.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

struct Rig
{
    Rig()
    {
        chain.prepare (sampleRate, blockSize, 2);
        const auto description = morlex::test::describePlugin (morlex::fixtures::kFxGain);
        for (int i = 0; i < morlex::RackChain::maxSlots; ++i)
            chain.insertSlot (chain.makeSlot (morlex::test::createPlugin (morlex::fixtures::kFxGain, sampleRate, blockSize),
                                              *description),
                              0);
        for (int i = 0; i < chain.size(); ++i)
            instances.push_back (chain.processorAt (i));
        block.setSize (2, blockSize);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                block.setSample (ch, i, 0.25f * (float) std::sin (0.01 * i + ch));
    }

    morlex::RackChain chain { morlex::test::formatManager() };
    std::vector<juce::AudioPluginInstance*> instances;
    juce::AudioBuffer<float> block;
    juce::MidiBuffer midi;
};

Rig* rig = nullptr;

void rackChain (benchmark::State& state)
{
    for (auto _ : state)
    {
        rig->chain.process (rig->block, rig->midi, nullptr);
        benchmark::ClobberMemory();
    }
}

void directInstances (benchmark::State& state)
{
    for (auto _ : state)
    {
        for (auto* instance : rig->instances)
            instance->processBlock (rig->block, rig->midi);
        benchmark::ClobberMemory();
    }
}

void rackChainWithoutLevels (benchmark::State& state)
{
    rig->chain.getSlotLevels().setActive (false);
    rackChain (state);
    rig->chain.getSlotLevels().setActive (true);
}

/**
    The machine is shared, so each case runs in several short rounds, interleaved with the
    others, and the fastest round of each counts: noise only ever adds time.
*/
void registerRounds()
{
    for (int round = 0; round < 8; ++round)
    {
        benchmark::RegisterBenchmark ("rack/16 gain slots, slot levels on", rackChain)->MinTime (0.25);
        benchmark::RegisterBenchmark ("rack-idle/16 gain slots, slot levels off", rackChainWithoutLevels)->MinTime (0.25);
        benchmark::RegisterBenchmark ("direct/16 gain instances", directInstances)->MinTime (0.25);
    }
}

/** Shows the usual table, then the fastest round of each case and the ratios. */
struct RatioReporter final : benchmark::ConsoleReporter
{
    void ReportRuns (const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
        {
            const auto kind = run.benchmark_name().substr (0, run.benchmark_name().find ('/'));
            const auto ns = run.GetAdjustedRealTime();
            if (fastest.count (kind) == 0 || ns < fastest[kind])
                fastest[kind] = ns;
        }
        ConsoleReporter::ReportRuns (runs);
    }
    std::map<std::string, double> fastest;
};
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    benchmark::Initialize (&argc, argv);
    {
        Rig shared;
        rig = &shared;
        registerRounds();
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks (&reporter);
        auto& t = reporter.fastest;
        if (t.count ("rack") != 0 && t.count ("rack-idle") != 0 && t.count ("direct") != 0)
        {
            std::printf ("fastest rounds (ns per 512-sample block): rack %.0f, rack with slot levels off %.0f, direct %.0f\n",
                         t["rack"], t["rack-idle"], t["direct"]);
            std::printf ("ratio rack / direct: %.3f (slot levels on), %.3f (slot levels off); target: at most 1.10\n",
                         t["rack"] / t["direct"], t["rack-idle"] / t["direct"]);
            const auto slots = (double) morlex::RackChain::maxSlots;
            std::printf ("the rack's own work per slot: %.1f ns (slot levels on), %.1f ns (slot levels off); "
                         "target: at most 40 ns with slot levels on\n",
                         (t["rack"] - t["direct"]) / slots, (t["rack-idle"] - t["direct"]) / slots);
        }
        rig = nullptr;
    }
    juce::DeletedAtShutdown::deleteAll();
    return 0;
}
