#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "HostedHalvardin.h"
#include "HostedRackState.h"
#include "support/ThrowingFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace morlex
{
namespace
{
/** Whether the first slot is bypassed in the project state the host gets now. */
bool firstSlotBypassed (juce::AudioPluginInstance& rack)
{
    juce::MemoryBlock state;
    rack.getStateInformation (state);
    return (bool) juce::JSON::parse (test::documentIn (state))["slots"][0]["bypassed"];
}
} // namespace

TEST (ThrowingPluginConcurrency, AHostedRackWhosePlugInThrowsOnTheAudioThreadPlaysOnAndBypassesIt)
{
    const auto saved = test::savedRack ({ { fixtures::kFxThrow, "Throw in", (float) test::ThrowIn::process / 5.0f },
                                          { fixtures::kFxGain, "Gain", test::fixtureGain (6.0f) } });
    ASSERT_FALSE (saved.isEmpty());

    const test::HostedHalvardin host;
    auto rack = host.load (48000.0, 256);
    ASSERT_NE (rack, nullptr);
    test::restore (*rack, saved);
    rack->prepareToPlay (48000.0, 256);
    test::pumpMessages (100);

    // The host's audio thread plays on while the rack's timer runs on this thread.
    const float wet = 0.5f * juce::Decibels::decibelsToGain (6.0f);
    std::atomic<bool> stop { false };
    std::atomic<int> escaped { 0 }, silent { 0 };
    std::atomic<float> last { 0.0f };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, 256);
        juce::MidiBuffer midi;
        while (! stop.load())
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.5f, 256);
            try
            {
                rack->processBlock (block, midi);
            }
            catch (...)
            {
                escaped.fetch_add (1);
            }
            silent.fetch_add (block.getMagnitude (0, 256) == 0.0f ? 1 : 0);
            last.store (block.getSample (0, 128));
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    const auto bypassed = test::pumpUntil ([&] { return firstSlotBypassed (*rack); }, 10000);
    test::pumpMessages (50);
    stop.store (true);
    audio.join();

    EXPECT_TRUE (bypassed) << "the third incident within 10 s bypasses the slot";
    EXPECT_EQ (escaped.load(), 0) << "nothing the plug-in threw reached the host";
    // Three incidents within 10 s of the rack's wall clock bypass the slot; on a busy machine they
    // may take longer and be more, so the exact count is the in-process test's, with its own clock.
    EXPECT_GE (silent.load(), 3) << "each piece it threw in was silenced";
    EXPECT_NEAR (last.load(), wet, 1.0e-5f) << "the rest of the rack plays on";
    rack->releaseResources();
}
} // namespace morlex
