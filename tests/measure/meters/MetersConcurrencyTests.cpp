/*
 * Runs an audio thread that pushes blocks without pause while the test's own thread reconfigures,
 * resets, switches and reads the same Meters. Once the audio thread has been joined, a tone of
 * known loudness shows that the meters still measure correctly.
 */
#include "measure/meters/Meters.h"
#include "MeterSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace morlex
{
namespace
{
TEST (MetersConcurrencyTest, AudioThreadFeedsBothSidesWhileTheMessageThreadConfiguresResetsAndSwitches)
{
    Meters meters;
    meters.prepare (48000.0, 2, 3, true);
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };

    std::thread audio ([&] {
        auto block = test::pinkNoise (2, 512.0 / 48000.0, 48000.0, 0.8);
        juce::AudioBuffer<float> mono (1, 256);
        mono.clear();
        for (int i = 0; ! stop.load(); ++i)
        {
            // Every seventh block is mono and half as long, so channel count and block size also
            // change between calls.
            if (i % 7 == 0)
            {
                meters.pushInput (mono);
                meters.pushOutput (mono);
            }
            else
            {
                meters.pushInput (block);
                meters.pushOutput (block);
            }
            ++blocks;
        }
    });

    std::vector<float> mono;
    for (int round = 0; round < 40; ++round)
    {
        switch (round % 8)
        {
            case 0: meters.prepare (round % 16 == 0 ? 44100.0 : 48000.0, 2, 3, true); break;
            case 1: meters.reset(); break;
            case 2: meters.setActive (false); break;
            case 3: meters.setActive (true); break;
            case 4: meters.prepare (48000.0, 1, 2, false); break;
            // Configures while switched off; the next round switches on and has to start with
            // these settings.
            case 5: meters.setActive (false); meters.prepare (48000.0, 2, 3, true); break;
            case 6: meters.setActive (true); break;
            default: meters.copyRecentMono (mono, 2); break;
        }
        meters.setLatencySamples (round * 10);
        const auto report = meters.report();
        ASSERT_TRUE (report.hasProperty ("change"));
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    // Joined before the feed below, so that pushes never come from two threads at once.
    stop = true;
    audio.join();
    EXPECT_GT (blocks.load(), 0);

    // Measured afresh, a quarter second at a time, each handed over before the next, so that
    // neither a busy worker nor what the rounds above left queued decides the reading.
    meters.setActive (true);
    meters.reset();
    meters.drainBoth();
    for (int quarter = 0; quarter < 4; ++quarter)
    {
        // Round 37 configured 48000 Hz stereo last, which this tone matches. A quarter second
        // holds 250 whole cycles, so the pieces join smoothly. At 12000 samples feed does not
        // reach its own drain, hence the one after it.
        test::feed (meters, test::sine (2, 0.25, 48000.0, 1000.0, 0.5));
        meters.drainBoth();
    }
    EXPECT_NEAR ((double) meters.report()["input"]["lufs_m"], test::amplitudeDb (0.5), 0.2) << "still measuring";
}
} // namespace
} // namespace morlex
