/*
 * Turns members of a juce::var argument object into checked C++ values. The get readers first make
 * sure that the argument is an object holding the member, then write the result only once the
 * value has passed. getCounterArg takes integers itself and leaves doubles and texts to
 * getNumberArg, while argIsTrue relies on the framework's own conversion. No state is kept between
 * calls.
 */
#include "agent/ToolArgs.h"

#include "platform/JsonText.h"

#include <cmath>
#include <cstdlib>

namespace morlex
{
namespace
{
constexpr double intLimit = 1.0e9;
} // namespace

bool getIntArg (const juce::var& args, const juce::Identifier& name, int& out)
{
    const auto* object = args.getDynamicObject();
    if (object == nullptr || ! object->hasProperty (name))
        return false;

    const auto& value = object->getProperty (name);

    if (value.isInt())
    {
        out = static_cast<int> (value);
        return true;
    }

    if (value.isInt64())
    {
        const auto v = static_cast<juce::int64> (value);
        if (v < -1000000000LL || v > 1000000000LL)
            return false;
        out = static_cast<int> (v);
        return true;
    }

    if (value.isDouble())
    {
        const auto v = static_cast<double> (value);
        // isfinite is needed because NaN compares false with everything and would slip past both
        // range tests.
        if (! std::isfinite (v) || std::abs (v) > intLimit)
            return false;
        const auto whole = std::round (v);
        // Forgives rounding noise: 2.9999999999 is 1e-10 from 3 and becomes 3, while 2.5 is 0.5
        // away and is refused.
        if (std::abs (v - whole) > 1.0e-9)
            return false;
        out = static_cast<int> (whole);
        return true;
    }

    if (value.isString())
    {
        const auto text = value.toString().trim();
        auto digits = text;
        if (digits.startsWithChar ('-') || digits.startsWithChar ('+'))
            digits = digits.substring (1);
        // Nine digits give at most 999999999, which fits an int. Only one sign was cut off, so
        // "--5" still holds a "-" here and is refused.
        if (digits.isEmpty() || digits.length() > 9 || ! digits.containsOnly ("0123456789"))
            return false;
        const auto magnitude = digits.getIntValue();
        out = text.startsWithChar ('-') ? -magnitude : magnitude;
        return true;
    }

    return false;
}

bool getNumberArg (const juce::var& args, const juce::Identifier& name, double& out)
{
    const auto* object = args.getDynamicObject();
    if (object == nullptr || ! object->hasProperty (name))
        return false;

    const auto& value = object->getProperty (name);

    if (value.isInt() || value.isInt64() || value.isDouble())
    {
        out = static_cast<double> (value);
        return true;
    }

    if (value.isString())
    {
        const auto text = value.toString().trim();
        // Keeps out forms that strtod would also take, such as "nan", "inf" and "0x10". "1e999"
        // passes and converts to infinity, so getCounterArg tests for a finite value itself.
        if (text.isEmpty() || ! text.containsOnly ("+-.0123456789eE"))
            return false;
        // The whole text must be one number: "1-2" or "." are refused rather than read in part.
        char* end = nullptr;
        // Needs a name, since end points into this string's buffer and is read after strtod
        // returns.
        const auto raw = text.toStdString();
        const auto v = std::strtod (raw.c_str(), &end);
        if (end == raw.c_str() || *end != '\0')
            return false;
        out = v;
        return true;
    }

    return false;
}

bool getStringArg (const juce::var& args, const juce::Identifier& name, juce::String& out)
{
    const auto* object = args.getDynamicObject();
    if (object == nullptr || ! object->hasProperty (name))
        return false;

    const auto text = jsonScalarText (object->getProperty (name));
    if (text.isEmpty())
        return false;
    out = text;
    return true;
}

CounterArg getCounterArg (const juce::var& args, const juce::Identifier& name)
{
    CounterArg result;
    const auto* object = args.getDynamicObject();
    if (object == nullptr || ! object->hasProperty (name))
        return result;

    // From here on the member exists, so an early return reports refused rather than absent.
    result.kind = CounterArg::Kind::refused;

    // An int64 is taken as it is: a double cannot hold every revision exactly.
    const auto& raw = object->getProperty (name);
    if (raw.isInt() || raw.isInt64())
    {
        const auto v = static_cast<juce::int64> (raw);
        if (v >= 0)
        {
            result.kind = CounterArg::Kind::given;
            result.value = v;
        }
        return result;
    }

    double value = 0.0;
    // A text such as "12" arrives as 12.0 and is accepted; "1.5" fails the floor test and "-1" the
    // sign test.
    if (! getNumberArg (args, name, value) || ! std::isfinite (value) || value < 0.0 || std::floor (value) != value)
        return result;

    // 2^63 is the first double past the signed 64-bit range; converting it or more is undefined.
    if (value >= 9223372036854775808.0)
        return result;

    result.kind = CounterArg::Kind::given;
    result.value = static_cast<std::int64_t> (value);
    return result;
}
bool argIsTrue (const juce::var& args, const juce::Identifier& name)
{
    const auto value = args.getProperty (name, {});
    // Ruled out first, because an object would convert to true merely by being there.
    if (value.isObject() || value.isArray())
        return false;
    return (bool) value;
}
} // namespace morlex
