// The tools the window and the AI call most: chain_state on a 16-slot rack, answered from its
// cache and rebuilt after a change, and a set_params of one value. Also counts the calls a
// cached chain_state makes into the rack's plug-ins, which must be none.
#include "FixturePaths.h"
#include "agent/ActivityLog.h"
#include "agent/ToolDispatcher.h"
#include "rack/chain/RackChain.h"
#include "rack/state/UndoHistory.h"
#include "support/HostedPlugins.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

// Shared by all counting instances and their parameters, so one number covers the whole rack. main
// sets it to zero before each count.
int pluginCalls = 0;

/** An in-process plug-in that counts every call the rack makes into it or its parameters. */
class CountingInstance final : public juce::AudioPluginInstance
{
public:
    CountingInstance() : juce::AudioPluginInstance (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                                                     .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        // Eight parameters in each of 16 slots make 128 whose calls are counted. The instance
        // takes ownership of them.
        for (int i = 0; i < 8; ++i)
            addHostedParameter (std::make_unique<Parameter> ("Param " + juce::String (i)));
    }

    // Static and uncounted, so a rig can describe the plug-in without touching an instance. The
    // path serves as an identifier: the rig creates the instance itself and loads nothing from
    // there.
    static juce::PluginDescription description()
    {
        juce::PluginDescription d;
        d.name = "Counting";
        d.pluginFormatName = "VST3";
        d.fileOrIdentifier = "/bench/Counting.vst3";
        return d;
    }

    // Each override adds to the counter and then does the least it can: audio passes through
    // untouched and no state is written or read. Base class functions that aren't virtual, such as
    // getParameters, don't go through the counter.
    void fillInPluginDescription (juce::PluginDescription& d) const override { ++pluginCalls; d = description(); }
    const juce::String getName() const override { ++pluginCalls; return "Counting"; }
    void prepareToPlay (double, int) override { ++pluginCalls; }
    void releaseResources() override { ++pluginCalls; }
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override { ++pluginCalls; }
    double getTailLengthSeconds() const override { ++pluginCalls; return 0.0; }
    bool acceptsMidi() const override { ++pluginCalls; return false; }
    bool producesMidi() const override { ++pluginCalls; return false; }
    juce::AudioProcessorEditor* createEditor() override { ++pluginCalls; return nullptr; }
    bool hasEditor() const override { ++pluginCalls; return false; }
    int getNumPrograms() override { ++pluginCalls; return 1; }
    int getCurrentProgram() override { ++pluginCalls; return 0; }
    void setCurrentProgram (int) override { ++pluginCalls; }
    const juce::String getProgramName (int) override { ++pluginCalls; return {}; }
    void changeProgramName (int, const juce::String&) override { ++pluginCalls; }
    void getStateInformation (juce::MemoryBlock&) override { ++pluginCalls; }
    void setStateInformation (const void*, int) override { ++pluginCalls; }

private:
    // The name doubles as the parameter's ID, so names must differ within an instance, as "Param
    // 0" to "Param 7" do. A value is stored as given, without clamping, and starts at the default
    // of 0.5.
    struct Parameter final : public juce::HostedAudioProcessorParameter
    {
        explicit Parameter (juce::String n) : name (std::move (n)) {}
        float getValue() const override { ++pluginCalls; return value; }
        void setValue (float v) override { ++pluginCalls; value = v; }
        float getDefaultValue() const override { ++pluginCalls; return 0.5f; }
        juce::String getName (int) const override { ++pluginCalls; return name; }
        juce::String getLabel() const override { ++pluginCalls; return {}; }
        juce::String getText (float v, int) const override { ++pluginCalls; return juce::String (v); }
        float getValueForText (const juce::String& text) const override { ++pluginCalls; return text.getFloatValue(); }
        juce::String getParameterID() const override { ++pluginCalls; return name; }
        juce::String name;
        float value = 0.5f;
    };
};

/** A 16-slot rack with its history, activity log and dispatcher. */
struct Rig
{
    // Real gain plug-ins are used for the timings, counting ones for the number of calls.
    enum class Slots
    {
        hostedGain,
        counting
    };

