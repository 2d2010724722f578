// A 16-slot rack of fixtures whose states are 1 MiB each: saving and restoring the project
// state, and taking and restoring a snapshot. Restoring a snapshot onto the unchanged chain
// must not call a single plug-in; the "state_calls" counter shows how many it made.
#include "FixturePaths.h"
#include "rack/state/ChainSnapshot.h"
#include "rack/state/SessionState.h"
#include "rack/state/UndoHistory.h"
#include "support/HostedPlugins.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <dlfcn.h>

namespace
{
using namespace morlex;

// Looks up the call counter inside the fixture's own library. RTLD_NOLOAD yields a handle just
// when the library is already in the process, so the count comes from the copy the rack is using
// and no second one is loaded. The result sums the counts for arguments 0 and 1, or is -1 when the
// library or its function can't be found.
int stateCalls()
{
    const auto so = juce::File (fixtures::kFxState).getChildFile ("Contents/x86_64-linux/FxState.so");
    auto* module = ::dlopen (so.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
    auto* calls = module != nullptr ? reinterpret_cast<int (*) (int)> (::dlsym (module, "halvardinStateFixtureCalls")) : nullptr;
    return calls != nullptr ? calls (0) + calls (1) : -1;
}

/** One instance: its chain of 16 large-state fixtures, history and project state. */
struct Rack
{
    // The history refers to the chain and the session state to both, so this order of declaration
    // matters: members are destroyed in reverse, and the chain goes last.
    RackChain chain { test::formatManager() };
    UndoHistory history { chain };
    std::unique_ptr<SessionState> state;

    explicit Rack (bool filled)
    {
        chain.prepare (48000.0, 512, 2);
        if (filled)
        {
            const auto description = test::describePlugin (fixtures::kFxState);
            // Without a description the loop never runs, and a failed load ends it, so the rack
            // may hold fewer than 16 slots.
            for (int i = 0; i < RackChain::maxSlots && description.has_value(); ++i)
            {
                juce::String error;
                auto slot = chain.loadPlugin (*description, nullptr, nullptr, error);
                if (slot == nullptr)
                    break;
                // Gives each instance its own value, from 0 for the first through 0.0625 for the
                // second to 0.9375 for the last.
                slot->instance->getParameters()[0]->setValueNotifyingHost ((float) i / 16.0f);
                chain.insertSlot (std::move (slot), 0);
            }
        }
        state = std::make_unique<SessionState> (chain, history, SessionState::Hooks {});
    }
};

// Built on the first call, which each benchmark makes before its timed loop, so loading 16
// plug-ins is not measured. The rack is shared: parameter changes made by one benchmark are still
// there for the next.
Rack& filledRack()
{
    static Rack rack (true);
    return rack;
}

void saveProjectState (benchmark::State& state)
{
    auto& rack = filledRack();
    int round = 0;
    juce::MemoryBlock bytes;
    for (auto _ : state)
    {
        // One slot changes per save, as when the user turns a knob between saves.
        ++round;
        // The 8 iterations touch slots 1 to 8. Round 6 sets 6/7, round 7 wraps to 0 and round 8
        // sets 1/7.
        rack.chain.processorAt (round % 16)->getParameters()[0]->setValueNotifyingHost ((float) (round % 7) / 7.0f);
        rack.state->getState (bytes);
        benchmark::DoNotOptimize (bytes.getData());
    }
    state.counters["bytes"] = (double) bytes.getSize();
}

// Saves once, then restores into a new empty rack on each pass. Building and destroying that rack
// happen inside the loop, so they are part of the time.
void restoreProjectState (benchmark::State& state)
{
    juce::MemoryBlock bytes;
    filledRack().state->getState (bytes);
    for (auto _ : state)
    {
        Rack target (false);
        target.state->setState (bytes.getData(), (int) bytes.getSize(), false);
        if (target.chain.size() != 16)
            state.SkipWithError ("the restore did not rebuild 16 slots");
    }
}

void takeSnapshot (benchmark::State& state)
{
    auto& rack = filledRack();
    // Nothing alters the chain after this capture, so each timed capture is given a base that
    // still matches it.
    const auto base = ChainSnapshot::capture (rack.chain, nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize (ChainSnapshot::capture (rack.chain, &base));
}

void restoreUnchangedSnapshot (benchmark::State& state)
{
    auto& rack = filledRack();
    const auto saved = ChainSnapshot::capture (rack.chain, nullptr);
    const auto now = ChainSnapshot::capture (rack.chain, &saved);
    // Read after both captures, so that their calls into the plug-ins stay out of the difference
    // and the counter covers the restores alone.
    const int before = stateCalls();
    for (auto _ : state)
        benchmark::DoNotOptimize (ChainSnapshot::restore (rack.chain, saved, now, nullptr));
    state.counters["state_calls"] = (double) (stateCalls() - before);
}

void restoreChangedSnapshot (benchmark::State& state)
{
    auto& rack = filledRack();
    const auto saved = ChainSnapshot::capture (rack.chain, nullptr);
    for (auto _ : state)
    {
        // The change and the capture after it are kept out of the time. They are repeated for each
        // pass because a restore takes the chain back to the saved snapshot, and the capture has
        // to follow the change to describe the chain as the restore finds it.
        state.PauseTiming();
        rack.chain.processorAt (3)->getParameters()[0]->setValueNotifyingHost (0.9f);
        const auto now = ChainSnapshot::capture (rack.chain, &saved);
        state.ResumeTiming();
        benchmark::DoNotOptimize (ChainSnapshot::restore (rack.chain, saved, now, nullptr));
    }
}

BENCHMARK (saveProjectState)->Unit (benchmark::kMillisecond)->Iterations (8);
BENCHMARK (restoreProjectState)->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (takeSnapshot)->Unit (benchmark::kMillisecond)->Iterations (8);
BENCHMARK (restoreUnchangedSnapshot)->Unit (benchmark::kMicrosecond);
BENCHMARK (restoreChangedSnapshot)->Unit (benchmark::kMillisecond);
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    juce::DeletedAtShutdown::deleteAll();
    return 0;
}
