#pragma once

#include "plugin/ProcessorScene.h"
#include "support/HostedPlugins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

namespace morlex::test
{
/** The host's transport: playing from sample 0, at 120 BPM in 4/4, moved on by the audio thread. */
struct PlayingHead final : juce::AudioPlayHead
{
    std::atomic<juce::int64> samples { 0 };
    double rate = 48000.0;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        const auto at = samples.load();
        info.setIsPlaying (true);
        info.setBpm (120.0);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setTimeInSamples (at);
        info.setTimeInSeconds ((double) at / rate);
        const auto ppq = (double) at / rate * 2.0;
        info.setPpqPosition (ppq);
        info.setPpqPositionOfLastBarStart (std::floor (ppq / 4.0) * 4.0);
        return info;
    }
};

/**
    A rack hosted as a DAW hosts it: prepared at 48 kHz (or the rate given), with a playing transport, and an audio
    thread of its own that plays the given signal into it block after block, as fast as it can,
    until the scene ends. The test thread is the message thread and calls the rack's tools.
*/
struct PlayingRack
{
    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 512;
    using Signal = std::function<float (juce::int64 sample, int channel)>;

    ProcessorScene scene;
    std::unique_ptr<RackProcessor> rack;
    PlayingHead head;
    std::atomic<bool> stop { false };
    std::atomic<bool> paused { false };
    std::atomic<bool> holding { false }; // the audio thread saw the pause
    std::atomic<juce::int64> played { 0 };
    Signal signal;
    std::thread audio;
    juce::AudioBuffer<float> block { 2, blockSize }; // the audio thread's
    juce::MidiBuffer midi;

    explicit PlayingRack (Signal playing, Clock clock = Clock::system(), double rate = sampleRate)
        : rack (scene.make (std::move (clock))), signal (std::move (playing))
    {
        head.rate = rate;
        rack->setPlayHead (&head);
        rack->prepareToPlay (rate, blockSize);
        drainMessages();
    }

    ~PlayingRack()
    {
        stopPlaying();
        if (rack != nullptr)
            rack->releaseResources();
    }

    /** Plays exactly the given seconds (in whole blocks) on an audio thread, and waits for it. */
    void play (double seconds)
    {
        const auto blocks = (int) std::ceil (seconds * head.rate / blockSize);
        std::thread once ([this, blocks]
        {
            for (int b = 0; b < blocks; ++b)
                playBlock();
        });
        once.join();
    }

    void startPlaying()
    {
        audio = std::thread ([this]
        {
            while (! stop.load())
            {
                if (paused.load())
                {
                    holding.store (true);
                    std::this_thread::yield();
                    continue;
                }
                holding.store (false);
                playBlock();
            }
        });
    }

    /** One block of the signal through the rack, on the calling (audio) thread. */
    void playBlock()
    {
        const auto start = head.samples.load();
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                block.setSample (c, i, signal (start + i, c));
        rack->processBlock (block, midi);
        head.samples.store (start + blockSize);
        played.store (start + blockSize);
    }

    /** Hosts the bundle in the rack's catalogue and loads it into the next slot through the tools. */
    bool load (const juce::String& bundle)
    {
        const auto description = describePlugin (bundle);
        if (! description)
            return false;
        rack->getCatalogue().getKnownList().addType (*description);
        const auto slot = (int) rack->getChain().slotInfos().size();
        const auto answer = call ("load_plugin", "{\"slot\": " + juce::String (slot) + ", \"plugin_id\": "
                                                     + juce::JSON::toString (description->fileOrIdentifier) + "}");
        EXPECT_TRUE ((bool) answer["ok"]) << juce::JSON::toString (answer, true);
        return (bool) answer["ok"];
    }

    /** The state the slot's plug-in hands the host. */
    juce::MemoryBlock stateOf (int slot)
    {
        juce::MemoryBlock state;
        if (auto* instance = rack->getChain().processorAt (slot))
            instance->getStateInformation (state);
        return state;
    }

    void stopPlaying()
    {
        stop.store (true);
        if (audio.joinable())
            audio.join();
    }

    /** Plays until the rack has heard at least the given seconds more; true when it did. */
    bool playFor (double seconds)
    {
        const auto target = played.load() + (juce::int64) (seconds * head.rate);
        return pumpUntil ([&] { return played.load() >= target; }, 60000);
    }

    /** Holds the transport still; the rack keeps what it heard. */
    bool pause()
    {
        paused.store (true);
        return ! audio.joinable() || pumpUntil ([&] { return holding.load(); }, 10000);
    }

    void resume() { paused.store (false); }

    ToolDispatcher& tools() { return rack->getTools(); }

    /** A tool call as the chat makes it (which keeps the rack's meters awake), answered now or
        after the queue rendered it; void when no answer came within a minute. */
    juce::var call (const juce::String& tool, const juce::String& argsJson = "{}")
    {
        return callWith (tool, juce::JSON::parse (argsJson));
    }

    juce::var callWith (const juce::String& tool, const juce::var& args)
    {
        auto answer = std::make_shared<juce::var>();
        rack->handleChatToolCall (tool, args, [answer] (const juce::var& a) { *answer = a; }, {});
        pumpUntil ([&] { return ! answer->isVoid(); }, 60000);
        return *answer;
    }

    /** Deterministic noise in -amplitude..amplitude, different in each channel. */
    static float noise (juce::int64 sample, int channel, float amplitude)
    {
        auto x = (juce::uint32) (sample * 2654435761u + (juce::uint32) channel * 40503u + 12345u);
        x ^= x >> 13;
        x *= 0x5bd1e995u;
        x ^= x >> 15;
        return amplitude * ((float) (x & 0xffff) / 32768.0f - 1.0f);
    }

    static float sine (juce::int64 sample, double hz, float amplitude)
    {
        return amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * hz * (double) sample / sampleRate);
    }
};
} // namespace morlex::test
