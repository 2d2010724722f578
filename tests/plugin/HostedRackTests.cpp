/*
 * Runs the built plug-in through the framework's VST3 hosting and checks what a host would notice:
 * the audio that comes back, the channel layouts it accepts, and how instances behave as others
 * come and go. HostedHalvardin sets the environment and loads a rack, savedRack and restore fill
 * it, and fillSine supplies the input. A rack gets its layout or state first, is then prepared,
 * and only after that receives blocks.
 */
#include "HostedHalvardin.h"
#include "HostedRackState.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morlex
{
namespace
{
// `start` is the position in the stream, so passing block * 512 lets the sine run on across blocks
// without a jump. The peak of 0.5 stays just below full scale after a gain of 6 dB (about 0.998).
void fillSine (juce::AudioBuffer<float>& buffer, int channel, int start, float frequency)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample (channel, i, 0.5f * std::sin (6.2831853f * frequency * (float) (start + i) / 48000.0f));
}
} // namespace

TEST (HostedRack, AnEmptyRackPassesTheHostsAudioThroughUnchanged)
{
    test::HostedHalvardin host;
    auto rack = host.load();
    ASSERT_NE (rack, nullptr);
    rack->prepareToPlay (48000.0, 512);
    EXPECT_EQ (rack->getLatencySamples(), 0);

    juce::MidiBuffer midi;
    for (int block = 0; block < 8; ++block)
    {
        // processBlock works in place, so the expected audio is copied beforehand. The channels
        // carry different frequencies, which makes a swap or a mix of them show up.
        juce::AudioBuffer<float> buffer (2, 512), expected (2, 512);
        fillSine (buffer, 0, block * 512, 440.0f);
        fillSine (buffer, 1, block * 512, 660.0f);
        expected.makeCopyOf (buffer);
        rack->processBlock (buffer, midi);
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < 512; ++i)
                ASSERT_FLOAT_EQ (buffer.getSample (channel, i), expected.getSample (channel, i))
                    << "block " << block << ", channel " << channel << ", sample " << i;
    }
    rack->releaseResources();
}

TEST (HostedRack, AMonoInputIsCopiedToBothOutputChannels)
{
    test::HostedHalvardin host;
    auto rack = host.load();
    ASSERT_NE (rack, nullptr);
    // The layout has to be set before prepareToPlay, which prepares the plug-in for the buses it
    // has at that moment.
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    ASSERT_TRUE (rack->setBusesLayout (layout));

    // A host cannot choose a layout the plug-in refuses.
    juce::AudioProcessor::BusesLayout narrowing;
    narrowing.inputBuses.add (juce::AudioChannelSet::stereo());
    narrowing.outputBuses.add (juce::AudioChannelSet::mono());
    EXPECT_FALSE (rack->checkBusesLayoutSupported (narrowing));

    rack->prepareToPlay (48000.0, 256);
    juce::MidiBuffer midi;
    for (int block = 0; block < 4; ++block)
    {
        // One buffer serves input and output, so it needs the larger channel count: channel 0
        // brings the mono input, and channel 1 exists for the output only.
        juce::AudioBuffer<float> buffer (2, 256);
        fillSine (buffer, 0, block * 256, 440.0f);
        juce::AudioBuffer<float> input;
        input.makeCopyOf (buffer);
        buffer.applyGain (1, 0, 256, -3.0f); // whatever the host left in the output-only channel
        rack->processBlock (buffer, midi);
        for (int i = 0; i < 256; ++i)
        {
            ASSERT_FLOAT_EQ (buffer.getSample (0, i), input.getSample (0, i)) << "sample " << i;
            ASSERT_FLOAT_EQ (buffer.getSample (1, i), input.getSample (0, i)) << "sample " << i;
        }
    }
    rack->releaseResources();
}

