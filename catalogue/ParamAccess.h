#pragma once

#include "catalogue/ValueStrings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <utility>
#include <vector>

/**
    Reading and writing a hosted instance's parameters without knowing the plug-in.

    Every function here is stateless and runs on its caller's thread (the message thread
    for the chain, snapshots, presets and tools); the caller keeps the instance alive and
    catches what the plug-in throws. MIDI-controller proxies stand for MIDI, not for the
    plug-in's own settings, so they are left out of exact values and descriptions.
*/
namespace morlex::ParamAccess
{
/** "MIDI CC <digits>", and the "MIDI CC <channel>|<controller>" form that JUCE-built plug-ins use. */
bool isMidiCcProxy (const juce::String& name);

/** The first parameter whose name equals the given one with letter case ignored, or null. */
juce::AudioProcessorParameter* findParameterByName (juce::AudioProcessor& instance, const juce::String& name);

/** The framework's six meter categories (input, output, gain-reduction, analysis, other). */
bool isMeterCategory (juce::AudioProcessorParameter::Category category);

/**
    Whether a parameter is to be left alone: the record's flag when its flags are known,
    else true for meters and for anything the plug-in does not let a host automate.
*/
bool isReadOnly (juce::AudioProcessorParameter& parameter, const ValueStrings* record, int index);

/** A switch's position texts: the list when it has several entries, else the plug-in's own for 2..64 steps. */
juce::StringArray valueStringsOf (juce::AudioProcessorParameter& parameter, const juce::StringArray* list);

/**
    The exact normalised value of every parameter but the proxies, in ascending index
    order. Immutable once built; snapshots, undo and the project state share it through
    `Shared`. Its JSON form is {"#<index>": "norm:<value, seven decimals>"}.
*/
struct ExactValues final
{
    using Shared = std::shared_ptr<const ExactValues>;

    std::vector<std::pair<int, float>> values;

    static ExactValues capture (juce::AudioProcessor& instance);

    /** Members that are no "#<index>" key or hold no "norm:" text are skipped; the rest sorted by index. */
    static ExactValues fromJson (const juce::var& json);

    juce::var toJson() const;
};

/** The instance's exact values, as JSON. */
juce::var exactValuesJson (juce::AudioProcessor& instance);

/**
    Puts exact values back after a state block was restored, since some plug-ins leave
    parameters off their saved values when they load a state. Sets only automatable,
    non-proxy settings whose value is 0..1 and differs by 0.0001 or more (never a read-only
    parameter, and never a program selector, which would load a program over the state);
    logs one line naming them. Returns the names of the parameters it set again.
*/
juce::StringArray applyExactValues (juce::AudioProcessor& instance, const ExactValues& values);
juce::StringArray applyExactValuesJson (juce::AudioProcessor& instance, const juce::var& json);

/** One hosted parameter as the tools see it. */
struct ParamInfo final
{
    int index = 0;
    juce::String name;
    float normalized = 0.0f;
    juce::String text;
    juce::String label;
    int numSteps = 0;
    bool discrete = false;
    bool automatable = false;
    bool readOnly = false;
    juce::String minText;
    juce::String maxText;
};

/**
    Every parameter but the proxies, in index order; the texts come from the record's lists
    where it has them. A parameter is read-only as the record's flags say when they are known,
    else as its kind (ParamKinds) says.
*/
std::vector<ParamInfo> describeAll (juce::AudioProcessor& instance, const ValueStrings* record);

/** The tools' description array: "read_only" true marks what the plug-in reports, the automatable flag is not written. */
juce::var toJson (const std::vector<ParamInfo>& infos);

/** What setParams did: the keys set (with their parameters) and one line per key that was not. */
struct SetResult final
{
    juce::StringArray applied;  // keys as the caller wrote them, in input order
    juce::StringArray rejected; // "<key>: <what to write instead>"
    std::vector<int> indices;   // parallel to applied
    juce::StringArray names;    // parallel to applied
};

/**
    Sets {key: value} members on the instance through the host-notifying setter, each
    key resolved by resolveKey and each value read as "norm:<exact value>", a number
    in the parameter's display units, a number with a unit, or one of the parameter's
    own texts. Only settings are set (ParamKinds): a key naming a read-only parameter, a
    program selector or a bypass switch is rejected with the reason. A key that fails
    never stops the others; a key given twice is set twice.
*/
SetResult setParams (juce::AudioProcessor& instance, const juce::var& input, const ValueStrings* cache);
} // namespace morlex::ParamAccess

namespace morlex
{
/** The normalised value a text stands for (a number placed by its units, else a position text), or NaN. */
float textToNormalized (juce::AudioProcessorParameter& param, const juce::String& text, juce::String* error);
} // namespace morlex
