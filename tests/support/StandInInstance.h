#pragma once

#include "fixtures/EmptyCalls.h"

namespace morlex::test
{
/**
    The base of plug-in instances made in the test process: stereo in and out, no MIDI, no
    editor, one unnamed program and an empty state, and every call does nothing. A stand-in
    names itself and overrides only the calls its test watches.
*/
class StandInInstance : public fixtures::EmptyCalls<juce::AudioPluginInstance>
{
public:
    StandInInstance()
        : EmptyCalls (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                      .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
    }
};
} // namespace morlex::test
