/*
 * Checks how a parameter key written by a person or tool is turned into a parameter index.
 * Readings go from strict to loose: the exact name, an index key, the normalised name, a name that
 * begins with the key, and one that contains it. A key that fits several different names, or none,
 * gives -1 and a message instead of a guess. The helpers for normalising, parsing index keys and
 * measuring edit distance are then tested alone.
 */
#include "catalogue/KeyResolution.h"
#include "StubProcessor.h"
#include "support/JucePrinters.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace morlex
{
namespace
{
// One key tried on a processor with the given parameter names, whose positions are the indexes. A
// case that fails expects -1 together with its message.
struct KeyCase
{
    std::vector<const char*> parameters;
    const char* key;
    int expected;
    const char* error; // the whole message, or null when the key resolves
};
} // namespace

TEST (KeyResolution, ResolvesStrictReadingsBeforeLooseOnesAndNeverGuesses)
{
    // Seven matches are more than the message spells out: it names the first five and then puts
    // "...".
    const std::vector<const char*> seven { "Band 1 Level", "Band 2 Level", "Band 3 Level", "Band 4 Level",
                                           "Band 5 Level", "Band 6 Level", "Band 7 Level" };
    // A stricter reading ends the search. "gain" picks "Gain Reduction" at 2 because that begins
    // with it, although two other names contain it. "OUT-GAIN" normalises to "out gain", which
    // fits both 1 and 2, and the first wins. Two parameters both called "Release" are no ambiguity
    // for "rel" either, while "Threshold" and "Thru" are one for "thr".
    const KeyCase cases[] = {
        // Exact names win, letter case ignored, even where the key is part of others.
        { { "Gain", "Output Gain" }, "gain", 0, nullptr },
        { { "gain", "Gain" }, "GAIN", 0, nullptr },
        { { "#x", "Mix" }, "#X", 0, nullptr },
        // Index keys.
        { { "Gain", "Mix", "Tone" }, "#1", 1, nullptr },
        { { "Gain", "Mix", "Tone" }, "# 2 ", 2, nullptr },
        { { "Gain", "Mix", "Tone" }, "#3", -1, "no parameter at that index (0..2)" },
        { { "Gain", "Mix", "Tone" }, "#x", -1, "\"#x\" is not a valid parameter index (expected #0, #1, ... as get_params reports)" },
        { { "Gain", "Mix", "Tone" }, "#", -1, "\"#\" is not a valid parameter index (expected #0, #1, ... as get_params reports)" },
        { { "Gain", "Mix", "Tone" }, "#-1", -1, "\"#-1\" is not a valid parameter index (expected #0, #1, ... as get_params reports)" },
        { { "Gain" }, "#mix", -1, "\"#mix\" is not a valid parameter index (expected #0, #1, ... as get_params reports)" },
        { {}, "#0", -1, "this plugin has no parameters" },
        // Normalised names, then names that begin with the key, then names that hold it.
        { { "Input Gain", "Output Gain" }, "input_gain", 0, nullptr },
        { { "Dry", "\"Out\"  Gain", "out_gain" }, "OUT-GAIN", 1, nullptr },
        { { "Input Gain", "Output Gain", "Gain Reduction" }, "gain", 2, nullptr },
        { { "Threshold", "Thru" }, "thr", -1, "\"thr\" starts 2 parameters (Threshold, Thru); write the full name" },
        { { "Input Gain", "Output Gain", "Gain Reduction" }, "put gain", -1,
          "\"put gain\" is part of 2 parameters (Input Gain, Output Gain); write the full name" },
        { seven, "level", -1,
          "\"level\" is part of 7 parameters (Band 1 Level, Band 2 Level, Band 3 Level, Band 4 Level, Band 5 Level, ...); write the full name" },
        { { "Release", "Release" , "Attack" }, "rel", 0, nullptr },
        // Suggestions only: a key that fits nothing never resolves.
        { { "Release", "Attack" }, "relase", -1, "unknown parameter; did you mean Release?" },
        { { "Attack", "Attack Curve", "Mix" }, "attack time", -1, "unknown parameter; did you mean Attack Curve, Attack?" },
        { { "Low Gain", "Mid Gain", "High Gain", "Air Gain", "Mix" }, "gain x", -1,
          "unknown parameter; did you mean Low Gain, Mid Gain, Air Gain?" },
        { { "Gain" }, "zzzzzz", -1, "unknown parameter" },
        { { "Gain" }, "\"-_ '", -1, "unknown parameter" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.key);
        test::StubProcessor processor (c.parameters);
        // The starting text shows whether the error was written: a key that resolves must leave it
        // as it was.
        juce::String error ("untouched");
        EXPECT_EQ (resolveKey (processor, juce::CharPointer_UTF8 (c.key), error), c.expected);
        EXPECT_EQ (error, c.error != nullptr ? juce::String (c.error) : juce::String ("untouched"));
    }
}

TEST (KeyResolution, NormalisedNamesDropQuotesAndReadSeparatorsAsSpaces)
{
    // Quotes vanish without leaving a space, so "It's" becomes "its". Runs of underscores,
    // hyphens, tabs and spaces become one space, and none remain at the ends. Some literals are
    // split because a hex escape would otherwise swallow a following letter such as the D of
    // "Drive".
    const std::pair<const char*, const char*> cases[] = {
        { "Output_Gain", "output gain" },
        { "output-gain", "output gain" },
        { "\"Output  Gain\"", "output gain" },
        { "\xe2\x80\x98" "Drive\xe2\x80\x99 \xe2\x80\x9c" "Amt\xe2\x80\x9d", "drive amt" },
        { "It's `x`", "its x" },
        { "\xe2\x80\x9aLow\xe2\x80\x9b", "\xe2\x80\x9alow\xe2\x80\x9b" }, // low quotes stay
        { "  Tab\tSeparated  ", "tab separated" },
        { "--__ ''", "" },
    };
    for (const auto& [text, expected] : cases)
    {
        SCOPED_TRACE (text);
        // The bytes are marked as UTF-8 on both sides, as juce::String would not decode the curly
        // quotes from a plain char pointer.
        EXPECT_EQ (normaliseName (juce::CharPointer_UTF8 (text)), juce::String (juce::CharPointer_UTF8 (expected)));
    }
}

TEST (KeyResolution, IndexKeysAreHashAndPlainDigitsOnly)
{
    // Spaces may follow the hash or the digits but not come first, and a sign is refused. Too many
    // digits give the largest int instead of wrapping round, so such a key can't land on a real
    // parameter by accident.
    const std::pair<const char*, int> cases[] = {
        { "#12", 12 }, { "# 12 ", 12 }, { "#0", 0 }, { "#", -1 }, { "#-1", -1 }, { "#+1", -1 },
        { "#1a", -1 }, { "12", -1 }, { " #1", -1 }, { "#99999999999", std::numeric_limits<int>::max() },
    };
    for (const auto& [key, expected] : cases)
    {
        SCOPED_TRACE (key);
        EXPECT_EQ (parseIndexKey (key), expected);
    }
}

TEST (KeyResolution, EditDistanceCountsCodePoints)
{
    // Three edits: k becomes s, e becomes i, and g is added.
    EXPECT_EQ (levenshtein ("kitten", "sitting"), 3);
    EXPECT_EQ (levenshtein ("", "abc"), 3);
    EXPECT_EQ (levenshtein ("abc", ""), 3);
    // The micro sign takes two bytes in UTF-8 but is one code point, so swapping it for u is one
    // edit; counting bytes would give 2.
    EXPECT_EQ (levenshtein (juce::CharPointer_UTF8 ("\xc2\xb5s"), "us"), 1);
}
} // namespace morlex
