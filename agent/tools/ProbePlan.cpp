/*
 * Decides what a probe measures and keeps finished probes on disk. Parameters are filtered by
 * kind, name and step count, then thinned to one per name shape, and each chosen one gets a short
 * list of normalised positions. A finished result goes to a file whose name is a hash of the
 * plug-in's identity, its version and the probe format. Reading accepts such a file only when it
 * has the outline of a whole result.
 */
#include "agent/tools/ProbePlan.h"

#include "catalogue/ParamAccess.h"
#include "catalogue/ParamKinds.h"
#include "platform/DataDirectory.h"
#include "platform/JsonLimits.h"
#include "platform/FileWriting.h"

#include <cstdint>
#include <set>

namespace morlex::ProbePlan
{
namespace
{
// Part of the cache key: raising it when the result's layout changes gives new file names, so
// results stored under the former number are no longer found.
constexpr int probeFormat = 5;
constexpr std::size_t maxStoredBytes = 4 * 1024 * 1024;

// Parameters that monitor, route or tune the plug-in's machinery rather than its sound.
const char* const skippedWords[] = { "bypass", "delta",    "audition",  "solo",    "listen", "quality",
                                     "oversampl", "sidechain", "side chain", "reserved", "midi", "lookahead",
                                     "latency", "meter",    "display",  "zoom",    "ui " };

// Replaces each run of digits with one '#' and lowers the rest, so "Band 2 Gain" and "band 14
// gain" both become "band # gain".
juce::String nameShape (const juce::String& name)
{
    juce::String shape;
    bool inDigits = false;
    for (auto c : name)
    {
        const bool digit = c >= '0' && c <= '9';
        if (digit && ! inDigits)
            shape << '#';
        else if (! digit)
            shape << juce::String::charToString (c);
        inDigits = digit;
    }
    return shape.toLowerCase();
}

bool isBareNumber (const juce::String& text)
{
    return text.isNotEmpty() && text.containsOnly ("0123456789.-+ ");
}
} // namespace

std::vector<int> chooseProbeParameters (juce::AudioProcessor& instance, const ParamAccess::ValueStrings* valueStrings,
                                        int maxCount)
{
    std::vector<int> chosen;
    std::set<juce::String> shapes;
    const auto& parameters = instance.getParameters();
    // Only settings: moving a meter, the rate the plug-in runs at or its program selector
    // measures nothing a user turns, and some plug-ins break on it.
    const auto kinds = ParamKinds::of (instance);
    for (int index = 0; index < parameters.size() && (int) chosen.size() < maxCount; ++index)
    {
        auto* parameter = parameters[index];
        const auto name = parameter->getName (128);
        if (ParamAccess::isMidiCcProxy (name) || ParamAccess::isMarkedReadOnly (valueStrings, index) || name.isEmpty()
            || ParamKinds::at (kinds, index) != ParamKinds::Kind::setting)
            continue;
        if (parameter->isDiscrete() && (parameter->getNumSteps() < 2 || parameter->getNumSteps() > 8))
            continue;
        const auto lower = name.toLowerCase();
        bool skipped = false;
        for (const auto* word : skippedWords)
            skipped = skipped || lower.contains (word);
        // The shape is inserted last, so a parameter rejected earlier does not claim it: if "Slope
        // 1" has 12 steps and is dropped, "Slope 2" with 4 steps can still be chosen.
        if (skipped || ! shapes.insert (nameShape (name)).second)
            continue;
        chosen.push_back (index);
    }
    return chosen;
}

std::vector<float> positionsOf (juce::AudioProcessorParameter& parameter, const juce::StringArray* valueTexts)
{
    if (parameter.isDiscrete())
    {
        const int steps = parameter.getNumSteps();
        std::vector<float> positions;
        // Spreads the steps evenly from 0 to 1: four steps give 0, 1/3, 2/3 and 1. A single step
        // gives just 0, which also avoids dividing by zero.
        for (int i = 0; i < steps; ++i)
            positions.push_back (steps > 1 ? (float) i / (float) (steps - 1) : 0.0f);
        return positions;
    }
    const auto low = ParamAccess::textFor (parameter, 0.0f, valueTexts).trim();
    const auto high = ParamAccess::textFor (parameter, 1.0f, valueTexts).trim();
    // A scale reading "0" to "10" without a label gets five positions; "0 %" to "100 %", or a
    // label such as "dB", gets three.
    if (isBareNumber (low) && isBareNumber (high) && parameter.getLabel().trim().isEmpty())
        return { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f };
    return { 0.0f, 0.5f, 1.0f };
}

juce::String probeCacheName (const juce::PluginDescription& description)
{
    const auto key = description.createIdentifierString() + "|" + description.version + "|probe" + juce::String (probeFormat);
    std::uint64_t hash = 0;
    // A polynomial hash over the characters, wrapping at 64 bits: "ab" gives 97 * 101 + 98 = 9895,
    // written as 26a7.
    for (auto p = key.getCharPointer(); ! p.isEmpty();)
        hash = hash * 101u + (std::uint64_t) p.getAndAdvance();
    // Hexadecimal digits only: nothing in the plug-in's id or version reaches the path.
    return juce::String::toHexString ((juce::int64) hash);
}

juce::File probeCachePath (const juce::PluginDescription& description)
{
    return DataDirectory::get().getChildFile ("Measured").getChildFile (probeCacheName (description) + ".json");
}

juce::var readStoredProbe (const juce::File& file)
{
    juce::var stored;
    if (! readJsonFile (file, maxStoredBytes, stored).wasOk())
        return {};
    // A file that does not hold a whole probe result is not trusted, however it parses.
    if (! stored.isObject() || ! stored["as_loaded"].isObject() || ! stored["params"].isArray())
        return {};
    return stored;
}

bool writeStoredProbe (const juce::File& file, const juce::var& result)
{
    if (! createFolder (file.getParentDirectory(), FileAccess::standard))
        return false;
    // Numbers are rounded to two decimals on the way out, so 0.456 reads back as 0.46 and a stored
    // result can differ slightly from the one passed in.
    return writeTextAtomically (file, juce::JSON::toString (result, false, 2));
}
} // namespace morlex::ProbePlan
