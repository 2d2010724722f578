/*
 * Describes a hosted instance's parameters for the tools and settles the questions that raises:
 * which are MIDI proxies, which are read-only, which texts a switch offers. describeAll asks the
 * plug-in for each parameter's current state, and toJson turns that list into JSON without
 * touching the instance again. Where a value record comes with known flags, they outrank the
 * framework's marks. Nothing is kept between calls.
 */
#include "catalogue/ParamAccess.h"
#include "catalogue/ParamKinds.h"

namespace morlex::ParamAccess
{
namespace
{
constexpr int nameLength = 128;

bool isDigits (const juce::String& text)
{
    // containsOnly holds for an empty text, so without the first test "MIDI CC " and "MIDI CC |7"
    // would pass as proxies.
    return text.isNotEmpty() && text.containsOnly ("0123456789");
}
} // namespace

bool isMeterCategory (juce::AudioProcessorParameter::Category category)
{
    using P = juce::AudioProcessorParameter;
    switch (category)
    {
        case P::inputMeter:
        case P::outputMeter:
        case P::compressorLimiterGainReductionMeter:
        case P::expanderGateGainReductionMeter:
        case P::analysisMeter:
        case P::otherMeter:
            return true;
        case P::genericParameter:
        case P::inputGain:
        case P::outputGain:
            break;
    }
    return false;
}

bool isMidiCcProxy (const juce::String& name)
{
    static const juce::String prefix ("MIDI CC ");
    if (! name.startsWith (prefix))
        return false;
    const auto rest = name.substring (prefix.length());
    if (isDigits (rest))
        return true;
    // JUCE's VST3 wrapper names its proxies by channel and controller.
    const int bar = rest.indexOfChar ('|');
    // For "MIDI CC 1|74" both sides of the bar are digits; "MIDI CC 1|2|3" fails, because "2|3" is
    // not.
    return bar >= 0 && isDigits (rest.substring (0, bar)) && isDigits (rest.substring (bar + 1));
}

juce::AudioProcessorParameter* findParameterByName (juce::AudioProcessor& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName (nameLength).equalsIgnoreCase (name))
            return parameter;
    return nullptr;
}

bool isReadOnly (juce::AudioProcessorParameter& parameter, const ValueStrings* record, int index)
{
    // ParamKinds::of passes a null record for a parameter whose flags it does not know, so that
    // call is decided by the framework's marks below.
    if (record != nullptr && record->flagsKnown)
        return isMarkedReadOnly (record, index);
    if (isMeterCategory (parameter.getCategory()))
        return true;
    return ! parameter.isAutomatable();
}

juce::StringArray valueStringsOf (juce::AudioProcessorParameter& parameter, const juce::StringArray* list)
{
    if (list != nullptr && list->size() > 1)
        return *list;
    // A continuous parameter may report a huge step count; the limit keeps the plug-in from
    // writing out thousands of texts. 64 steps still give a list, 65 give the empty one.
    const int steps = parameter.getNumSteps();
    if (parameter.isDiscrete() && steps >= 2 && steps <= 64)
        return parameter.getAllValueStrings();
    return {};
}

std::vector<ParamInfo> describeAll (juce::AudioProcessor& instance, const ValueStrings* record)
{
    std::vector<ParamInfo> infos;
    const auto& parameters = instance.getParameters();
    // Taken once before the loop, since it judges the whole instance; entry i belongs to parameter
    // i, proxies included.
    const auto kinds = ParamKinds::of (instance);
    for (int i = 0; i < parameters.size(); ++i)
    {
        auto& parameter = *parameters[i];
        ParamInfo info;
        info.name = parameter.getName (nameLength);
        if (isMidiCcProxy (info.name))
            continue;

        const auto* list = valueStringsAt (record, i);
        // This is the instance's own index, not the place in infos: with a proxy at 1 of three
        // parameters, the entries carry 0 and 2.
        info.index = i;
        info.normalized = parameter.getValue();
        info.text = textFor (parameter, info.normalized, list);
        info.label = parameter.getLabel();
        info.numSteps = parameter.getNumSteps();
        info.discrete = parameter.isDiscrete();
        info.automatable = parameter.isAutomatable();
        // The plug-in's own flags decide where they are known: a meter it lets a host automate is
        // a meter all the same, and a setting it keeps from automation is a setting.
        info.readOnly = record != nullptr && record->flagsKnown ? isMarkedReadOnly (record, i)
                                                                : ParamKinds::at (kinds, i) == ParamKinds::Kind::readOnly;
        info.minText = textFor (parameter, 0.0f, list);
        info.maxText = textFor (parameter, 1.0f, list);
        infos.push_back (std::move (info));
    }
    return infos;
}

juce::var toJson (const std::vector<ParamInfo>& infos)
{
    juce::Array<juce::var> array;
    for (const auto& info : infos)
    {
        // Reference-counted: the var appended at the end of the pass takes it over, so it is not
        // deleted here.
        auto* object = new juce::DynamicObject();
        object->setProperty ("index", info.index);
        object->setProperty ("name", info.name);
        object->setProperty ("normalized", (double) info.normalized);
        object->setProperty ("text", info.text);
        object->setProperty ("label", info.label);
        object->setProperty ("num_steps", info.numSteps);
        object->setProperty ("discrete", info.discrete);
        object->setProperty ("min_text", info.minText);
        object->setProperty ("max_text", info.maxText);
        if (info.readOnly)
            object->setProperty ("read_only", true);
        array.add (juce::var (object));
    }
    return array;
}
} // namespace morlex::ParamAccess
