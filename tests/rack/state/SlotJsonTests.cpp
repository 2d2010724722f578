/*
 * Checks how a rack slot is turned into JSON and read back: which members appear and in what
 * order, how a plug-in description travels as one line of XML, and how a state block travels as
 * text. For state blocks JUCE's own encoder and decoder are the reference, so texts written by
 * either side must be readable by the other. Tables of named cases cover the variants, and
 * SCOPED_TRACE puts the row's name into a failure.
 */
#include "rack/state/SlotJson.h"
#include "support/MemberNames.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
// The two ids differ, so a reader that mixed them up would fail the isDuplicateOf check.
juce::PluginDescription sampleDescription()
{
    juce::PluginDescription d;
    d.name = "ZamComp";
    d.descriptiveName = "Compressor";
    d.pluginFormatName = "VST3";
    d.category = "Fx|Dynamics";
    d.manufacturerName = "Damien Zammit";
    d.version = "4.1";
    d.fileOrIdentifier = "/usr/lib/vst3/ZamComp.vst3";
    d.uniqueId = 1234;
    d.deprecatedUid = 99;
    d.numInputChannels = 2;
    d.numOutputChannels = 2;
    return d;
}

// The var takes over the new object by reference count, so nothing has to delete it. Properties
// keep the order of the list.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : members)
        o->setProperty (key, value);
    return juce::var (o);
}
} // namespace

TEST (SlotJson, MembersAreWrittenInOrderAndOnlyWhenTheyApply)
{
    const juce::MemoryBlock state ("abc", 3);
    const auto values = object ({ { "#0", "norm:0.5000000" } });

    // keys is the full expected member list in order. preset_edited appears only when true, and
    // params and exact_params only when they are objects, so the text "x" and the number 3 are
    // dropped. state_b64 is there in every row, even without a block.
    const struct { const char* name; const juce::MemoryBlock* state; juce::var params; bool edited; juce::var exact; juce::StringArray keys; } cases[] = {
        { "everything", &state, values, true, values,
          { "plugin", "preset_name", "preset_edited", "bypassed", "params", "exact_params", "state_b64" } },
        { "not edited, no parameter objects", &state, {}, false, {}, { "plugin", "preset_name", "bypassed", "state_b64" } },
        { "a parameter member that is no object", &state, juce::var ("x"), false, juce::var (3), { "plugin", "preset_name", "bypassed", "state_b64" } },
        { "no state block", nullptr, values, false, {}, { "plugin", "preset_name", "bypassed", "params", "state_b64" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SlotJsonParts parts;
        parts.presetName = "Warm";
        parts.presetEdited = c.edited;
        parts.bypassed = true;
        // A pointer, so that "no block" differs from an empty block: null gives an empty
        // state_b64, whereas an empty block would encode as "0.".
        parts.state = c.state;
        parts.params = c.params;
        parts.exactParams = c.exact;
        const auto json = rackSlotToJson (sampleDescription(), parts);
        EXPECT_EQ (test::memberNames (json), c.keys);
        EXPECT_EQ (json["preset_name"].toString(), "Warm");
        EXPECT_TRUE ((bool) json["bypassed"]);
        EXPECT_EQ (json["state_b64"].toString(), c.state != nullptr ? state.toBase64Encoding() : juce::String());
    }
}

TEST (SlotJson, PluginTextIsTheDescriptionXmlOnOneLineAndReadsBack)
{
    const auto text = pluginDescriptionText (sampleDescription());
    // One space stands between the XML declaration and the element, where a line break would
    // otherwise be.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PLUGIN "));
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));

    juce::PluginDescription read;
    ASSERT_TRUE (descriptionFromSlotJson (object ({ { "plugin", text } }), read));
    EXPECT_TRUE (read.isDuplicateOf (sampleDescription()));
    // isDuplicateOf compares the file and the ids but not the maker's name, which is therefore
    // checked by itself below.
    EXPECT_EQ (read.fileOrIdentifier, "/usr/lib/vst3/ZamComp.vst3");
    EXPECT_EQ (read.manufacturerName, "Damien Zammit");
}

