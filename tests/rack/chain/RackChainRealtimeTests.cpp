#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "support/AudioThreadProbe.h"
#include "catalogue/ParamAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace morlex
{
namespace
{
constexpr int hostBlock = 1000; // longer than the prepared 256: every block is split into pieces

/** More MIDI than a piece's staging holds: the surplus must be dropped, never allocated. */
juce::MidiBuffer crowdedMidi()
{
    juce::MidiBuffer midi;
    for (int i = 0; i < 4000; ++i)
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), i % hostBlock);
    return midi;
}

void waitFor (const std::atomic<bool>& flag)
{
    while (! flag.load())
        std::this_thread::yield();
}

struct Counts
{
    int allocations = -1, locks = -1, waits = -1;
};

} // namespace

TEST (RackChainRealtime, TheProbeSeesEachRealTimeFaultOfAHostedPlugIn)
{
    if (! test::AudioThreadProbe::available())
        GTEST_SKIP() << "allocation counting is unavailable under a sanitizer";

    RackChain chain (test::formatManager());
    chain.prepare (48000.0, 256, 2);
    test::appendHosted (chain, fixtures::kFxRealtimeFault);
    auto* fault = ParamAccess::findParameterByName (*chain.processorAt (0), "Fault");
    ASSERT_NE (fault, nullptr);

    constexpr int blocks = 4;
    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi;
    // Each row plays two blocks on its thread before it counts: the change reaches the plug-in
    // with a block, and the hosting layer does more in an instance's first calls on a thread.
    const auto countWith = [&] (int position)
    {
        Counts counts;
        std::thread audio ([&]
                           {
                               fault->setValueNotifyingHost ((float) position / 8.0f);
                               for (int b = 0; b < 2; ++b)
                                   chain.process (block, midi, nullptr);
                               const test::AudioThreadProbe probe;
                               for (int b = 0; b < blocks; ++b)
                                   chain.process (block, midi, nullptr);
                               counts = { probe.allocations(), probe.blockingLocks(), probe.waits() };
                           });
        audio.join();
        return counts;
    };

    // What the hosting layer itself does in every block is counted too: the rows are read
    // against the fixture doing nothing.
    const auto quiet = countWith (0);
    enum Counter { allocation, lock, wait };
    struct Case
    {
        const char* fault;
        int position;
        Counter counter;
    };
    const Case cases[] = {
        { "operator new", 1, allocation }, { "malloc", 2, allocation }, { "calloc", 3, allocation },
        { "realloc", 4, allocation },      { "mutex lock", 5, lock },   { "spin lock", 6, wait },
        { "yield", 7, wait },              { "sleep", 8, wait },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.fault);
        const auto counts = countWith (row.position);
        EXPECT_GE (counts.allocations - quiet.allocations, row.counter == allocation ? blocks : 0);
        EXPECT_GE (counts.locks - quiet.locks, row.counter == lock ? blocks : 0);
        EXPECT_GE (counts.waits - quiet.waits, row.counter == wait ? blocks : 0);
        if (row.counter != allocation)
        {
            EXPECT_EQ (counts.allocations, quiet.allocations);
        }
        if (row.counter != lock)
        {
            EXPECT_EQ (counts.locks, quiet.locks);
        }
        if (row.counter != wait)
        {
            EXPECT_EQ (counts.waits, quiet.waits);
        }
    }
}