    // Prepares the chain, fills all the slots with one kind of plug-in, then hands the dispatcher
    // pointers to this object's own members. A Rig must therefore stay where it was built.
    explicit Rig (Slots kind)
    {
        chain.prepare (sampleRate, blockSize, 2);
        const auto description = morlex::test::describePlugin (morlex::fixtures::kFxGain);
        for (int i = 0; i < morlex::RackChain::maxSlots; ++i)
        {
            if (kind == Slots::hostedGain)
                chain.insertSlot (chain.makeSlot (morlex::test::createPlugin (morlex::fixtures::kFxGain, sampleRate, blockSize),
                                                  *description),
                                  0);
            else
                chain.insertSlot (chain.makeSlot (std::make_unique<CountingInstance>(), CountingInstance::description()), 0);
        }
        morlex::RackContext context;
        context.formatManager = &morlex::test::formatManager();
        context.chain = &chain;
        context.history = &history;
        context.activity = &activity;
        tools = std::make_unique<morlex::ToolDispatcher> (context);
    }

    // The dispatcher works on the three members above it and is declared last, so it is destroyed
    // before them. The history likewise goes before its chain.
    morlex::RackChain chain { morlex::test::formatManager() };
    morlex::UndoHistory history { chain };
    morlex::ActivityLog activity;
    std::unique_ptr<morlex::ToolDispatcher> tools;
};

// Benchmark functions receive only their state, so they reach the rack through this pointer. It is
// set before the benchmarks run and cleared before the rack is destroyed.
Rig* rig = nullptr;
const juce::var noArgs;

void cachedChainState (benchmark::State& state)
{
    // This untimed call builds the answer, so that the loop measures answers from the cache.
    // Nothing in the loop changes the chain.
    rig->tools->call ("chain_state", noArgs);
    for (auto _ : state)
        benchmark::DoNotOptimize (rig->tools->call ("chain_state", noArgs));
}

void rebuiltChainState (benchmark::State& state)
{
    int n = 0;
    for (auto _ : state)
    {
        // A new preset name changes what the answer shows, so every call builds it again.
        rig->chain.setPresetName (0, (++n & 1) != 0 ? "A" : "B");
        benchmark::DoNotOptimize (rig->tools->call ("chain_state", noArgs));
    }
}

void setOneParameter (benchmark::State& state)
{
    // Both requests are parsed ahead of the loop to keep JSON parsing out of the time. Odd calls
    // send -6 dB and even ones -3 dB, so successive calls ask for a different value.
    const auto low = juce::JSON::parse (R"({"slot": 3, "params": {"Gain": "-6 dB"}})");
    const auto high = juce::JSON::parse (R"({"slot": 3, "params": {"Gain": "-3 dB"}})");
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize (rig->tools->call ("set_params", (++n & 1) != 0 ? low : high));
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    benchmark::Initialize (&argc, argv);
    {
        // The counting part runs and prints whatever benchmark filter is given. Its rack lives in
        // its own block and is gone before the one used for timing is built.
        Rig counted (Rig::Slots::counting);
        counted.tools->call ("chain_state", noArgs);
        // The call above has filled the cache and its calls into the plug-ins are dropped here, so
        // the 1000 that follow are counted from zero.
        pluginCalls = 0;
        for (int i = 0; i < 1000; ++i)
            counted.tools->call ("chain_state", noArgs);
        std::printf ("calls into the plug-ins of a 16-slot rack by 1000 cached chain_state answers: %d (target: 0)\n",
                     pluginCalls);
        // Reset ahead of the rename, so the printed number includes calls made by setPresetName as
        // well as those made while rebuilding the answer.
        pluginCalls = 0;
        counted.chain.setPresetName (0, "changed");
        counted.tools->call ("chain_state", noArgs);
        std::printf ("calls into the plug-ins by one rebuilt chain_state answer: %d\n", pluginCalls);
    }
    {
        Rig shared (Rig::Slots::hostedGain);
        rig = &shared;
        // Registering only records a benchmark. The functions run in RunSpecifiedBenchmarks, by
        // which time the pointer to the rack is set.
        benchmark::RegisterBenchmark ("chain_state/16 slots, cached", cachedChainState)->Unit (benchmark::kMicrosecond);
        benchmark::RegisterBenchmark ("chain_state/16 slots, rebuilt after a change", rebuiltChainState)->Unit (benchmark::kMicrosecond);
        benchmark::RegisterBenchmark ("set_params/one value on a 16-slot rack", setOneParameter)->Unit (benchmark::kMicrosecond);
        benchmark::RunSpecifiedBenchmarks();
        rig = nullptr;
    }
    benchmark::Shutdown();
    juce::DeletedAtShutdown::deleteAll();
    return 0;
}
