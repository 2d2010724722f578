#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

namespace morlex::test
{
/** One format manager per test process, with the VST3 format, as a host has. */
juce::AudioPluginFormatManager& formatManager();

/** The first plug-in description found in a VST3 bundle, as a host's scan finds it. */
std::optional<juce::PluginDescription> describePlugin (const juce::String& bundlePath);

/** Creates an instance through JUCE's VST3 hosting layer; null with the reason in error. */
std::unique_ptr<juce::AudioPluginInstance> createPlugin (const juce::String& bundlePath,
                                                         double sampleRate = 48000.0,
                                                         int blockSize = 512,
                                                         juce::String* error = nullptr);

/** Runs the message loop of this (the message) thread for about ms milliseconds. */
void pumpMessages (int ms);

/** Runs the message loop until every message posted before the call has been handled (it
    posts a marker behind them and waits for it, at most timeoutMs); true when it ran. */
bool drainMessages (int timeoutMs = 10000);

/** Runs the message loop until done() is true or timeoutMs passed; returns done(). */
bool pumpUntil (const std::function<bool()>& done, int timeoutMs);

/** A Debian zam-plugins bundle, or an empty string when it is not installed. */
juce::String systemPlugin (const juce::String& bundleName);
} // namespace morlex::test
