#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "support/AudioThreadProbe.h"
#include "support/StandInInstance.h"
#include "support/StreamRun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace morlex
{
namespace
{
constexpr double rate = 48000.0;

/**
    An in-process plug-in that notes every call made into it while the audio thread is inside
    its processBlock: the calls of state work and of recovery must never meet the audio thread
    there. It plays at unity, or puts out NaN while poisoned.
*/
class ReentryWatch final : public test::StandInInstance
{
public:
    std::atomic<int> processed { 0 }, overlaps { 0 };
    std::atomic<bool> poisoned { false };

    void fillInPluginDescription (juce::PluginDescription& d) const override
    {
        d.name = "ReentryWatch";
        d.pluginFormatName = "Internal";
        d.fileOrIdentifier = "ReentryWatch";
    }
    const juce::String getName() const override { return "ReentryWatch"; }
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        ++inside;
        if (poisoned.load())
            buffer.setSample (0, 0, std::numeric_limits<float>::quiet_NaN());
        // Stays a while, as a real plug-in does, so that a call that meets it here is seen.
        for (int i = 0; i < 20000; ++i)
            spins.fetch_add (1, std::memory_order_relaxed);
        ++processed;
        --inside;
    }
    void prepareToPlay (double, int) override { note(); }
    void releaseResources() override { note(); }
    void reset() override { note(); }
    void getStateInformation (juce::MemoryBlock& dest) override { note(); dest.setSize (4, true); }
    void setStateInformation (const void*, int) override { note(); }
    void setCurrentProgram (int) override { note(); }
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        return layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
               && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
    }

private:
    // Watches a little while, so that a call that overlaps the audio thread is seen.
    void note()
    {
        for (int i = 0; i < 2000; ++i)
            if (inside.load() > 0)
            {
                ++overlaps;
                return;
            }
    }

    std::atomic<int> inside { 0 };
    std::atomic<int> spins { 0 };
};
} // namespace

TEST (RackChainConcurrency, WhileAnEditHoldsTheLockTheAudioThreadPassesTheInputDelayedWithoutAJump)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 256, 2);
    test::appendHosted (chain, fixtures::kFxLatency);
    ASSERT_EQ (chain.latencySamples(), 100);

    test::StreamRun stream (chain);
    stream.blocks (4, 256);
    const auto missesBefore = chain.lockMissCount();
    const int missStart = stream.output.getNumSamples();
    chain.withListLocked ([&]
                          {
                              // If the audio thread waited for the lock, this join would never return.
                              std::thread audio ([&] { stream.blocks (4, 256); });
                              audio.join();
                          });
    const int resumed = stream.output.getNumSamples();
    stream.blocks (4, 256);

    EXPECT_EQ (chain.lockMissCount() - missesBefore, 4u);
    EXPECT_EQ (stream.mismatches (100, 100, 1.0f, resumed), 0)
        << "the missed blocks continue the delayed input seamlessly from " << missStart;
    // The plug-in's own delay line sat still while it was skipped; after its latency it is in step again.
    EXPECT_EQ (stream.mismatches (resumed + 100, 100, 1.0f, stream.output.getNumSamples()), 0);
}

TEST (RackChainConcurrency, ABypassedRackThatMissesTheLockStaysItsDelayedInputWithoutGainOrPan)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 256, 2);
    test::appendHosted (chain, fixtures::kFxLatency);
    chain.setOutputGainDb (-12.0f);
    chain.setOutputPan (0.5f);
    chain.setRackBypassed (true);

    test::StreamRun stream (chain);
    stream.blocks (8, 256); // the fade to the dry input is over after 960 samples
    ASSERT_EQ (stream.mismatches (1024, 100, 1.0f, 2048), 0);
    chain.withListLocked ([&]
                          {
                              std::thread audio ([&] { stream.blocks (4, 256); });
                              audio.join();
                          });
    const int resumed = stream.output.getNumSamples();
    stream.blocks (2, 256);
    EXPECT_EQ (stream.mismatches (1024, 100, 1.0f, resumed), 0) << "the level must not jump while an edit holds the lock";
    // The dry path's own delay line sat still while the lock was missed; after the latency it is in step again.
    EXPECT_EQ (stream.mismatches (resumed + 100, 100, 1.0f, stream.output.getNumSamples()), 0);
}

