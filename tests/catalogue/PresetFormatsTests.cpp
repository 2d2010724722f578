/*
 * Checks how preset files of several layouts are parsed, matched to a plug-in's saved state and
 * written into it. Inputs are mostly assembled field by field with ByteWriter, so lengths, byte
 * order and tags are visible in the test and one wrong field can be planted in otherwise good
 * data. A state is a list of StateChunk items, and finders answer with a pointer into that list or
 * with an offset, so the list has to outlive the result. Rebuilt blobs are compared byte for byte
 * with expected ones. Bad input shows as false, nullptr, an empty optional, block or string, or an
 * error text.
 */
#include "support/ByteWriter.h"
#include "catalogue/BankChunk.h"
#include "catalogue/EmbeddedState.h"
#include "catalogue/FfpPreset.h"
#include "catalogue/PresetBytes.h"
#include "catalogue/XmlPreset.h"
#include "catalogue/WavesPreset.h"
#include "support/JucePrinters.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

namespace morlex
{
using test::ByteWriter;

namespace
{
// The id is fixed to "IComponent"; a test that needs another id writes the StateChunk out itself.
StateChunk chunkOf (const juce::MemoryBlock& bytes) { return { "IComponent", bytes }; }

// Copies up to the closing zero but not the zero itself, so text with an embedded zero byte would
// be cut short.
juce::MemoryBlock textBytes (const char* text) { return { text, std::strlen (text) }; }

// Writes "FFBS", a fixed word, the value count, the floats, the id, a second fixed word, the
// name's length and the name, then the tail with no length of its own. The odd words 0x1234 and
// 0x99 let a test see that a rebuild copies them. With three values the id starts at byte 4 + 4 +
// 4 + 12 = 24.
ByteWriter ffbsBlob (std::initializer_list<float> values, const char* id, const char* name, const char* tail)
{
    ByteWriter blob;
    blob.tag ("FFBS").le32 (0x1234).le32 ((juce::uint32) values.size()).floats (values).tag (id).le32 (0x99)
        .le32 ((juce::uint32) std::strlen (name)).tag (name).tag (tail);
    return blob;
}

FfpPreset parsedFfp (const juce::MemoryBlock& bytes)
{
    // EXPECT_TRUE does not end the test, so after a failed parse the caller still gets this preset
    // and its later checks run on whatever parse left in it.
    FfpPreset preset;
    EXPECT_TRUE (preset.parse (bytes));
    return preset;
}
} // namespace

TEST (PresetFormats, FfpFilesParseOnlyWhenEveryValueIsThere)
{
    // The smallest good file has 16 bytes: id, version, count and one float. "AB\x01" is split
    // from "D" because a hex escape takes in every hex digit that follows and would swallow the D.
    // A count of 0xffffffff wraps when multiplied by four in 32 bits, so the size check has to
    // hold for it too.
    const std::pair<ByteWriter, bool> cases[] = {
        { ByteWriter().tag ("ABCD").le32 (1).le32 (1), false },                     // 12 bytes lack the value
        { ByteWriter().tag ("ABCD").le32 (1).le32 (1).floats ({ 0.5f }), true },
        { ByteWriter().tag ("ABCD").le32 (1).le32 (0).floats ({ 0.5f }), false },   // no values
        { ByteWriter().tag ("AB\x01" "D").le32 (1).le32 (1).floats ({ 0.5f }), false },
        { ByteWriter().tag ("ABCD").le32 (1).le32 (0xffffffffu).floats ({ 0.5f }), false },
        { ByteWriter().tag ("ABCD").le32 (1).tag ("xyz"), false },                  // 11 bytes
    };
    for (const auto& [bytes, ok] : cases)
    {
        SCOPED_TRACE (bytes.size());
        FfpPreset preset;
        EXPECT_EQ (preset.parse (bytes), ok);
    }

    // Space and tilde are accepted in an id, unlike the control byte above. The version goes in as
    // unsigned bits and comes back as a signed -3. Whatever follows the two counted floats, here
    // five bytes, ends up in extra.
    const auto preset = parsedFfp (ByteWriter().tag ("Q~ z").le32 ((juce::uint32) -3).le32 (2).floats ({ 0.25f, 0.5f }).tag ("CuSVx"));
    EXPECT_EQ (preset.id, "Q~ z");
    EXPECT_EQ (preset.version, -3);
    EXPECT_EQ (preset.values, (std::vector<float> { 0.25f, 0.5f }));
    EXPECT_EQ (preset.extra, textBytes ("CuSVx"));
}

TEST (PresetFormats, RebuiltFfbsBlobCarriesThePresetsValuesAndNameAndKeepsTheRest)
{
    // Three values and a three-letter name, while the presets bring five values or one and names
    // of four letters or one. Each rebuild therefore has to move what follows those fields and
    // rewrite both counts.
    const auto blob = chunkOf (ffbsBlob ({ 0.1f, 0.2f, 0.3f }, "ABCD", "Old", "xxCuSVold-section"));
    const auto plain = parsedFfp (ByteWriter().tag ("ABCD").le32 (1).le32 (5).floats ({ 1, 2, 3, 4, 5 }));
    const auto custom = parsedFfp (ByteWriter().tag ("ABCD").le32 (1).le32 (1).floats ({ 9 }).tag ("CuSVnew"));
    const auto notCustom = parsedFfp (ByteWriter().tag ("ABCD").le32 (1).le32 (1).floats ({ 9 }).tag ("junk"));

    // The value count goes from 3 to 5 and the name length from 3 to 4. The words 0x1234 and 0x99
    // come from the blob; the preset's own version, 1, is not written.
    EXPECT_EQ (makeStateBlob (blob, plain, "Warm"),
               ByteWriter().tag ("FFBS").le32 (0x1234).le32 (5).floats ({ 1, 2, 3, 4, 5 }).tag ("ABCD").le32 (0x99)
                   .le32 (4).tag ("Warm").tag ("xxCuSVold-section").block());
    // The preset's custom-data section replaces the blob's from its "CuSV" on.
    EXPECT_EQ (makeStateBlob (blob, custom, "W"),
               ByteWriter().tag ("FFBS").le32 (0x1234).le32 (1).floats ({ 9 }).tag ("ABCD").le32 (0x99).le32 (1).tag ("W")
                   .tag ("xxCuSVnew").block());
    // Trailing preset bytes without "CuSV" are no section, so "junk" is ignored and the blob's old
    // section stays.
    EXPECT_EQ (makeStateBlob (blob, notCustom, "W"),
               ByteWriter().tag ("FFBS").le32 (0x1234).le32 (1).floats ({ 9 }).tag ("ABCD").le32 (0x99).le32 (1).tag ("W")
                   .tag ("xxCuSVold-section").block());
    // A blob without a section keeps its tail, and the preset's section is not added.
    const auto noSection = chunkOf (ffbsBlob ({ 0.1f }, "ABCD", "Old", "tail"));
    EXPECT_EQ (makeStateBlob (noSection, custom, "W"),
               ByteWriter().tag ("FFBS").le32 (0x1234).le32 (1).floats ({ 9 }).tag ("ABCD").le32 (0x99).le32 (1).tag ("W")
                   .tag ("tail").block());

    // The name claims 50 bytes and five follow. The result is an empty block, not a blob cut
    // short, so a caller can test for emptiness.
    const auto nameTooLong = chunkOf (ByteWriter().tag ("FFBS").le32 (0).le32 (1).floats ({ 0 }).tag ("ABCD").le32 (0).le32 (50).tag ("short"));
    EXPECT_TRUE (makeStateBlob (nameTooLong, plain, "Warm").isEmpty());
}

TEST (PresetFormats, FfbsBlobsAreFoundByIdAndCheckedForTheirValues)
{
    // The first chunk has the right tag and nothing after it, so the search has to give it up
    // within its four bytes and go on to the second.
    const std::vector<StateChunk> chunks { { "Other", textBytes ("FFBS") },
                                           { "IComponent", ffbsBlob ({ 100.0f, 0.5f }, "ABCD", "n", "") } };
    EXPECT_EQ (findFfbsBlob (chunks, "ABCD"), &chunks[1]);
    EXPECT_EQ (findFfbsBlob (chunks, "ABCE"), nullptr);
    // Nine floats are claimed, 36 bytes, but only one float and the id follow.
    EXPECT_EQ (findFfbsBlob ({ chunkOf (ByteWriter().tag ("FFBS").le32 (0).le32 (9).floats ({ 1 }).tag ("ABCD")) }, "ABCD"), nullptr);

    const auto values = [] (std::initializer_list<float> v) { FfpPreset p; p.values = v; return p; };
    // The allowed difference grows with the value: 0.0009 passes at 100, while 0.00002 fails at
    // 0.5. Relative to the value these are about 9 and 40 millionths, and the 0.000004 accepted at
    // 0.5 is 8 millionths. A single fixed tolerance could not give all three answers.
    EXPECT_TRUE (blobHoldsValues (chunks, "IComponent", values ({ 100.0009f, 0.500004f })));
    EXPECT_FALSE (blobHoldsValues (chunks, "IComponent", values ({ 100.0f, 0.50002f })));
    // A preset with fewer values than the blob matches if those it has agree. One value more than
    // the blob holds is a mismatch, even when it is zero.
    EXPECT_TRUE (blobHoldsValues (chunks, "IComponent", values ({ 100.0f })));
    EXPECT_FALSE (blobHoldsValues (chunks, "IComponent", values ({ 100.0f, 0.5f, 0.0f })));
    EXPECT_FALSE (blobHoldsValues (chunks, "Other", values ({ 100.0f })));
    EXPECT_FALSE (blobHoldsValues (chunks, "Missing", values ({ 100.0f })));
}

TEST (PresetFormats, PresetMapsAreLookedUpByIdAndVersionInsideTheBundle)
{
    test::TemporaryFolder bundle;
    bundle.write ("Contents/Resources/PresetMap_ABCD_3.ffpresetmap", "map");
    bundle.write ("Contents/Resources/PresetMap_ABCD_-1.ffpresetmap", "map");
    bundle.write ("Contents/Resources/PresetMap_A:B*_2.ffpresetmap", "map");
    bundle.write ("Contents/Resources/PresetMap_?\"<|_2.ffpresetmap", "map");
    bundle.write ("Contents/Resources/PresetMap_AB_2.ffpresetmap", "map"); // the first id made legal
    // The first bundle does not exist; it has to be passed over without ending the search.
    const std::vector<juce::File> bundles { juce::File ("/nonexistent"), bundle.get() };
    EXPECT_TRUE (hasPresetMap (bundles, "ABCD", 3));
    EXPECT_TRUE (hasPresetMap (bundles, "ABCD", -1));
    // Punctuation is part of the vendor's id: the file is looked up under exactly that name.
    EXPECT_TRUE (hasPresetMap (bundles, "A:B*", 2));
    EXPECT_TRUE (hasPresetMap (bundles, "?\"<|", 2));
    // Stripped of its punctuation this id would be "AB" and would hit PresetMap_AB_2. The lookup
    // uses the id as it stands, so nothing is found.
    EXPECT_FALSE (hasPresetMap (bundles, "A?B:", 2));
    EXPECT_FALSE (hasPresetMap (bundles, "ABCD", 4));
    EXPECT_FALSE (hasPresetMap (bundles, "ABCE", 3));
    EXPECT_FALSE (hasPresetMap (bundles, "../x", 3));
    EXPECT_FALSE (hasPresetMap ({}, "ABCD", 3));
}

TEST (PresetFormats, BankChunksAreFoundByTheTextsFormatWordAndRebuiltAroundTheNewText)
{
    // The text starts at byte 160, after "CcnK", the outer size, "FBCh", 144 zeros and the text
    // length. The outer size counts everything behind itself: 4 + 144 + 4 = 152 plus the text.
    // sizeSlack falsifies only the outer size, leaving the text length right.
    const auto bank = [] (const char* text, juce::uint32 sizeSlack = 0)
    {
        const auto length = (juce::uint32) std::strlen (text);
        return ByteWriter().tag ("CcnK").be32 (length + 152 + sizeSlack).tag ("FBCh").zeros (144).be32 (length).tag (text);
    };
    // Ten bytes in front give the bank a nonzero offset, and seven behind it show what a rebuild
    // does with the rest.
    const auto state = ByteWriter().tag ("0123456789").bytes (bank ("HVBANK;a=1;")).tag ("TRAILER");
    const std::vector<StateChunk> chunks { chunkOf (state) };

    // The new text shares the word before the first ";" with the stored one; its settings differ
    // and it is four bytes longer, so neither can be part of the match.
    const auto found = findBankChunk (chunks, textBytes ("HVBANK;a=2;b=3;"));
    ASSERT_TRUE (found.has_value());
    EXPECT_EQ (found->chunk, &chunks[0]);
    EXPECT_EQ (found->offset, 10u);

    // The ten leading bytes are kept and both sizes follow the new text, 15 + 152 = 167 and 15.
    // The result ends with that text: "TRAILER" is not carried over.
    const auto rebuilt = rebuildBankChunk (chunks[0], 10, textBytes ("HVBANK;a=2;b=3;"));
    EXPECT_EQ (rebuilt, ByteWriter().tag ("0123456789").tag ("CcnK").be32 (15 + 152).tag ("FBCh").zeros (144).be32 (15)
                            .tag ("HVBANK;a=2;b=3;").block());

    // In the fourth entry the outer size is one too high. In the last the two sizes agree with
    // each other, 900 + 152 and 900, but only seven bytes of text are there, so agreement alone
    // does not make a bank.
    const std::pair<std::vector<StateChunk>, const char*> misses[] = {
        { chunks, "HVB;a=1;" },                  // the format word must be longer than three characters
        { chunks, "HVBANK" },                    // no ";" at all
        { chunks, "HVBANX;a=1;" },
        { { chunkOf (bank ("HVBANK;a=1;", 1)) }, "HVBANK;a=1;" },                      // sizes disagree
        { { chunkOf (ByteWriter().tag ("CcnK").be32 (900 + 152).tag ("FBCh").zeros (144).be32 (900).tag ("HVBANK;")) },
          "HVBANK;" },                                                                 // data past the end
    };
    for (const auto& [where, text] : misses)
    {
        SCOPED_TRACE (text);
        EXPECT_FALSE (findBankChunk (where, textBytes (text)).has_value());
    }
}

TEST (PresetFormats, NksPayloadIsTheFirstWholePluginChunk)
{
    // The size after "RIFF" is left at zero in all these containers, so the chunk walk must take
    // its end from the data and not from that field.
    const auto riff = [] (const ByteWriter& chunks) { return ByteWriter().tag ("RIFF").le32 (0).tag ("NIKS").bytes (chunks); };
    const auto payload = textBytes ("plugin-state-bytes");

    // An odd-length chunk is followed by one pad byte.
    EXPECT_EQ (nksPluginChunk (riff (ByteWriter().tag ("NISI").le32 (3).tag ("abc").zeros (1).tag ("PCHK").le32 (18).bytes (payload))),
               payload);
    // The three data bytes end at byte 23, the walk skips a pad byte to 24 and lands one byte
    // inside "PCHK", which it then does not recognise.
    EXPECT_TRUE (nksPluginChunk (riff (ByteWriter().tag ("NISI").le32 (3).tag ("abc").tag ("PCHK").le32 (18).bytes (payload)))
                     .isEmpty()); // the pad byte is missing, so the walk is off
    EXPECT_TRUE (nksPluginChunk (riff (ByteWriter().tag ("PCHK").le32 (19).bytes (payload))).isEmpty()); // claims too much
    // Exactly 20 bytes, a 12-byte header and one empty chunk: long enough to be walked, but
    // without a "PCHK".
    EXPECT_TRUE (nksPluginChunk (riff (ByteWriter().tag ("NISI").le32 (0))).isEmpty());
    EXPECT_TRUE (nksPluginChunk (riff (ByteWriter().tag ("abc"))).isEmpty()); // shorter than 20
    EXPECT_EQ (nksPluginChunk (payload), payload);                             // not a container: all of it
}

TEST (PresetFormats, EmbeddedStatesAreFoundByTheirFirstFourBytesAndASensibleLength)
{
    const auto state = textBytes ("STATEhead-and-values");
    const std::vector<StateChunk> chunks { chunkOf (state) };
    const auto find = [&chunks] (const juce::MemoryBlock& data) { return findEmbeddedState (chunks, data); };

    // Data that is the state itself needs no size field: at offset 0 the length is all there is,
    // 20 bytes.
    auto whole = find (state);
    ASSERT_TRUE (whole.has_value());
    EXPECT_EQ (whole->offset, 0u);
    EXPECT_EQ (whole->length, state.getSize());

    // At positions 1 to 3 there is no room for a size field; the search goes on.
    const auto early = find (ByteWriter().tag ("xx").tag ("STATEhea").be32 (12).tag ("STATEhead-and"));
    // The first copy sits at byte 2 with two bytes ahead of it. The second is at 2 + 8 + 4 = 14,
    // and the field before it says 12, which fits in the 13 bytes left.
    ASSERT_TRUE (early.has_value());
    EXPECT_EQ (early->offset, 14u);
    EXPECT_EQ (early->length, 12u);

    // A framework's state begins with a tag and a length that differ in length between presets:
    // the first four bytes are what must match, the rest is the plug-in's to judge.
    const auto framed = find (ByteWriter().be32 (16).tag ("STATother-bytes-here"));
    // Twenty bytes follow the field and 16 are taken, so the length comes from the field and not
    // from the end of the data.
    ASSERT_TRUE (framed.has_value());
    EXPECT_EQ (framed->offset, 4u);
    EXPECT_EQ (framed->length, 16u);
    EXPECT_FALSE (find (ByteWriter().be32 (16).tag ("STAxother-bytes-here")).has_value());

    // remaining counts from the start of the copy to the end of the data. An expected length of 0
    // stands for no match at all.
    struct LengthCase
    {
        juce::uint32 field; // the four bytes before the copy, read big-endian
        juce::uint32 remaining;
        juce::uint64 expected;
    };
    // The field is tried in both byte orders. 0x00010000 is 65536 big-endian and 256
    // little-endian: 65536 wins when it fills the rest exactly, otherwise the smaller 256 does,
    // even with 70000 bytes left. 0x28 is 40, and its other reading is far too large. The last row
    // has no usable reading, so nothing is found.
    const LengthCase lengths[] = {
        { 0x00010000, 65536, 65536 }, { 0x00010000, 70000, 256 }, { 0x00010000, 1000, 256 },
        { 0x00000028, 40, 40 }, { 0x00000028, 5000, 40 }, { 0x00000004, 5000, 0 }, // 4 and 0x04000000 both invalid
    };
    for (const auto& c : lengths)
    {
        SCOPED_TRACE (juce::String::toHexString ((int) c.field) + " with " + juce::String (c.remaining));
        auto data = ByteWriter().tag ("head").be32 (c.field).bytes (state);
        // The subtraction is unsigned, so remaining must be at least the state's 20 bytes; the
        // smallest row has 40.
        data.zeros (c.remaining - state.getSize());
        const auto found = find (data);
        EXPECT_EQ (found ? found->length : 0u, c.expected);
        // "head" and the field take eight bytes. The row without a match falls back to 8 so that
        // only its length check counts.
        EXPECT_EQ (found ? found->offset : 8u, 8u);
    }

    // A VST2 program file whose opaque chunk is the state: found at 60 with the big-endian size.
    const auto fxp = ByteWriter().tag ("CcnK").be32 (52 + (juce::uint32) state.getSize()).tag ("FPCh").be32 (1).tag ("HvFx")
                         .be32 (1).be32 (4).zeros (28).be32 ((juce::uint32) state.getSize()).bytes (state);
    // Guards the fixture: the fields ahead of the state take 28 + 28 + 4 = 60 bytes, and the
    // offset below relies on that.
    ASSERT_EQ (fxp.size(), 60 + state.getSize());
    const auto program = find (fxp);
    ASSERT_TRUE (program.has_value());
    EXPECT_EQ (program->offset, 60u);
    EXPECT_EQ (program->length, state.getSize());

    // A state that begins with four zero bytes gives no match although the data is identical, and
    // neither does one of only five bytes.
    EXPECT_FALSE (findEmbeddedState ({ chunkOf (ByteWriter().zeros (4).tag ("ABCDEFGH")) }, ByteWriter().zeros (4).tag ("ABCDEFGH")));
    EXPECT_FALSE (findEmbeddedState ({ chunkOf (textBytes ("short")) }, textBytes ("short and more")));
}

TEST (PresetFormats, WavesChunksAreMatchedBySubComponentThenByNameAndKeepTheirLengthsRight)
{
    // The code is at byte 12 and the XML at 28. The second length counts "XPst" and the XML; the
    // first counts the whole chunk, itself and "TAIL" included, which is that length plus 28.
    // lengthSlack falsifies only the second.
    const auto xpst = [] (const char* code, const juce::String& xml, juce::uint32 lengthSlack = 0)
    {
        const auto length = (juce::uint32) xml.getNumBytesAsUTF8() + 4;
        return ByteWriter().be32 (length + 24 + 4).zeros (8).tag (code).zeros (4).be32 (length + lengthSlack).tag ("XPst")
            .text (xml).tag ("TAIL");
    };
    const juce::String xml ("<Preset><PluginName>Renaissance</PluginName><Parameters Type=\"RealWorld\">1 2 3</Parameters></Preset>");
    const std::vector<StateChunk> chunks { chunkOf (xpst ("RCMP", xml)) };

    const auto preset = [] (const char* subComps, const char* pluginSubComp, const char* name)
    {
        return juce::String ("<PresetChunkXMLTree><Preset SubComp=\"") + subComps + "\"><PresetHeader><PluginName>" + name
               + "</PluginName><PluginSubComp>" + pluginSubComp + "</PluginSubComp></PresetHeader>"
               + "<Parameters Type=\"RealWorld\">4 5 6</Parameters></Preset></PresetChunkXMLTree>";
    };
    // Three ways to match, each tried with the others spoiled: a code in the comma-separated
    // SubComp list, the PluginSubComp element, and last the plug-in name.
    EXPECT_EQ (findXpstChunk (chunks, preset ("XX01,RCMP", "XX01", "Other")), &chunks[0]);
    EXPECT_EQ (findXpstChunk (chunks, preset ("XX01", "RCMP", "Other")), &chunks[0]);
    EXPECT_EQ (findXpstChunk (chunks, preset ("XX01", "XX02", "Renaissance")), &chunks[0]);
    EXPECT_EQ (findXpstChunk (chunks, preset ("XX01", "XX02", "Other")), nullptr);
    // Empty fields match nothing; otherwise a preset without a name could claim an unrelated
    // chunk.
    EXPECT_EQ (findXpstChunk (chunks, preset ("XX01", "", "")), nullptr);
    EXPECT_EQ (findXpstChunk ({ chunkOf (xpst ("RCMP", xml, 1000)) }, preset ("RCMP", "", "")), nullptr); // XML past the end
    // The code stands at its usual place but no "XPst" follows, so the code alone is not enough.
    EXPECT_EQ (findXpstChunk ({ chunkOf (ByteWriter().zeros (12).tag ("RCMP").zeros (16)) }, preset ("RCMP", "", "")), nullptr);

    EXPECT_EQ (realWorldParameters (preset ("", "", "")), "4 5 6");
    // Without the closing tag the text has no known end, and the answer is empty instead of the
    // rest of the input.
    EXPECT_EQ (realWorldParameters ("<Parameters Type=\"RealWorld\">4 5 6"), "");
    EXPECT_EQ (xmlElementText ("<a><PluginName> Name </PluginName>", "PluginName"), "Name");
    EXPECT_EQ (xmlElementText ("<a>", "PluginName"), "");

    // The parameter text grows from 5 to 15 characters, so both lengths must rise by 10 and "TAIL"
    // must move along. The expected chunk comes from the same helper, which works both lengths out
    // afresh.
    const auto replaced = replaceRealWorldParameters (chunks[0], "1 2 3 4 5 6 7 8");
    const juce::String longer ("<Preset><PluginName>Renaissance</PluginName><Parameters Type=\"RealWorld\">1 2 3 4 5 6 7 8</Parameters></Preset>");
    const auto expected = xpst ("RCMP", longer);
    EXPECT_EQ (replaced, expected.block());
    EXPECT_EQ (replaced.getSize(), chunks[0].data.getSize() + 10);
}

TEST (PresetFormats, PresetTextKeepsWholeUtf8AndReplacesBrokenBytes)
{
    const auto text = [] (std::initializer_list<int> bytes)
    {
        juce::MemoryBlock block;
        for (const auto b : bytes)
        {
            const auto byte = (juce::uint8) b;
            block.append (&byte, 1);
        }
        return PresetBytes::asText (block);
    };
    const juce::String replacement (juce::CharPointer_UTF8 ("\xef\xbf\xbd"));
    EXPECT_EQ (text ({ 'a', 0xcb }), "a" + replacement);                         // a lead byte cut off at the end
    EXPECT_EQ (text ({ 0xc2, 0xb5, 's' }), juce::String (juce::CharPointer_UTF8 ("\xc2\xb5s")));
    // A byte that can start no sequence is replaced and the "x" after it survives. The cut-off
    // three-byte sequence gives one replacement for each of its two bytes, not one for the pair.
    EXPECT_EQ (text ({ 0xf8, 'x', 0xe2, 0x82 }), replacement + "x" + replacement + replacement);
    EXPECT_EQ (text ({ 'o', 'k', 0, 'z' }), "ok");                               // a zero byte ends the text
    EXPECT_EQ (text ({ 0xc0, 0xaf }), replacement + replacement);                 // no overlong forms
}

TEST (PresetFormats, AnXmlPresetIsReadFromItsOuterElementHoweverDeepItsChildrenNest)
{
    // About 1.4 MB, well inside the preset size limit: a parser that followed the children down would run out of stack.
    std::string text = "<Preset Gain=\"0.25\">";
    // The inner elements are never closed, so the text is not well formed as a whole. Reading must
    // stop at the outer element's attributes to succeed.
    for (int i = 0; i < 200000; ++i)
        text += "<E x=\"1\">";
    text += "</Preset>";
    test::TemporaryFolder folder;
    const auto file = folder.write ("Deep.vpreset", juce::String (text.data(), text.size()));

    // Starts with old text because a successful read has to clear the error, not merely leave it
    // alone.
    juce::String error ("stale");
    const auto values = readXmlPreset (file, error);
    EXPECT_EQ (error, "");
    EXPECT_EQ (values, (std::map<juce::String, float> { { "Gain", 0.25f } }));
}

TEST (PresetFormats, XmlPresetsGiveTheirDecimalAttributesClamped)
{
    // Blanks around the number are allowed, blanks inside are not. One digit on either side of the
    // point is enough, but an exponent needs digits both before and after the "e". "nan" is
    // refused although strtod would take it.
    const std::pair<const char*, bool> decimals[] = {
        { "5.", true }, { ".5", true }, { " -1.5e3 ", true }, { "+2E-2", true }, { "0", true },
        { ".", false }, { "", false }, { "1.2.3", false }, { "1e", false }, { "1x", false }, { "bright", false },
        { "--1", false }, { "e5", false }, { "nan", false }, { "1 2", false },
    };
    for (const auto& [text, ok] : decimals)
    {
        SCOPED_TRACE (text);
        double value = 0.0;
        EXPECT_EQ (parseDecimal (text, value), ok);
    }

    juce::String error ("stale");
    // Mix is cut from 1.5 to 1 and Low raised from -2 to 0. Mode is no decimal and is left out;
    // pluginVersion is left out although its text is one. Tone belongs to a child element and is
    // not read.
    const auto values = readXmlPresetText (
        R"(<Preset presetName="Warm" pluginVersion="1.0" Gain="0.75" Mix="1.5" Mode="bright" Low="-2"><Child Tone="0.1"/></Preset>)",
        error);
    EXPECT_EQ (error, "");
    EXPECT_EQ (values, (std::map<juce::String, float> { { "Gain", 0.75f }, { "Low", 0.0f }, { "Mix", 1.0f } }));

    // error is handed on from call to call, and each failure replaces the text that was there.
    readXmlPresetText ("not xml at all", error);
    EXPECT_EQ (error, "preset file is not XML");
    readXmlPreset (juce::File ("/nonexistent/preset.vpreset"), error);
    EXPECT_EQ (error, "preset file not found");
}
} // namespace morlex
