/*
 * Records parameter values by index, carries them through JSON and puts back those that a restored
 * state left different. capture and toJson produce members such as "#3": "norm:0.5000000";
 * fromJson reads them and applyExactValues compares them with the live instance. The index is the
 * sole link to a parameter, so the records fit only while the plug-in keeps its parameter order.
 * Restore the state before applying, because the comparison is with what it left.
 */
#include "catalogue/KeyResolution.h"
#include "catalogue/ParamAccess.h"
#include "catalogue/ParamKinds.h"

#include <algorithm>
#include <cmath>

namespace morlex::ParamAccess
{
namespace
{
const juce::String normPrefix ("norm:");

// Closer than this counts as the saved value already.
constexpr float sameValue = 0.0001f;
} // namespace

ExactValues ExactValues::capture (juce::AudioProcessor& instance)
{
    ExactValues result;
    const auto& parameters = instance.getParameters();
    // Proxies are left out but still counted, so i remains the index in the full parameter list.
    for (int i = 0; i < parameters.size(); ++i)
        if (! isMidiCcProxy (parameters[i]->getName (128)))
            result.values.emplace_back (i, parameters[i]->getValue());
    return result;
}

ExactValues ExactValues::fromJson (const juce::var& json)
{
    ExactValues result;
    auto* object = json.getDynamicObject();
    if (object == nullptr)
        return result;

    for (const auto& member : object->getProperties())
    {
        const int index = parseIndexKey (member.name.toString());
        const auto text = member.value.toString();
        if (index >= 0 && text.startsWith (normPrefix))
            result.values.emplace_back (index, text.substring (normPrefix.length()).trim().getFloatValue());
    }

    // Equal indexes, such as "#1" and "#01", keep their order in the object, so the later one is
    // applied last.
    std::stable_sort (result.values.begin(), result.values.end(),
                      [] (const auto& a, const auto& b) { return a.first < b.first; });
    return result;
}

juce::var ExactValues::toJson() const
{
    // The returned var holds the object by reference count, so nothing here deletes it.
    auto* object = new juce::DynamicObject();
    // Seven decimals are far finer than sameValue, so rounding in the text does not by itself
    // cause a set.
    for (const auto& [index, value] : values)
        object->setProperty ("#" + juce::String (index), normPrefix + juce::String ((double) value, 7));
    return juce::var (object);
}

juce::var exactValuesJson (juce::AudioProcessor& instance)
{
    return ExactValues::capture (instance).toJson();
}

juce::StringArray applyExactValues (juce::AudioProcessor& instance, const ExactValues& values)
{
    juce::StringArray setAgain;
    const auto& parameters = instance.getParameters();
    const auto kinds = ParamKinds::of (instance);
    for (const auto& [index, value] : values.values)
    {
        if (index < 0 || index >= parameters.size())
            continue;
        auto& parameter = *parameters[index];
        const auto name = parameter.getName (128);
        if (! parameter.isAutomatable() || isMidiCcProxy (name))
            continue;
        // A program selector set here would load its program over the state just restored.
        if (const auto kind = ParamKinds::at (kinds, index); kind == ParamKinds::Kind::readOnly || kind == ParamKinds::Kind::program)
            continue;
        // The negated range test also rejects NaN.
        if (! (value >= 0.0f && value <= 1.0f))
            continue;

        const float current = parameter.getValue();
        // NaN compares false with everything, so it needs its own test. Against a saved 0.5, a
        // current 0.50005 is left alone and 0.5002 is set again.
        if (std::isnan (current) || std::abs (current - value) >= sameValue)
        {
            parameter.setValueNotifyingHost (value);
            setAgain.add (name);
        }
    }

    if (! setAgain.isEmpty())
        juce::Logger::writeToLog ("[Halvardin] " + instance.getName() + ": its state left "
                                  + juce::String (setAgain.size()) + (setAgain.size() == 1 ? " parameter" : " parameters")
                                  + " unlike the rack saved them; set again: " + setAgain.joinIntoString (", "));
    return setAgain;
}

juce::StringArray applyExactValuesJson (juce::AudioProcessor& instance, const juce::var& json)
{
    return applyExactValues (instance, ExactValues::fromJson (json));
}
} // namespace morlex::ParamAccess