TEST (RackChainConcurrency, PreparingOffTheMessageThreadPassesSlotsDryUntilTheJobRanAndIgnoresAStaleJob)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 256, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    test::setParameter (*chain.processorAt (0), "Gain", test::fixtureGain (6.0f));
    const float wet = juce::Decibels::decibelsToGain (6.0f);

    test::StreamRun stream (chain);
    stream.blocks (1, 256);
    EXPECT_EQ (stream.mismatches (0, 0, wet, 256), 0);

    // The host prepares on its own thread; the job waits for the message loop, which is busy joining.
    std::thread host ([&] { chain.prepare (rate, 256, 2); });
    host.join();
    const auto unprepared = chain.unpreparedPieceCount();
    stream.blocks (2, 256);
    EXPECT_EQ (stream.mismatches (256, 0, 1.0f, 768), 0) << "until the job ran the slot passes its input";
    EXPECT_EQ (chain.unpreparedPieceCount() - unprepared, 2u);

    test::pumpMessages (50);
    stream.blocks (1, 256);
    EXPECT_EQ (stream.mismatches (768, 0, wet, 1024), 0);

    // A job made for an older preparation finds the generation moved on and does nothing.
    std::thread stale ([&] { chain.prepare (96000.0, 256, 2); });
    stale.join();
    chain.prepare (rate, 256, 2);
    test::pumpMessages (50);
    EXPECT_EQ (chain.processorAt (0)->getSampleRate(), rate);
    stream.blocks (1, 256);
    EXPECT_EQ (stream.mismatches (1024, 0, wet, 1280), 0) << "the stale job left the slot's stamp alone";
}

TEST (RackChainConcurrency, AnOfflineRenderWaitsForThePreparationInsteadOfPassingSlotsDry)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 256, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    test::setParameter (*chain.processorAt (0), "Gain", test::fixtureGain (6.0f));
    chain.setNonRealtime (true);

    // The render's prepare posts its job; the render's first block comes before the job ran.
    std::thread host ([&] { chain.prepare (rate, 256, 2); });
    host.join();
    test::StreamRun stream (chain);
    std::atomic<bool> rendered { false };
    const auto waitsBefore = test::AudioThreadProbe::waitsOfArmedThreads();
    std::thread render ([&]
                        {
                            const test::AudioThreadProbe probe; // lets this thread see the render wait
                            stream.blocks (1, 256);
                            rendered = true;
                        });
    // The job may run only once the render waits in its first block. Under a sanitizer the
    // probe sees nothing, and the render is given a head start instead.
    if (test::AudioThreadProbe::available())
    {
        while (test::AudioThreadProbe::waitsOfArmedThreads() == waitsBefore && ! rendered.load())
            std::this_thread::yield();
    }
    else
    {
        juce::Thread::sleep (100);
    }
    EXPECT_FALSE (rendered.load()) << "the render went on before the slot was prepared";
    EXPECT_TRUE (test::pumpUntil ([&] { return rendered.load(); }, 5000));
    render.join();
    EXPECT_EQ (stream.mismatches (0, 0, juce::Decibels::decibelsToGain (6.0f), 256), 0)
        << "the block waited until the slot was prepared";
    EXPECT_EQ (chain.unpreparedPieceCount(), 0u);
}

