#pragma once

#include "rack/ProcessorScene.h"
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

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        const auto at = samples.load();
        info.setIsPlaying (true);
        info.setBpm (120.0);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setTimeInSamples (at);
        info.setTimeInSeconds ((double) at / 48000.0);
        const auto ppq = (double) at / 48000.0 * 2.0;
        info.setPpqPosition (ppq);
        info.setPpqPositionOfLastBarStart (std::floor (ppq / 4.0) * 4.0);
        return info;
    }
};

/**
    A rack hosted as a DAW hosts it: prepared at 48 kHz, with a playing transport, and an audio
    thread of its own that plays the given signal into it block after block, as fast as it can,
    until the scene ends. The test thread is the message thread and calls the rack's tools.
*/
struct PlayingRack
{
    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 512;
    using Signal = std::function<float (juce::int64 sample, int channel)>;

    ProcessorScene scene;
    std::unique_ptr<RackProcessor> rack = scene.make();
    PlayingHead head;
    std::atomic<bool> stop { false };
    std::atomic<bool> paused { false };
    std::atomic<bool> holding { false }; // the audio thread saw the pause
    std::atomic<juce::int64> played { 0 };
    Signal signal;
    std::thread audio;

    explicit PlayingRack (Signal playing) : signal (std::move (playing))
    {
        rack->setPlayHead (&head);
        rack->prepareToPlay (sampleRate, blockSize);
        drainMessages();
    }

    ~PlayingRack()
    {
        stopPlaying();
        rack->releaseResources();
    }

    void startPlaying()
    {
        audio = std::thread ([this]
        {
            juce::AudioBuffer<float> block (2, blockSize);
            juce::MidiBuffer midi;
            while (! stop.load())
            {
                if (paused.load())
                {
                    holding.store (true);
                    std::this_thread::yield();
                    continue;
                }
                holding.store (false);
                const auto start = head.samples.load();
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < blockSize; ++i)
                        block.setSample (c, i, signal (start + i, c));
                rack->processBlock (block, midi);
                head.samples.store (start + blockSize);
                played.store (start + blockSize);
            }
        });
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
        const auto target = played.load() + (juce::int64) (seconds * sampleRate);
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
        auto answer = std::make_shared<juce::var>();
        rack->handleChatToolCall (tool, juce::JSON::parse (argsJson), [answer] (const juce::var& a) { *answer = a; }, {});
        pumpUntil ([&] { return ! answer->isVoid(); }, 60000);
        return *answer;
    }

    static float sine (juce::int64 sample, double hz, float amplitude)
    {
        return amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * hz * (double) sample / sampleRate);
    }
};
} // namespace morlex::test
