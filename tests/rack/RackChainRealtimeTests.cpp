/*
 * Counts allocations and blocking locks while a separate thread plays audio through a RackChain.
 * The first test expects none at all, even during blocks played while the main thread holds the
 * slots lock. The second runs hosted plug-ins and compares the chain's counts with those of the
 * same plug-in calls made directly. Buffers are made and warm-up blocks played before a probe
 * starts, so that setup is not counted, and the results are read only after the thread has been
 * joined.
 */
#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "support/AudioThreadProbe.h"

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
    // The modulo puts four note-ons on each sample of the block, so a full piece of 256 samples is
    // offered 1024 of them.
    for (int i = 0; i < 4000; ++i)
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), i % hostBlock);
    return midi;
}

// Spins instead of blocking: the audio thread calls this while a probe is counting, and a mutex or
// condition variable here would add locks that are not the chain's.
void waitFor (const std::atomic<bool>& flag)
{
    while (! flag.load())
        std::this_thread::yield();
}

struct Counts
{
    // Starting at -1 makes counts that were never stored fail a comparison with zero.
    int allocations = -1, locks = -1;
};
} // namespace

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
                           // Room for the whole crowd is reserved before the probe starts. clear
                           // keeps that storage, so refilling the buffer for each block does not
                           // allocate under the probe.
                           events.ensureSize ((size_t) midi.data.size() + 64);
                           const auto play = [&] (int first, int count)
                           {
                               for (int b = first; b < first + count; ++b)
                               {
                                   test::fillStream (block, b * hostBlock);
                                   events.clear();
                                   for (const auto meta : midi)
                                       events.addEvent (meta.data, meta.numBytes, meta.samplePosition);
                                   // The changes at blocks 4, 8 and 20 fall inside the counted
                                   // run, so the work of reacting to a new gain, pan or rack
                                   // bypass is counted along with steady playback.
                                   if (b == 4)
                                       chain.outputGainDb = -3.0f, chain.outputPan = 0.5f;
                                   if (b == 8)
                                       chain.rackBypassed = true;
                                   if (b == 20)
                                       chain.rackBypassed = false;
                                   // Blocks 6, 13, 20 and 27 take the bypassed path. None of them
                                   // lies in 14 to 17, the blocks played against the held lock.
                                   if (b % 7 == 6)
                                       chain.processBypassed (block);
                                   else
                                       chain.process (block, events, nullptr);
                               }
                           };
                           play (0, 2); // the first blocks adopt the rings the message thread handed over
                           // The probe lives through all three parts, so one pair of counts covers
                           // the blocks before, during and after the held lock.
                           const test::AudioThreadProbe probe;
                           play (2, 12);
                           firstPartDone = true;
                           waitFor (locked);
                           play (14, 4);
                           missesDone = true;
                           waitFor (unlocked);
                           play (18, 12);
                           counts = { probe.allocations(), probe.blockingLocks() };
                       });
    waitFor (firstPartDone);
    {
        // Plays the part of an edit in progress. locked is set only once the lock is held, and the
        // scope ends only after missesDone, so blocks 14 to 17 cannot get the lock whatever the
        // thread timing.
        const juce::SpinLock::ScopedLockType edit (RackChainTestAccess::slotsLock (chain));
        locked = true;
        waitFor (missesDone);
    }
    // Set after the guard has gone out of scope, so blocks 18 to 29 are not played against this
    // lock.
    unlocked = true;
    // Joining also makes counts, a plain struct written by the audio thread, readable here without
    // a data race.
    audio.join();

    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.locks, 0);
    // Blocks 14 to 17 all go through process while the lock is held, which gives at least four
    // misses. The bound is a minimum, so it also holds if a block is counted more than once, for
    // example once per piece.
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
    // shaped as the chain calls it, and the chain must add nothing to them.
    Counts direct, viaChain;
    const int pieces = 4; // 1000 samples in pieces of 256
    std::thread audio ([&]
                       {
                           juce::MidiBuffer events;
                           juce::AudioBuffer<float> block (2, hostBlock);
                           // Three blocks let first-time work in the chain and the plug-ins happen
                           // before either probe exists.
                           for (int b = 0; b < 3; ++b)
                               chain.process (block, events, nullptr); // warm-up
                           {
                               juce::AudioBuffer<float> stereo (2, 256), mono (1, 256);
                               test::fillStream (stereo, 0);
                               test::fillStream (mono, 0);
                               // The processors are looked up before the probe starts, so the
                               // lookup is not charged to the plug-ins. The main thread only waits
                               // in join meanwhile, so no edit can remove them.
                               auto* gain = chain.processorAt (0);
                               auto* latent = chain.processorAt (1);
                               auto* monoOnly = chain.processorAt (2);
                               const test::AudioThreadProbe probe;
                               // One call per plug-in and piece matches the chain's number of
                               // calls. The chain's last piece is shorter, 1000 - 768 = 232
                               // samples, so the comparison rests on calls and not on samples.
                               for (int p = 0; p < pieces; ++p)
                               {
                                   gain->processBlock (stereo, events);
                                   latent->processBlock (stereo, events);
                                   monoOnly->processBlock (mono, events);
                               }
                               direct = { probe.allocations(), probe.blockingLocks() };
                           }
                           test::fillStream (block, 0);
                           // The first probe has gone out of scope by now, so the two runs are
                           // counted apart.
                           const test::AudioThreadProbe probe;
                           chain.process (block, events, nullptr);
                           viaChain = { probe.allocations(), probe.blockingLocks() };
                       });
    audio.join();
    EXPECT_EQ (viaChain.allocations, direct.allocations);
    EXPECT_EQ (viaChain.locks, direct.locks);
    EXPECT_EQ (chain.lockMissCount(), 0u);
}
} // namespace morlex
