/*
 * Creates a plug-in instance and reports its parameters that have few enough steps to be switches.
 * makeSwitchesReport fills in the description's details first, then walks the parameters and lets
 * describeSwitch build one object for each that qualifies. That object carries the text at every
 * position and the verdict of textsAreNamed on those texts.
 */
#include "scanner/SwitchesReport.h"

#include "catalogue/ValueStrings.h"

namespace morlex
{
namespace
{
// The lower bound also protects describeSwitch, which divides by steps - 1 and would divide by
// zero for a single step.
constexpr int kFewestSteps = 2;
constexpr int kMostSteps = 64;

juce::var describeSwitch (juce::AudioProcessorParameter& parameter, int index, int steps,
                          const ParamAccess::ValueStrings& cache)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("index", index);
    // The id is present only for parameters of the hosted kind; for others the property is left
    // out.
    if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (&parameter))
        object->setProperty ("id", hosted->getParameterID());
    object->setProperty ("name", parameter.getName (128));
    object->setProperty ("label", parameter.getLabel());
    object->setProperty ("steps", steps);
    object->setProperty ("automatable", parameter.isAutomatable());

    juce::Array<juce::var> texts;
    const auto* list = ParamAccess::valueStringsAt (&cache, index);
    // Positions are spread evenly over the normalised range, both ends included: 5 steps are read
    // at 0, 0.25, 0.5, 0.75 and 1.
    for (int j = 0; j < steps; ++j)
        texts.add (ParamAccess::textFor (parameter, (float) j / (float) (steps - 1), list).trim());
    const juce::var textsVar (texts);
    object->setProperty ("texts", textsVar);
    object->setProperty ("named", textsAreNamed (textsVar));

    juce::Array<juce::var> valueStrings;
    for (const auto& text : parameter.getAllValueStrings())
        valueStrings.add (text);
    object->setProperty ("value_strings", valueStrings);
    return juce::var (object);
}
} // namespace

juce::var makeSwitchesReport (juce::AudioPluginFormat& format, const juce::PluginDescription& description)
{
    juce::String error;
    auto instance = format.createInstanceFromDescription (description, 48000.0, 512, error);

    auto* report = new juce::DynamicObject();
    // The var shares ownership of the object from here on, so properties set through the raw
    // pointer later still appear in the result, and the early return frees nothing by hand.
    const juce::var result (report);
    report->setProperty ("plugin_id", description.fileOrIdentifier);
    report->setProperty ("name", description.name);
    report->setProperty ("manufacturer", description.manufacturerName);
    report->setProperty ("format", description.pluginFormatName);

    if (instance == nullptr)
    {
        report->setProperty ("error", error);
        return result;
    }

    const ParamAccess::ValueStrings cache (*instance);
    const auto& parameters = instance->getParameters();
    juce::Array<juce::var> switches;
    for (int i = 0; i < parameters.size(); ++i)
    {
        // JUCE's default step count for a continuous parameter is a huge number, so the upper
        // bound leaves those out.
        const int steps = parameters[i]->getNumSteps();
        if (steps >= kFewestSteps && steps <= kMostSteps)
            switches.add (describeSwitch (*parameters[i], i, steps, cache));
    }
    // Counts all the plug-in's parameters, not just the switches listed.
    report->setProperty ("param_count", parameters.size());
    report->setProperty ("switches", switches);
    return result;
}

bool textsAreNamed (const juce::var& texts)
{
    const auto* list = texts.getArray();
    if (list == nullptr)
        return false;

    juce::StringArray seen;
    bool anyDiffersFromPosition = false;
    for (int i = 0; i < list->size(); ++i)
    {
        const auto text = (*list)[i].toString().trim();
        if (text.isEmpty() || seen.contains (text, true))
            return false;
        seen.add (text);
        // Positions count from 0: "0", "1", "2" match throughout and are not names, while "Off",
        // "On" differs at once and is.
        anyDiffersFromPosition = anyDiffersFromPosition || text != juce::String (i);
    }
    return seen.size() >= 2 && anyDiffersFromPosition;
}
} // namespace morlex
