/*
 * Turns a number typed with or without a unit into a position on a parameter's 0..1 range, using
 * the parameter's own texts as the measure. numberToNormalized parses the request, then builds a
 * DisplaySamples, which reads the display at evenly spaced positions to learn its main unit, its
 * scales and its range. From these it derives a target in the canonical unit. The plug-in's own
 * reading is tried first; when the display does not confirm it, the search halves the interval
 * around the nearest sample. The request and the display texts both go through parseValueWithUnit,
 * so their values can be compared directly.
 */
#include "catalogue/UnitValues.h"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace morlex
{
namespace
{
// 65 points make 64 equal steps, so each i / 64 is exact in a float and both ends and the middle
// are sampled.
constexpr int sampleCount = 65;
constexpr int textLength = 64;
// Twenty halvings shrink an interval of at most 2/64 to about 3e-8, finer than the spacing of
// floats just below 1.
constexpr int refineSteps = 20;

// Two different code points look like µ, and a display may use either.
constexpr juce::juce_wchar degree = 0x00b0, microSign = 0x00b5, greekMu = 0x03bc;

bool isDigit (juce::juce_wchar c) { return c >= '0' && c <= '9'; }

bool isUnitCharacter (juce::juce_wchar c)
{
    return juce::CharacterFunctions::isLetter (c) || c == '%' || c == degree || c == microSign || c == greekMu;
}

bool sameScale (double a, double b)
{
    // Infinity minus infinity is NaN, which would fail every comparison, so non-finite values are
    // compared directly.
    if (! std::isfinite (a) || ! std::isfinite (b))
        return a == b;
    const auto difference = std::abs (a - b);
    // The tolerance is relative, since scales are products of factors and may differ in the last
    // bit.
    return difference <= std::numeric_limits<double>::min()
           || difference <= std::numeric_limits<double>::epsilon() * std::max (std::abs (a), std::abs (b));
}

/** "10.0 ms" gives "ms", "500 µs" gives "s": from the first ASCII letter or "%" to the next space. */
juce::String unitWordOf (const juce::String& sampleText)
{
    const auto text = sampleText.trim();
    int start = -1;
    for (int i = 0; i < text.length(); ++i)
    {
        const auto c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%')
        {
            start = i;
            break;
        }
    }
    if (start < 0)
        return text.upToFirstOccurrenceOf (" ", false, false);
    return text.substring (start).upToFirstOccurrenceOf (" ", false, false);
}

/** How one parameter displays itself: its texts at 65 evenly spaced values, read in its label's unit. */
class DisplaySamples final
{
public:
    explicit DisplaySamples (juce::AudioProcessorParameter& p) : param (p), label (p.getLabel())
    {
        for (int i = 0; i < sampleCount; ++i)
        {
            texts.add (param.getText ((float) i / (float) (sampleCount - 1), textLength));
            samples.push_back (parseValueWithUnit (texts[i], label));
        }
        // The unit must be settled first: the scales and the range are taken only from samples
        // that carry it.
        findDominantUnit();
        findScalesAndRange();
    }

    bool anyNumber() const { return numberCount > 0; }

    ParsedValue read (float position) const
    {
        return parseValueWithUnit (param.getText (juce::jlimit (0.0f, 1.0f, position), textLength), label);
    }

    // Texts such as "Off" or "-inf dB" do not parse as numbers and are never usable. Where the
    // display has no main unit, any number will do.
    bool usable (const ParsedValue& reading) const
    {
        return reading.ok && (dominant.isEmpty() || reading.unit == dominant);
    }

    juce::String dominant;
    // Distinct factors to the canonical unit in the order met: a display from "20 Hz" to "20 kHz"
    // gives 1 and 1000.
    std::vector<double> scales;
    juce::StringArray scaleWords; // the unit word of the first matching sample with each scale
    // Smallest and largest sample in the canonical unit, whichever end of the parameter they come
    // from.
    double lo = 0.0, hi = 0.0;
    std::vector<ParsedValue> samples;

private:
    void findDominantUnit()
    {
        std::map<juce::String, int> counts; // ordered by code point, so the empty unit wins a tie
        for (const auto& s : samples)
            if (s.ok)
                ++counts[s.unit], ++numberCount;
        int best = 0;
        for (const auto& [unit, count] : counts)
            if (count > best)
                best = count, dominant = unit;
    }

    void findScalesAndRange()
    {
        bool first = true;
        for (size_t i = 0; i < samples.size(); ++i)
        {
            const auto& s = samples[i];
            if (! s.ok || s.unit != dominant)
                continue;
            lo = first ? s.siValue : std::min (lo, s.siValue);
            hi = first ? s.siValue : std::max (hi, s.siValue);
            first = false;

            bool known = false;
            for (const auto scale : scales)
                known = known || sameScale (scale, s.scale);
            if (! known)
            {
                // Both lists grow together, so that entry i of scaleWords names entry i of scales.
                scales.push_back (s.scale);
                scaleWords.add (unitWordOf (texts[(int) i]));
            }
        }
    }

    // Held by reference, so the parameter must outlive this object.
    juce::AudioProcessorParameter& param;
    juce::String label;
    juce::StringArray texts;
    // Counts readable samples of every unit, not just the dominant one.
    int numberCount = 0;
};
} // namespace

// Checks for digits before converting, because getDoubleValue gives 0 for text that is no number,
// and "Off" would then pass as 0. On failure value is left untouched.
bool parseNumber (const juce::String& text, double& value)
{
    const auto trimmed = text.trimStart();
    auto p = trimmed.getCharPointer();
    if (*p == '+' || *p == '-')
        ++p;
    bool digits = false;
    while (isDigit (*p))
        ++p, digits = true;
    // ".5" counts as a number, a lone "." does not.
    const bool pointWithDigits = *p == '.' && isDigit (p[1]);
    if (! digits && ! pointWithDigits)
        return false;
    value = trimmed.getDoubleValue();
    return true;
}

juce::String unitPart (const juce::String& text)
{
    const auto trimmed = text.trim();
    auto p = trimmed.getCharPointer();
    if (*p == '+' || *p == '-')
        ++p;
    while (isDigit (*p) || *p == '.' || *p == ',')
        ++p;

    // An "e" belongs to the number only when digits follow: "1e3 Hz" gives "hz", while "5eq" keeps
    // "eq".
    if (*p == 'e' || *p == 'E')
    {
        auto exponent = p + 1;
        if (*exponent == '+' || *exponent == '-')
            ++exponent;
        if (isDigit (*exponent))
        {
            while (isDigit (*exponent))
                ++exponent;
            p = exponent;
        }
    }

    while (*p == ' ')
        ++p;

    juce::String word;
    while (isUnitCharacter (*p))
        word += p.getAndAdvance();
    return word.toLowerCase();
}

// Expects lower-case words. An unknown word such as "db" comes back as its own unit with factor 1,
// so it matches only a display that uses the same word.
std::pair<juce::String, double> unitScale (const juce::String& unitWord)
{
    static const std::map<juce::String, std::pair<juce::String, double>> table {
        { "hz", { "hz", 1.0 } },
        { "khz", { "hz", 1000.0 } },
        { "s", { "s", 1.0 } },
        { "sec", { "s", 1.0 } },
        { "secs", { "s", 1.0 } },
        { "ms", { "s", 0.001 } },
        { "msec", { "s", 0.001 } },
        { "us", { "s", 0.000001 } },
        { juce::String (juce::CharPointer_UTF8 ("\xc2\xb5s")), { "s", 0.000001 } },
        { juce::String (juce::CharPointer_UTF8 ("\xce\xbcs")), { "s", 0.000001 } },
        { "k", { {}, 1000.0 } },
    };
    if (const auto found = table.find (unitWord); found != table.end())
        return found->second;
    return { unitWord, 1.0 };
}

ParsedValue parseValueWithUnit (const juce::String& text, const juce::String& defaultUnit)
{
    ParsedValue result;
    double value = 0.0;
    if (! parseNumber (text, value))
        return result;

    auto [unit, scale] = unitScale (unitPart (text));
    if (unit.isEmpty())
    {
        // The two factors multiply: "2k" with the default "Hz" has scale 1000 × 1 and siValue
        // 2000, and "5" with the default "ms" becomes 0.005 in "s".
        const auto [defaultCanonical, defaultScale] = unitScale (defaultUnit.trim().toLowerCase());
        unit = defaultCanonical;
        scale *= defaultScale;
    }
    result.ok = true;
    result.value = value;
    result.unit = unit;
    result.scale = scale;
    result.siValue = scale * value;
    return result;
}

float numberToNormalized (juce::AudioProcessorParameter& param, const juce::String& text, juce::String* error)
{
    constexpr auto nan = std::numeric_limits<float>::quiet_NaN();

    // A number too large for a double ("1e999 dB") reads as infinity, which every distance
    // below would accept; it is no reading at all.
    const auto written = parseValueWithUnit (text, {});
    if (! written.ok || ! std::isfinite (written.value))
        return nan;
    // Needed apart from the parsed value, where "k" leaves the unit empty just as a bare number
    // does.
    const bool kOnly = unitPart (text) == "k";

    // Built only once the text has proved readable, since it asks the plug-in for 65 texts.
    const DisplaySamples display (param);
    if (! display.anyNumber())
        return nan;

    // The target, in the display's canonical unit.
    double target = 0.0;
    if (display.dominant.isEmpty())
    {
        // A display without units takes the number as written; only "k" multiplies.
        target = written.value * (kOnly ? 1000.0 : 1.0);
    }
    else if (written.unit.isNotEmpty())
    {
        // A unit of another kind, such as "3 ms" on a dB display, cannot be converted.
        if (written.unit != display.dominant)
            return nan;
        target = written.siValue;
    }
    else if (kOnly)
    {
        // Beside a display with units, a bare "k" is accepted for frequencies only: "2k" gives a
        // target of 2000.
        if (display.dominant != "hz")
            return nan;
        target = written.siValue;
    }
    else
    {
        const double v = written.value;
        const auto lo = display.lo, hi = display.hi;

        // "0.5" against 0..100 % is almost always meant as half, which is "50".
        if (display.dominant == "%" && std::abs (lo) < 0.000001 && std::abs (hi - 100.0) < 0.001 && v > 0.0 && v < 1.0)
        {
            // Rounds the suggested share to three decimals: 0.123456 becomes 12346 / 1000, shown
            // as 12.346 %.
            if (error != nullptr)
                *error = "\"" + text + "\" would be " + text + " % of 0-100 %; write \""
                         + juce::String (std::round (v * 100000.0) / 1000.0) + " %\" for that share, or \""
                         + text + " %\" if " + text + " % is meant";
            return nan;
        }

        // A bare number against a display of several scales (ms and s, Hz and kHz) must fit exactly one.
        std::vector<double> fitting;
        // For a display from 1 ms to 2 s, "500" could be 0.5 or 500 seconds, and only 0.5 lies in
        // range. "1.5" could be 0.0015 or 1.5, both in range, so it is ambiguous. The margin of
        // 0.1 % allows for rounded display texts, and the tiny constant keeps some margin when an
        // end is 0.
        for (const auto scale : display.scales)
        {
            const auto candidate = scale * v;
            if (candidate >= lo - std::abs (lo) * 0.001 - 0.000000001 && candidate <= hi + std::abs (hi) * 0.001 + 0.000000001)
                fitting.push_back (candidate);
        }

        // With a single scale the range is not checked here; a number far outside it fails the
        // distance tests below.
        if (display.scales.size() <= 1)
            target = display.scales.empty() ? v : display.scales.front() * v;
        else if (fitting.size() == 1)
            target = fitting.front();
        else
        {
            if (error != nullptr)
            {
                juce::StringArray options;
                for (const auto& word : display.scaleWords)
                    options.add ("\"" + text + " " + word + "\"");
                *error = "\"" + text + "\" has no unit and this parameter reads " + param.getText (0.0f, textLength).trim()
                         + " .. " + param.getText (1.0f, textLength).trim() + "; write " + options.joinIntoString (" or ");
            }
            return nan;
        }
    }

    // A finite number can still overflow on its way to the canonical unit ("1e306 kHz").
    if (! std::isfinite (target))
        return nan;

    const auto distance = [target] (const ParsedValue& reading) { return std::abs (reading.siValue - target); };

    // The plug-in's own reading, trusted only when its display of the result confirms it.
    const float own = param.getValueForText (text);
    // NaN fails both comparisons, so a plug-in that returns it falls through to the search.
    if (own >= 0.0f && own <= 1.0f)
    {
        const auto check = display.read (own);
        // Allows 1 % of one displayed unit or 0.5 % of the target, whichever is larger: for 1000
        // Hz shown as "1.00 kHz" that is 10 Hz against 5 Hz, so 10 Hz.
        if (display.usable (check) && distance (check) <= std::max (0.01 * check.scale, 0.005 * std::abs (target)))
            return own;
    }

    int nearest = -1;
    double bestDistance = 0.0;
    for (int i = 0; i < sampleCount; ++i)
    {
        const auto& s = display.samples[(size_t) i];
        if (display.usable (s) && (nearest < 0 || distance (s) < bestDistance))
            nearest = i, bestDistance = distance (s);
    }
    if (nearest < 0)
        return nan;

    // The nearest sample is the answer to beat; the refinement replaces it only with a closer
    // reading.
    float best = (float) nearest / (float) (sampleCount - 1);
    double bestScale = display.samples[(size_t) nearest].scale;

    // Halve the interval around the nearest sample, which the display may not read linearly.
    float low = (float) std::max (nearest - 1, 0) / (float) (sampleCount - 1);
    float high = (float) std::min (nearest + 1, sampleCount - 1) / (float) (sampleCount - 1);
    const auto lowReading = display.read (low);
    const auto highReading = display.read (high);
    // If an end shows no usable number, the direction cannot be told and the nearest sample
    // stands.
    if (display.usable (lowReading) && display.usable (highReading))
    {
        // Some displays fall as the position rises, and the halving must then move the opposite
        // end.
        const bool rising = highReading.siValue >= lowReading.siValue;
        for (int step = 0; step < refineSteps; ++step)
        {
            const float mid = (low + high) / 2.0f;
            const auto m = display.read (mid);
            if (! display.usable (m))
                break;
            // Keeps the closest reading rather than the last, because rounded texts may stop
            // improving before the halving ends.
            if (distance (m) < bestDistance)
                bestDistance = distance (m), best = mid, bestScale = m.scale;
            if (rising ? m.siValue > target : target > m.siValue)
                high = mid;
            else
                low = mid;
        }
    }

    // Looser than the test of the plug-in's own reading: 5 % of one displayed unit or 1 % of the
    // target. On a display that shows only "10 %" and "20 %", a target of 14 is 4 away, far more
    // than 0.14, and gives NaN.
    if (bestDistance <= std::max (0.05 * bestScale, 0.01 * std::abs (target)))
        return best;
    return nan;
}
} // namespace morlex
