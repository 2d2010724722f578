/*
 * Sorts a plug-in into one category word by looking for lower-case fragments in its name. Two
 * tables are searched in turn, product names and common words first, looser fragments second, and
 * the first hit ends the search, so the order of the entries is part of the result. The
 * description's instrument flag decides only when both tables miss.
 */
#include "agent/tools/PluginCategory.h"

namespace morlex
{
juce::String categoryGuess (const juce::PluginDescription& description)
{
    const auto name = description.name.toLowerCase();

    // Known product names first, so that "Pro-L" is a limiter before "limit" makes it dynamics.
    static const std::pair<const char*, const char*> products[] = {
        { "pro-q", "eq" },          { "volcano", "eq" },         { "simplon", "eq" },       { "equalizer", "eq" },
        { "pro-c", "dynamics" },    { "pro-mb", "dynamics" },    { "pro-g", "dynamics" },   { "compressor", "dynamics" },
        { "dynamics", "dynamics" }, { "mjuc", "dynamics" },      { "pro-l", "limiter" },    { "limiter", "limiter" },
        { "maximizer", "limiter" }, { "pro-ds", "de-esser" },    { "de-ess", "de-esser" },  { "timeless", "delay" },
        { "delay", "delay" },       { "echo", "delay" },         { "pro-r", "reverb" },     { "valhalla", "reverb" },
        { "reverb", "reverb" },     { "saturn", "saturation" },  { "saturat", "saturation" }, { "tape", "saturation" },
        { "drive", "saturation" },  { "dist", "saturation" },    { "twin", "other" },       { "imager", "other" },
    };
    // Position settles a name that hits twice: "Tape Delay" contains both "delay" and "tape", and
    // "delay" stands earlier, so the answer is "delay".
    for (const auto& [word, category] : products)
        if (name.contains (word))
            return category;

    struct Group
    {
        std::initializer_list<const char*> words;
        const char* category;
    };
    static const Group groups[] = {
        { { "eq", "filter" }, "eq" },
        { { "comp", "dynamic", "limit" }, "dynamics" },
        { { "de-ess", "deess", "pro-ds" }, "de-esser" },
        { { "reverb", "verb", "room", "hall" }, "reverb" },
        { { "delay", "echo" }, "delay" },
        { { "sat", "tape", "dist", "drive" }, "saturation" },
    };
    for (const auto& group : groups)
        for (const auto* word : group.words)
            if (name.contains (word))
                return group.category;

    // An instrument whose name contains "drive" has already returned "saturation" by now, without
    // its flag being looked at.
    return description.isInstrument ? "instrument" : "other";
}
} // namespace morlex