TEST (RackChainRealtime, TheChainsOwnAudioPathNeitherAllocatesNorWaitsOnALock)
{
    if (! test::AudioThreadProbe::available())
        GTEST_SKIP() << "allocation counting is unavailable under a sanitizer";

    // Every slot here passes audio without calling its plug-in, so whatever is counted is the chain's.
    RackChain chain (test::formatManager());
    chain.prepare (48000.0, 256, 2);
    test::appendHosted (chain, fixtures::kFxLatency);
    test::appendHosted (chain, fixtures::kFxLatency);
    test::appendHosted (chain, fixtures::kFxThrowPrepare); // dry
    chain.insertSlot (chain.makePlaceholder ({}, {}, "missing", false), 0);
    chain.setBypass (0, true);
    chain.setBypass (1, true);
    ASSERT_EQ (chain.latencySamples(), 200);

    const auto midi = crowdedMidi();
    std::atomic<bool> firstPartDone { false }, locked { false }, missesDone { false }, unlocked { false };
    Counts counts;
    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> block (2, hostBlock);
                           juce::MidiBuffer events;
                           events.ensureSize ((size_t) midi.data.size() + 64);
                           const auto play = [&] (int first, int count)
                           {
                               for (int b = first; b < first + count; ++b)
                               {
                                   test::fillStream (block, b * hostBlock);
                                   events.clear();
                                   for (const auto meta : midi)
                                       events.addEvent (meta.data, meta.numBytes, meta.samplePosition);
                                   if (b == 4)
                                       chain.setOutputGainDb (-3.0f), chain.setOutputPan (0.5f);
                                   if (b == 8)
                                       chain.setRackBypassed (true);
                                   if (b == 20)
                                       chain.setRackBypassed (false);
                                   if (b % 7 == 6)
                                       chain.processBypassed (block);
                                   else
                                       chain.process (block, events, nullptr);
                               }
                           };
                           // Counted from the first block, which adopts the rings the message thread
                           // handed over; the test's own waits between the parts are not counted.
                           const auto counted = [&] (int first, int count)
                           {
                               const test::AudioThreadProbe probe;
                               play (first, count);
                               counts.allocations += probe.allocations();
                               counts.locks += probe.blockingLocks();
                               counts.waits += probe.waits();
                           };
                           counts = { 0, 0, 0 };
                           counted (0, 14);
                           firstPartDone = true;
                           waitFor (locked);
                           counted (14, 4);
                           missesDone = true;
                           waitFor (unlocked);
                           counted (18, 12);
                       });
    waitFor (firstPartDone);
    chain.withListLocked ([&]
                          {
                              locked = true;
                              waitFor (missesDone);
                          });
    unlocked = true;
    audio.join();

    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.locks, 0);
    EXPECT_EQ (counts.waits, 0);
    EXPECT_GE (chain.lockMissCount(), 4u);
}

TEST (RackChainRealtime, AroundHostedPlugInsTheChainAddsNoAllocationOrLockOfItsOwn)
{
    if (! test::AudioThreadProbe::available())
        GTEST_SKIP() << "allocation counting is unavailable under a sanitizer";

    RackChain chain (test::formatManager());
    chain.prepare (48000.0, 256, 2);
    test::appendHosted (chain, fixtures::kFxGain);    // processed in place
    test::appendHosted (chain, fixtures::kFxLatency); // with a latency ring and the dry path
    test::appendHosted (chain, fixtures::kFxMono);    // through the staging buffer

    // JUCE's VST3 layers (the host's and the fixtures' own) take uncontended locks and allocate
    // small mappings inside every call; those are counted by calling each instance directly,
    // shaped as the chain calls it, and the chain must add nothing to them. An instance's first
    // calls on a thread allocate a varying amount more in those layers, whoever makes them, so
    // this comparison is made once the instances have played on the thread; the chain's own
    // first block is counted by the test above, whose slots never call a plug-in.
    Counts direct, viaChain;
    const int pieces = 4; // 1000 samples in pieces of 256
    std::thread audio ([&]
                       {
                           juce::MidiBuffer events;
                           juce::AudioBuffer<float> block (2, hostBlock);
                           for (int b = 0; b < 3; ++b)
                               chain.process (block, events, nullptr);
                           {
                               juce::AudioBuffer<float> stereo (2, 256), mono (1, 256);
                               test::fillStream (stereo, 0);
                               test::fillStream (mono, 0);
                               auto* gain = chain.processorAt (0);
                               auto* latent = chain.processorAt (1);
                               auto* monoOnly = chain.processorAt (2);
                               const test::AudioThreadProbe probe;
                               for (int p = 0; p < pieces; ++p)
                               {
                                   gain->processBlock (stereo, events);
                                   latent->processBlock (stereo, events);
                                   monoOnly->processBlock (mono, events);
                               }
                               direct = { probe.allocations(), probe.blockingLocks(), probe.waits() };
                           }
                           test::fillStream (block, 0);
                           const test::AudioThreadProbe probe;
                           chain.process (block, events, nullptr);
                           viaChain = { probe.allocations(), probe.blockingLocks(), probe.waits() };
                       });
    audio.join();
    EXPECT_EQ (viaChain.allocations, direct.allocations);
    EXPECT_EQ (viaChain.locks, direct.locks);
    EXPECT_EQ (viaChain.waits, direct.waits);
    EXPECT_EQ (chain.lockMissCount(), 0u);
}
} // namespace morlex