TEST (HostedRackLifetime, TwoInstancesShareOneProcessLogKeepTheirOwnRacksAndGoInEitherOrder)
{
    const auto gainRack = test::savedRack ({ { fixtures::kFxGain, "Gain", test::fixtureGain (6.0f) } });
    ASSERT_GT (gainRack.getSize(), 0u);
    test::HostedHalvardin host;
    for (const bool firstGoesFirst : { true, false })
    {
        SCOPED_TRACE (firstGoesFirst ? "first destroyed first" : "second destroyed first");
        auto first = host.load();
        auto second = host.load();
        ASSERT_NE (first, nullptr);
        ASSERT_NE (second, nullptr);
        // Only the first instance gets the gain. The second stays empty, so its unchanged level
        // shows that the two racks do not share their slots.
        test::restore (*first, gainRack);
        first->prepareToPlay (48000.0, 128);
        second->prepareToPlay (48000.0, 128);

        juce::MidiBuffer midi;
        juce::AudioBuffer<float> a (2, 128), b (2, 128);
        // A quarter cycle of 100 Hz is 120 samples, so a single block of 128 already contains the
        // peak of 0.5 that getMagnitude compares.
        fillSine (a, 0, 0, 100.0f);
        fillSine (a, 1, 0, 100.0f);
        b.makeCopyOf (a);
        const auto level = a.getMagnitude (0, 128);
        first->processBlock (a, midi);
        second->processBlock (b, midi);
        EXPECT_NEAR (a.getMagnitude (0, 128), level * juce::Decibels::decibelsToGain (6.0f), 1.0e-3f);
        EXPECT_NEAR (b.getMagnitude (0, 128), level, 1.0e-6f);

        test::pumpMessages (300); // a few timer ticks of both
        (firstGoesFirst ? first : second).reset();
        test::pumpMessages (300);
        // The survivor must still process after the other has gone. The reference leaves ownership
        // where it is, and the resets below do nothing to the pointer that is already empty, so
        // they serve both orders.
        if (auto& left = firstGoesFirst ? second : first; left != nullptr)
        {
            left->processBlock (b, midi);
            left->releaseResources();
        }
        first.reset();
        second.reset();
    }
    // This test alone has loaded four instances by now, two in each round, and the shared log must
    // still contain a single such line.
    EXPECT_EQ (test::HostedHalvardin::firstLinesInLog(), 1);
}

// The host hosts the same third-party plug-in as the rack, from the same loaded module. When
// the process's last rack goes, the module must still serve the host's next instance.
TEST (HostedRackLifetime, TheHostCanStillMakeAPluginThatTheLastRackHostedAndLetGo)
{
    const auto zam = test::systemPlugin ("ZamCompX2.vst3");
    if (zam.isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";
    // Made before the rack and kept until the end, so the host holds an instance of its own while
    // the rack loads and drops the same plug-in.
    auto hostsOwn = test::createPlugin (zam, 48000.0, 512);
    ASSERT_NE (hostsOwn, nullptr);
    hostsOwn->prepareToPlay (48000.0, 512);

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer (2, 512);
    fillSine (buffer, 0, 0, 100.0f);
    fillSine (buffer, 1, 0, 100.0f);
    {
        // Declared before the rack and therefore destroyed after it, which keeps the environment
        // settings in place for the rack's whole life.
        test::HostedHalvardin host;
        auto rack = host.load();
        ASSERT_NE (rack, nullptr);
        test::restore (*rack, test::savedRack ({ { zam, {}, 0.0f } }));
        rack->prepareToPlay (48000.0, 512);
        rack->processBlock (buffer, midi);
        rack->releaseResources();
    }
    test::pumpMessages (50);

    // Both uses matter: the instance that was there before the rack must go on working, and a new
    // one must still be created from the same bundle.
    hostsOwn->processBlock (buffer, midi);
    auto another = test::createPlugin (zam, 48000.0, 512);
    ASSERT_NE (another, nullptr);
    another->prepareToPlay (48000.0, 512);
    another->processBlock (buffer, midi);
    EXPECT_FALSE (std::isnan (buffer.getSample (0, 100)));
    another->releaseResources();
    hostsOwn->releaseResources();
}
} // namespace morlex
