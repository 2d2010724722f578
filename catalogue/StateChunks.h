#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace morlex
{
/** One named part of a hosted plug-in's state; a hosted VST3 instance has one, "IComponent". */
struct StateChunk final
{
    juce::String name;
    juce::MemoryBlock data;
};

/** Vendor preset files, which are parsed, are never read beyond this size. */
inline constexpr juce::int64 maxPresetFileBytes = 8 * 1024 * 1024;

/**
    Files handed whole to a plug-in (.vstpreset files and saved states) may hold samples,
    so they may be larger; beyond this they are never read.
*/
inline constexpr juce::int64 maxStateFileBytes = 256 * 1024 * 1024;

/** Whether the instance is hosted through the VST3 format. */
bool isVst3Instance (juce::AudioPluginInstance& instance);

/**
    The component state inside the framework's saved state of a hosted VST3 instance,
    or nothing (not VST3, empty or unreadable state). Message thread: it asks the
    plug-in for its whole state.
*/
std::vector<StateChunk> stateChunks (juce::AudioPluginInstance& instance);

/**
    Hands new component bytes to a hosted VST3 instance (the controller's state is
    left as the plug-in derives it). False, with nothing done, for any other instance
    or chunk name. Message thread.
*/
bool setStateChunk (juce::AudioPluginInstance& instance, const juce::String& name, const juce::MemoryBlock& data);

/** The whole file when it is no larger than the limit; else (or unreadable) empty. */
juce::MemoryBlock readPresetBytes (const juce::File& file, juce::int64 limit = maxPresetFileBytes);
} // namespace morlex
