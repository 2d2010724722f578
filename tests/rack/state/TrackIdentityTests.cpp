/*
 * Checks the name and colour that identify a track: how names are cleaned, whether saved data or
 * the host has the say, and what becomes of malformed input. The setters return whether the
 * identity changed, and toJson is void while there is nothing to save.
 */
#include "rack/state/TrackIdentity.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
juce::var track (const juce::String& json) { return juce::JSON::parse (json); }
juce::String text (const juce::var& value) { return juce::JSON::toString (value, true); }
} // namespace

TEST (TrackIdentity, NamesAreCleanedOfControlCharactersTrimmedAndCutAtOneHundred)
{
    struct Case
    {
        const char* name;
        juce::String in;
        juce::String out;
    };
    // A newline inside a name becomes a space. In the "trimmed before the cut" row, trimming first
    // leaves 102 characters; the cut at 100 leaves 99 b's and a space, and that space goes too.
    // Cutting first would have kept only 98 b's.
    const Case cases[] = {
        { "tab and newline", "\tLead\nVox \x7f", "Lead Vox" },
        { "spaces only", "   ", "" },
        { "long", juce::String::repeatedString ("a", 150), juce::String::repeatedString ("a", 100) },
        { "trimmed before the cut", "  " + juce::String::repeatedString ("b", 99) + "  c", juce::String::repeatedString ("b", 99) },
        { "unicode kept", juce::String::fromUTF8 ("Ch\xc5\x93ur"), juce::String::fromUTF8 ("Ch\xc5\x93ur") },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (TrackIdentity::sanitiseName (row.in), row.out);
    }
}

TEST (TrackIdentity, SavedIdentityCountsOnlyUntilTheHostReports)
{
    TrackIdentity identity;
    EXPECT_TRUE (identity.toJson().isVoid());

    EXPECT_TRUE (identity.setFromSaved (track (R"({"name":"Drums","colour":"#A0b1C2"})")));
    EXPECT_EQ (text (identity.toJson()), R"({"name": "Drums", "colour": "#a0b1c2"})");
    // The same identity again is no change. The stored colour is already in lower case.
    EXPECT_FALSE (identity.setFromSaved (track (R"({"name":"Drums","colour":"#a0b1c2"})")));

    // The host's empty name keeps the current one; its colour replaces the saved one.
    EXPECT_TRUE (identity.updateFromHost ({}, 0xff102030u));
    // The top byte of the host's value is left out: 0xff102030 becomes #102030.
    EXPECT_EQ (text (identity.toJson()), R"({"name": "Drums", "colour": "#102030"})");
    EXPECT_FALSE (identity.updateFromHost ("Drums", std::nullopt));
    // The host has reported by now, so a saved name is refused even though it differs.
    EXPECT_FALSE (identity.setFromSaved (track (R"({"name":"Bass"})")));
    EXPECT_EQ (identity.name(), "Drums");
}

TEST (TrackIdentity, MalformedSavedColoursAreIgnoredAndANonObjectClears)
{
    // A missing hash, a digit that is not hexadecimal, seven digits, and a number instead of text.
    // The name beside the colour is still taken.
    const char* malformed[] = { R"({"name":"X","colour":"102030"})", R"({"name":"X","colour":"#12345g"})",
                                R"({"name":"X","colour":"#1234567"})", R"({"name":"X","colour":7})" };
    for (const auto* json : malformed)
    {
        SCOPED_TRACE (json);
        TrackIdentity identity;
        identity.setFromSaved (track (json));
        EXPECT_EQ (text (identity.toJson()), R"({"name": "X"})");
    }

    TrackIdentity identity;
    identity.setFromSaved (track (R"({"colour":"#000001"})"));
    // A colour alone is enough for an object, and the empty name is written with it.
    EXPECT_EQ (text (identity.toJson()), R"({"name": "", "colour": "#000001"})");
    EXPECT_TRUE (identity.setFromSaved (juce::var ("Drums")));
    EXPECT_TRUE (identity.toJson().isVoid());
}
} // namespace morlex
