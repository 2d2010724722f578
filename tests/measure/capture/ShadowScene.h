#pragma once

#include "FixturePaths.h"
#include "measure/meters/MeterSignals.h"
#include "rack/chain/Clip.h"
#include "measure/capture/ShadowRender.h"
#include "support/ChainTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>

#include <dlfcn.h>

namespace morlex::test
{
constexpr double shadowRate = 48000.0;

/**
    The clocks a renderer reads, moved by the test: a millisecond counter (limits and waits)
    and a precise one (timings, slices, the worker's raise). Each can also move on by a step
    at every reading, so that a wait on it ends without real time passing. Read on any thread.
*/
struct RenderClocks
{
    std::atomic<std::uint32_t> counter { 5000 };
    std::atomic<std::uint32_t> counterStep { 0 };
    std::atomic<std::int64_t> preciseUs { 0 };
    std::atomic<std::int64_t> preciseStepUs { 0 };

    ShadowRender::Options options()
    {
        ShadowRender::Options o;
        o.clock = Clock { [this] { return (std::int64_t) counter.load(); },
                          [this] { return counter.fetch_add (counterStep.load()); } };
        o.preciseMs = [this] { return (double) preciseUs.fetch_add (preciseStepUs.load()) / 1000.0; };
        return o;
    }

    void advancePreciseMs (double ms) { preciseUs += (std::int64_t) (ms * 1000.0); }
};

/** What a completion received, and whether it was called at all (and how often). */
struct Outcome
{
    int calls = 0;
    juce::var result;
    juce::String error;

    ShadowRender::Completion completion()
    {
        return [this] (const juce::var& r, const juce::String& e)
        {
            ++calls;
            result = r;
            error = e;
        };
    }
};

/** A stereo clip of a 1 kHz sine at half scale, with no transport points. */
inline Clip sineClip (double seconds, double rate = shadowRate)
{
    Clip clip;
    clip.buffer = sine (2, seconds, rate, 1000.0, 0.5);
    clip.sampleRate = rate;
    return clip;
}

/** The live chain of a rack, prepared as the host would, and the renderer that copies it. */
struct ShadowScene
{
    ShadowScene() { live.prepare (shadowRate, 512, 2); }
    explicit ShadowScene (ShadowRender::Options options) : ShadowScene()
    {
        render = std::make_unique<ShadowRender> (formatManager(), std::move (options));
    }

    int add (const juce::String& bundle) { return appendHosted (live, bundle); }

    /** Starts a capture and waits for its completion; the outcome's calls say whether it came. */
    Outcome capture (const Clip& clip, ShadowRender::Analysed analysed = {})
    {
        Outcome outcome;
        juce::String error;
        const bool started = render->start (live, clip, outcome.completion(), error, {}, std::move (analysed));
        EXPECT_TRUE (started) << error;
        if (! started)
        {
            outcome.error = error;
            return outcome;
        }
        EXPECT_TRUE (pumpUntil ([&] { return outcome.calls > 0; }, 60000));
        return outcome;
    }

    /** The level change the capture measured for the slot, in dB. */
    static double levelChange (const juce::var& result, int slot)
    {
        return (double) result["slots"][slot]["level_change_db"]["median"];
    }

    RackChain live { formatManager() };
    std::unique_ptr<ShadowRender> render = std::make_unique<ShadowRender> (formatManager());
};

/** Sets MORLEX_MEASURE_ON_MESSAGE_THREAD for as long as it lives. */
struct MessageThreadMode
{
    MessageThreadMode() { ::setenv ("MORLEX_MEASURE_ON_MESSAGE_THREAD", "1", 1); }
    ~MessageThreadMode() { ::unsetenv ("MORLEX_MEASURE_ON_MESSAGE_THREAD"); }
};

/** The counters and switches a fixture bundle exports, reached through its loaded module. */
template <const char* const& bundle>
struct FixtureModule
{
    static void* module()
    {
        const auto name = juce::File (bundle).getFileNameWithoutExtension();
        const auto so = juce::File (bundle).getChildFile ("Contents/x86_64-linux/" + name + ".so");
        return ::dlopen (so.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
    }

    template <typename Fn>
    static Fn* symbol (const char* name)
    {
        auto* handle = module();
        EXPECT_NE (handle, nullptr) << bundle << " is not loaded";
        return handle != nullptr ? reinterpret_cast<Fn*> (::dlsym (handle, name)) : nullptr;
    }
};

/** The fixture whose processing a test can hold. */
struct HoldFixture : FixtureModule<fixtures::kFxHold>
{
    static void hold (bool on) { symbol<void (int)> ("halvardinHoldFixtureHold") (on ? 1 : 0); }
    static int blocks() { return symbol<int()> ("halvardinHoldFixtureBlocks")(); }
    static bool waiting() { return symbol<int()> ("halvardinHoldFixtureWaiting")() > 0; }

    /** Lets go on every way out of a test, so no render stays stuck. */
    struct Held
    {
        Held() { hold (true); }
        ~Held() { hold (false); }
    };
};

/** A scene on clocks the test drives, whose one plug-in holds every render until it is let go. */
struct HeldScene
{
    RenderClocks clocks;
    ShadowScene scene { clocks.options() };
    int holdSlot = scene.add (fixtures::kFxHold);
    HoldFixture::Held held;
};

/** The fixture that counts its state calls and instances. */
struct StateFixture : FixtureModule<fixtures::kFxState>
{
    static int sets() { return symbol<int (int)> ("halvardinStateFixtureCalls") (1); }
    static int instances() { return symbol<int()> ("halvardinStateFixtureInstances")(); }
    static void failRestoreAfter (int n) { symbol<void (int)> ("halvardinStateFixtureFailRestore") (n); }
};
} // namespace morlex::test
