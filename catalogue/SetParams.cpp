/*
 * Applies a set of named values to a plug-in's parameters and reports for each whether it was
 * taken or why not. A key is resolved to a parameter index, refused kinds are turned away, and the
 * value becomes a normalized position from 0 to 1 before it is set. Plain numbers and texts share
 * one conversion, which relies on the texts the plug-in itself displays; only the "norm:" prefix
 * bypasses it. NaN means "no position found" throughout and must be handled before the range
 * check.
 */
#include "catalogue/KeyResolution.h"
#include "catalogue/ParamAccess.h"
#include "catalogue/ParamKinds.h"
#include "catalogue/UnitValues.h"

#include <cmath>
#include <limits>

namespace morlex
{
namespace
{
constexpr int textLength = 64;
// Number of equal steps in the text search, which tries 65 positions including both ends.
constexpr float positions = 64.0f;

bool sameText (juce::AudioProcessorParameter& param, float value, const juce::String& text)
{
    return param.getText (value, textLength).trim().equalsIgnoreCase (text);
}

bool isDigitText (const juce::String& text)
{
    const auto trimmed = text.trim();
    return trimmed.isNotEmpty() && trimmed.containsOnly ("0123456789");
}

/** A stepped parameter whose every position reads as a bare number: it names none of its positions. */
bool isIndexOnlySwitch (juce::AudioProcessorParameter& param)
{
    const int steps = param.getNumSteps();
    if (! param.isDiscrete() || param.getLabel().isNotEmpty() || steps < 3 || steps > 64)
        return false;
    // The two ends are checked first, which spares most named switches the full list of texts.
    if (! isDigitText (param.getText (0.0f, textLength)) || ! isDigitText (param.getText (1.0f, textLength)))
        return false;
    for (const auto& text : param.getAllValueStrings())
        if (! isDigitText (text))
            return false;
    return true;
}

juce::String rangeText (juce::AudioProcessorParameter& param)
{
    auto text = param.getText (0.0f, textLength).trim() + " .. " + param.getText (1.0f, textLength).trim();
    if (const auto label = param.getLabel(); label.isNotEmpty())
        text << ", unit " << label;
    return text;
}
} // namespace

// Tries units, then the list of value texts, then evenly spaced positions, and returns NaN when
// none fits. The error text may be filled even when a later step succeeds, so it counts only
// together with NaN.
float textToNormalized (juce::AudioProcessorParameter& param, const juce::String& text, juce::String* error)
{
    constexpr auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto t = text.trim();
    if (t.isEmpty())
        return nan;

    // A number is placed by its units first; it may still be one of the texts ("1/2", "12 dB/oct").
    double number = 0.0;
    if (parseNumber (t, number))
        if (const float placed = numberToNormalized (param, t, error); ! std::isnan (placed))
            return placed;

    float fromList = nan;
    const int steps = param.getNumSteps();
    if (param.isDiscrete() && steps >= 2 && steps <= 256)
    {
        const auto strings = param.getAllValueStrings();
        for (int i = 0; i < strings.size(); ++i)
        {
            if (! strings[i].trim().equalsIgnoreCase (t))
                continue;
            // The list is taken as evenly spread: the third of five texts has i = 2 and gives 2 /
            // 4 = 0.5.
            fromList = strings.size() < 2 ? 0.0f : (float) i / (float) (strings.size() - 1);
            // The plug-in must read the same text back at that position. If it does not, the
            // position is kept only as a fallback for when the search below finds nothing.
            if (sameText (param, fromList, t))
                return fromList;
            break;
        }
    }

    // The lowest matching position wins when several read the same.
    for (int j = 0; j <= (int) positions; ++j)
        if (sameText (param, (float) j / positions, t))
            return (float) j / positions;

    return fromList;
}

namespace ParamAccess
{
// Members are handled one by one, and a rejection neither stops the rest nor undoes values already
// set. If two keys resolve to the same parameter, the later one stands.
SetResult setParams (juce::AudioProcessor& instance, const juce::var& input, const ValueStrings* cache)
{
    // The value-texts record is never filled, so the plug-in's own texts decide below.
    juce::ignoreUnused (cache);

    SetResult result;
    auto* object = input.getDynamicObject();
    if (object == nullptr)
    {
        result.rejected.add ("(input): expected object {name: value}");
        return result;
    }

    const auto& parameters = instance.getParameters();
    const auto kinds = ParamKinds::of (instance);
    for (const auto& member : object->getProperties())
    {
        const auto key = member.name.toString();
        const auto& value = member.value;
        const auto reject = [&] (const juce::String& why) { result.rejected.add (key + ": " + why); };

        juce::String error;
        const int index = resolveKey (instance, key, error);
        if (index < 0)
        {
            reject (error);
            continue;
        }
        if (const auto why = ParamKinds::refusal (ParamKinds::at (kinds, index)); why.isNotEmpty())
        {
            reject (why);
            continue;
        }
        auto& param = *parameters[index];

        juce::String unitError;
        float w = 0.0f;
        if (value.isString())
        {
            const auto s = value.toString().trim();
            if (s.startsWith ("norm:"))
            {
                double exact = 0.0;
                if (! parseNumber (s.fromFirstOccurrenceOf ("norm:", false, false).trim(), exact))
                {
                    reject ("\"" + s + "\" is not a normalized value (expected e.g. norm:0.42)");
                    continue;
                }
                // "norm:0.42" gives 0.42 directly; a number outside 0 to 1 is caught by the range
                // check below.
                w = (float) exact;
            }
            else
            {
                w = textToNormalized (param, s, &unitError);
            }
        }
        else if (value.isInt() || value.isInt64())
        {
            // A number is treated as if typed in the parameter's own units: 3 is looked up as "3"
            // and not taken as a normalized position.
            w = textToNormalized (param, juce::String ((juce::int64) value), &unitError);
        }
        else if (value.isDouble())
        {
            w = textToNormalized (param, juce::String ((double) value), &unitError);
        }
        else
        {
            reject ("unsupported value type");
            continue;
        }

        if (std::isnan (w))
        {
            // The unit error is the most precise reason, so it goes first. The index hint is kept
            // for text that is not purely numeric, such as a guessed position name on a switch
            // that shows only numbers.
            if (unitError.isNotEmpty())
                reject (unitError);
            else if (value.isString() && ! value.toString().containsOnly ("0123456789+-. ") && isIndexOnlySwitch (param))
                reject ("this switch takes only an index " + param.getText (0.0f, textLength).trim() + " .. "
                        + param.getText (1.0f, textLength).trim()
                        + "; the plugin names none of its positions. Take the index from get_card; do not guess one");
            else
                reject ("cannot express \"" + value.toString() + "\" as a value of this parameter (its range reads "
                        + rangeText (param) + ")");
            continue;
        }

        // NaN would slip through here, since both comparisons are false for it.
        if (w < 0.0f || w > 1.0f)
        {
            reject ("value out of range (its range reads " + rangeText (param) + ")");
            continue;
        }

        param.setValueNotifyingHost (w);
        result.applied.add (key);
        // The applied keys, indices and names grow together, so equal positions describe the same
        // parameter.
        result.indices.push_back (index);
        result.names.add (param.getName (128));
    }
    return result;
}
} // namespace ParamAccess
} // namespace morlex
