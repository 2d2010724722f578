// Presets are loaded into a slot of a playing rack the way the tools do it: with the slot
// held out of the audio path while the plug-in's state is written.
#include "support/ByteWriter.h"
#include "FixturePaths.h"
#include "catalogue/PresetLoading.h"
#include "catalogue/StateChunks.h"
#include "support/ChainTestSupport.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace morlex
{
namespace
{
constexpr double rate = 48000.0;

/** A VST2 program file that carries the fixture's component state with its gain at db. */
juce::File gainPreset (RackChain& chain, const test::TemporaryFolder& folder, float db)
{
    // Sets the gain on the live instance to obtain a matching state, then puts the earlier state
    // back so that the chain sounds as before. The slot is not held here, so call this only while
    // no other thread is playing the chain.
    auto& instance = *chain.processorAt (0);
    juce::MemoryBlock before;
    instance.getStateInformation (before);
    test::setParameter (instance, "Gain", test::fixtureGain (db));
    const auto state = stateChunks (instance).at (0).data;
    instance.setStateInformation (before.getData(), (int) before.getSize());

    const auto size = (juce::uint32) state.getSize();
    // The gain is part of the file name, so presets of different gains can share one folder. The
    // length 52 covers six four-byte fields and the 28-byte name that come before the state.
    return folder.write (juce::String (db) + " dB.fxp", test::ByteWriter().tag ("CcnK").be32 (52 + size).tag ("FPCh").be32 (1)
                                                             .tag ("Fgan").be32 (1).be32 (1).zeros (28).be32 (size).bytes (state));
}

PresetEntry vendorFile (const juce::File& file)
{
    PresetEntry entry;
    entry.name = file.getFileNameWithoutExtension();
    entry.source = "vendor";
    entry.file = file;
    entry.loadable = true;
    return entry;
}

// Loads into the first slot while it is held. The slot is remembered by its instance id and its
// index is looked up again inside the callback. Returns loadPreset's message; a notice from the
// chain itself fails the test separately.
juce::String loadHeld (RackChain& chain, const PresetEntry& entry)
{
    juce::String message;
    const auto id = chain.instanceIdAt (0);
    const auto notice = chain.withHeldInstance (id, [&] { message = loadPreset (*chain.processorAt (chain.indexOfInstance (id)), entry); });
    EXPECT_EQ (notice, "");
    return message;
}
} // namespace

TEST (PresetSlotConcurrency, APresetLoadsIntoAHeldSlotThatPassesItsInputMeanwhile)
{
    test::TemporaryFolder files;
    RackChain chain (test::formatManager());
    chain.prepare (rate, 256, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    // Sets the baseline: at the fixture's initial gain the output is 0.5, the same level a held
    // slot must pass through.
    ASSERT_NEAR (test::playOnce (chain), 0.5f, 1.0e-5f);

    const auto loud = vendorFile (gainPreset (chain, files, 6.0f));
    float duringLoad = 0.0f;
    // Starts with a text that is not empty, so a callback that never ran cannot be mistaken for a
    // successful load.
    juce::String message ("not run");
    chain.withHeldInstance (chain.instanceIdAt (0), [&]
                            {
                                message = loadPreset (*chain.processorAt (0), loud);
                                // Plays after the load but still inside the hold. The new gain
                                // would give about 0.998, so hearing 0.5 shows that the slot is
                                // bypassed.
                                duringLoad = test::playOnce (chain);
                            });
    EXPECT_EQ (message, "");
    EXPECT_NEAR (duringLoad, 0.5f, 1.0e-5f) << "held, the slot passes its input";
    EXPECT_NEAR (test::playOnce (chain), 0.5f * juce::Decibels::decibelsToGain (6.0f), 1.0e-4f);

    // A preset that does not take leaves the slot playing as before.
    const auto junk = vendorFile (files.write ("Junk.toy", "nothing of this plug-in in these bytes"));
    EXPECT_EQ (loadHeld (chain, junk), "this file holds no settings of this plugin");
    EXPECT_NEAR (test::playOnce (chain), 0.5f * juce::Decibels::decibelsToGain (6.0f), 1.0e-4f);
}

TEST (PresetSlotConcurrency, PresetsLoadWhileTheAudioThreadPlaysAndTheLastOneIsHeard)
{
    test::TemporaryFolder files;
    RackChain chain (test::formatManager());
    chain.prepare (rate, 256, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    // Both files are made before the audio thread starts, because gainPreset changes the instance
    // without holding its slot.
    const PresetEntry presets[] = { vendorFile (gainPreset (chain, files, 6.0f)), vendorFile (gainPreset (chain, files, -6.0f)) };

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    std::atomic<int> unsound { 0 };
    // The thread uses the chain and the counters by reference and must be joined before they go
    // away. Up to the join the test uses only EXPECT, since an ASSERT would return early and
    // destroy a running thread.
    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> block (2, 256);
                           juce::MidiBuffer midi;
                           while (running.load())
                           {
                               // The chain writes its output into the same buffer, so the input
                               // has to be filled in again for each block; otherwise the gain
                               // would build up from block to block.
                               for (int ch = 0; ch < 2; ++ch)
                                   juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.5f, 256);
                               // The loudest valid output is 0.5 at +6 dB, about 0.998, so the
                               // limit of 1.01 leaves a little room for rounding. A gain applied
                               // twice would give about 1.99 and be counted.
                               chain.process (block, midi, nullptr);
                               // Dry, +6 dB or -6 dB: nothing else may come out while presets load.
                               if (! std::isfinite (block.getSample (0, 0)) || std::abs (block.getSample (0, 0)) > 1.01f)
                                   ++unsound;
                               ++blocks;
                           }
                       });

    for (int round = 0; round < 20; ++round)
    {
        // The presets alternate because loading the current settings again would return a message.
        // The last round is 19, and 19 % 2 = 1 picks the -6 dB preset that the final check
        // expects.
        EXPECT_EQ (loadHeld (chain, presets[round % 2]), "") << round;
        test::pumpMessages (2);
    }
    // The loads may finish before the audio thread has played much, so this waits for more than 20
    // blocks. If the wait runs out, the count check below fails.
    test::pumpUntil ([&] { return blocks.load() > 20; }, 5000);
    running = false;
    // After the join this thread alone uses the chain, so playOnce can run it and the counters are
    // final.
    audio.join();

    EXPECT_GT (blocks.load(), 20);
    EXPECT_EQ (unsound.load(), 0);
    EXPECT_NEAR (test::playOnce (chain), 0.5f * juce::Decibels::decibelsToGain (-6.0f), 1.0e-4f);
}
} // namespace morlex
