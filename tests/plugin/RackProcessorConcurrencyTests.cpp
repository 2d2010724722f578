/*
 * Runs one rack from three threads at once. One thread processes audio without a pause, a second
 * acts as the host, and the test's own thread changes the trim and mute, reads the meters and
 * pumps messages so that timers fire. The end state is checked after both threads have been
 * joined: some signal was metered, and the last reported track is the one kept.
 */
#include "ProcessorScene.h"
#include "support/HostedPlugins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace morlex
{
TEST (RackProcessorConcurrency, TheAudioAndHostThreadsRunBesideTheTimerAndThePage)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    rack->prepareToPlay (48000.0, 128);
    std::atomic<bool> stop { false };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, 128);
        juce::MidiBuffer midi;
        for (int i = 0; ! stop.load(); ++i)
        {
            // The level steps from 0 to 0.49 and starts again every 50 blocks, so the meters see
            // both silence and signal.
            for (int channel = 0; channel < 2; ++channel)
                juce::FloatVectorOperations::fill (block.getWritePointer (channel), 0.01f * (float) (i % 50), 128);
            if (i % 7 == 0)
                rack->processBlockBypassed (block, midi);
            else
                rack->processBlock (block, midi);
        }
    });

    // The host reports the track, resets, saves and restores from a thread of its own.
    std::thread host ([&]
    {
        for (int i = 0; i < 200; ++i)
        {
            // Ten of the 200 rounds save the state and restore it at once, while audio is running.
            if (i % 20 == 0)
            {
                juce::MemoryBlock state;
                rack->getStateInformation (state);
                rack->setStateInformation (state.getData(), (int) state.getSize());
            }
            juce::AudioProcessor::TrackProperties properties;
            properties.name = "Track " + juce::String (i);
            // The round number goes into the low bytes of the colour. The last round, 199, is
            // 0xc7, hence "#0000c7" in the final check.
            properties.colour = juce::Colour (0xff000000u | (juce::uint32) i);
            rack->updateTrackProperties (properties);
            rack->reset();
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    const auto& hooks = rack->getBridge().hooks();
    const auto until = juce::Time::getMillisecondCounter() + 1200;
    // Starts at the value the meters give for silence, so the final check passes only if a block
    // with signal was metered.
    float loudest = -120.0f;
    for (int i = 0; juce::Time::getMillisecondCounter() < until; ++i)
    {
        rack->getOutputTrim().set ((float) (i % 3), false, rack->getTools().getRevision());
        rack->getMute().set (i % 4 == 0, juce::Time::getMillisecondCounter());
        loudest = juce::jmax (loudest, hooks.outputPeakDb());
        // The results are dropped: these calls are here to read beside the other threads.
        hooks.inputPeakDb();
        hooks.identity();
        test::pumpMessages (20); // timer ticks read the identity and drop trims
    }

    // The host thread ends first, so audio runs beside all of its work. Both threads use locals by
    // reference and must be joined before those go.
    host.join();
    stop.store (true);
    audio.join();
    test::pumpMessages (300);

    EXPECT_GT (loudest, -120.0f);
    EXPECT_EQ (juce::JSON::toString (rack->identityJson(), true), R"({"name": "Track 199", "colour": "#0000c7"})");
    rack->releaseResources();
}
} // namespace morlex