TEST (SlotJson, AnUnreadableDescriptionBecomesUnknownPlugin)
{
    const struct { const char* name; juce::var slot; } cases[] = {
        { "no plugin member", object ({ { "preset_name", "x" } }) },
        { "empty text", object ({ { "plugin", "" } }) },
        { "not XML", object ({ { "plugin", "VST3 ZamComp" } }) },
        { "another element", object ({ { "plugin", "<PRESET name=\"a\"/>" } }) },
        { "nested past the limit", object ({ { "plugin", juce::String::repeatedString ("<PLUGIN>", 100) } }) },
        { "not an object at all", juce::var (7) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Starts out filled, so that anything a failed read left behind would show. A failure must
        // overwrite the name and empty the identifier.
        juce::PluginDescription read = sampleDescription();
        EXPECT_FALSE (descriptionFromSlotJson (c.slot, read));
        EXPECT_EQ (read.name, "unknown plugin");
        EXPECT_TRUE (read.fileOrIdentifier.isEmpty());
    }
}

TEST (SlotJson, StateBlocksAreWrittenAndReadExactlyAsTheFrameworkDoes)
{
    // The fixed seed gives the same bytes on every run, so a failing size can be repeated.
    juce::Random random (7);
    // A character carries six bits, so the small sizes pass through each way a block can end: 3
    // bytes fill 4 characters exactly, while 1 byte needs 2 with bits to spare.
    for (const int size : { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 1000, 65537 })
    {
        SCOPED_TRACE (size);
        juce::MemoryBlock bytes ((size_t) size);
        random.fillBitsRandomly (bytes.getData(), bytes.getSize());

        const auto text = encodeStateBlock (bytes);
        EXPECT_EQ (text, bytes.toBase64Encoding());

        juce::MemoryBlock ours, theirs;
        ASSERT_TRUE (decodeStateBlock (text, ours));
        EXPECT_EQ (ours, bytes);

        // Characters outside the alphabet but inside its range count as 0; others are skipped.
        const auto damaged = text.replaceSection (text.indexOfChar ('.') + 1, 0, ",\n ");
        // The length of 0 makes replaceSection an insertion right after the dot. The comma takes
        // up a place of six bits and shifts what follows, so the result is compared with JUCE's
        // decoding and not with bytes.
        ASSERT_TRUE (theirs.fromBase64Encoding (damaged));
        ASSERT_TRUE (decodeStateBlock (damaged, ours));
        EXPECT_EQ (ours, theirs);
    }
}

TEST (SlotJson, StateBlocksRoundTripAndDamagedTextsAreRefused)
{
    juce::MemoryBlock bytes (1000);
    juce::Random random (42);
    random.fillBitsRandomly (bytes.getData(), bytes.getSize());

    juce::MemoryBlock decoded;
    ASSERT_TRUE (decodeStateBlock (bytes.toBase64Encoding(), decoded));
    EXPECT_EQ (decoded, bytes);

    // A count of zero with nothing after the dot is the valid text of an empty block, unlike the
    // empty text refused below.
    ASSERT_TRUE (decodeStateBlock ("0.", decoded));
    EXPECT_EQ (decoded.getSize(), 0u);
    EXPECT_EQ (juce::MemoryBlock().toBase64Encoding(), "0.");

    // Each row breaks one rule. "-4.AAAAAA" has 36 bits, enough for 4 bytes, so only the sign is
    // wrong; "AB" has 12 bits, room for one whole byte against the two thousand million claimed.
    // What decoded holds after a refusal is not checked.
    const struct { const char* name; const char* text; } refused[] = {
        { "empty", "" },
        { "no dot", "12AbCd" },
        { "no count", ".AbCd" },
        { "a negative count", "-4.AAAAAA" },
        { "a count the text cannot carry", "2000000000.AB" },
        { "a count past any block", "99999999999999.AB" },
        { "a count that is no number", "1x.AAAA" },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.name);
        EXPECT_FALSE (decodeStateBlock (c.text, decoded));
    }
}
} // namespace morlex