TEST (RackChainConcurrency, StateWorkOnAHeldSlotAndInvalidAudioRecoveryMeetNoAudioThreadInsideAPlugIn)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 256, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    test::appendHosted (chain, fixtures::kFxNaN);
    test::appendHosted (chain, fixtures::kFxLatency);
    auto* gain = chain.processorAt (0);
    test::setParameter (*gain, "Gain", test::fixtureGain (6.0f));
    juce::MemoryBlock state;
    gain->getStateInformation (state);

    // Two in-process plug-ins that see every call that meets the audio thread inside them:
    // one whose state is worked on while held, one that puts out invalid audio and is reset.
    auto held = std::make_unique<ReentryWatch>(), poisoned = std::make_unique<ReentryWatch>();
    auto& heldWatch = *held;
    auto& poisonedWatch = *poisoned;
    const auto watchDescription = held->getPluginDescription();
    ASSERT_TRUE (chain.insertSlot (chain.makeSlot (std::move (held), watchDescription), 0));
    ASSERT_TRUE (chain.insertSlot (chain.makeSlot (std::move (poisoned), watchDescription), 0));
    const auto heldWatchId = chain.instanceIdAt (3);
    test::pumpMessages (20);

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> block (2, 600);
                           juce::MidiBuffer midi;
                           for (juce::int64 k = 0; running.load(); k += 600)
                           {
                               test::fillStream (block, k);
                               chain.process (block, midi, nullptr);
                               ++blocks;
                           }
                       });

    const auto gainId = chain.instanceIdAt (0);
    std::int64_t now = 1'000'000;
    for (int round = 0; round < 30; ++round, now += 4000)
    {
        // What a preset load or a snapshot restore does to a plug-in that is playing.
        chain.withHeldInstance (gainId, [&]
                                {
                                    gain->setStateInformation (state.getData(), (int) state.getSize());
                                    test::setParameter (*gain, "Gain", test::fixtureGain ((float) (round % 12)));
                                });
        chain.withHeldInstance (heldWatchId, [&]
                                {
                                    juce::MemoryBlock watched;
                                    heldWatch.getStateInformation (watched);
                                    heldWatch.setStateInformation (watched.getData(), (int) watched.getSize());
                                });
        test::setParameter (*chain.processorAt (1), "Poison", round % 3 == 0 ? 0.5f : 0.0f);
        poisonedWatch.poisoned = round % 3 == 0;
        chain.handleInvalidAudio (now);
        chain.kickInstance (gainId, 250);
        chain.setBypass (1, false);
        chain.setBypass (4, false);
        test::pumpMessages (3);
    }
    test::pumpUntil ([&] { return blocks.load() > 30; }, 5000);
    running = false;
    audio.join();
    EXPECT_GT (blocks.load(), 30);
    EXPECT_GT (heldWatch.processed.load(), 0) << "the audio thread played the held plug-in between the rounds";
    EXPECT_GT (poisonedWatch.processed.load(), 0);
    EXPECT_EQ (heldWatch.overlaps.load(), 0) << "state work met the audio thread inside the plug-in";
    EXPECT_EQ (poisonedWatch.overlaps.load(), 0) << "recovery met the audio thread inside the plug-in";
}

TEST (RackChainConcurrency, EditsAndSummariesWhileTheAudioThreadPlaysKeepTheOutputSound)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 256, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    test::appendHosted (chain, fixtures::kFxLatency);

    std::atomic<bool> running { true };
    std::atomic<int> badBlocks { 0 }, blocks { 0 };
    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> block (2, 700); // longer than prepared: split into pieces
                           juce::MidiBuffer midi;
                           juce::int64 k = 0;
                           while (running.load())
                           {
                               test::fillStream (block, k);
                               k += 700;
                               chain.process (block, midi, nullptr);
                               const float peak = juce::jmax (block.getMagnitude (0, 0, 700), block.getMagnitude (1, 0, 700));
                               if (! std::isfinite (peak) || peak > 4.0f)
                                   ++badBlocks;
                               ++blocks;
                           }
                       });
    std::thread stateReader ([&]
                             {
                                 while (running.load())
                                 {
                                     const auto infos = chain.slotInfos();
                                     juce::ignoreUnused (infos, chain.size(), chain.instanceIds());
                                 }
                             });

    for (int round = 0; round < 12; ++round)
    {
        test::appendHosted (chain, round % 2 == 0 ? fixtures::kFxMono : fixtures::kFxLatency);
        chain.setBypass (0, round % 3 == 0);
        chain.moveSlot (0, chain.size() - 1);
        chain.setPresetName (1, "P" + juce::String (round));
        chain.setOutputPan ((float) (round % 5) * 0.25f - 0.5f);
        chain.setRackBypassed (round % 4 == 1);
        if (round % 4 == 3)
            chain.prepare (rate, 256, 2);
        if (chain.size() > 4)
            chain.unloadSlot (1);
        test::pumpMessages (5);
    }
    test::pumpUntil ([&] { return blocks.load() > 50; }, 5000);
    running = false;
    audio.join();
    stateReader.join();
    EXPECT_EQ (badBlocks.load(), 0);
    EXPECT_GT (blocks.load(), 50);
}
} // namespace morlex
