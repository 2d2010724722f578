/*
 * Hosts small fixture plug-ins, writes preset files byte by byte into a temporary folder and
 * checks what loadPreset does with them. An empty string from loadPreset means success; other text
 * is the exact error message. The usual path is to host a plug-in, set known parameter values,
 * write a file, load it through a PresetEntry and read the parameters or the component's state
 * back. Refusals go through expectRefusedAndUnchanged, which compares the whole state before and
 * after. Steps within a test share one instance, so later checks depend on the settings that
 * earlier loads left behind.
 */
#include "support/ByteWriter.h"
#include "catalogue/ParamAccess.h"
#include "catalogue/PresetLoading.h"
#include "catalogue/PresetProbe.h"
#include "catalogue/StateChunks.h"
#include "FixturePaths.h"
#include "Hosting.h"
#include "support/JucePrinters.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <unistd.h>

namespace morlex
{
using test::host;

using test::ByteWriter;

namespace
{
// The state as the host hands it out, which stateChunks has to take apart to reach the plug-in's
// own bytes. The tests write this form to .state files, while program files carry the bare bytes
// from componentState.
juce::MemoryBlock stateOf (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock state;
    instance.getStateInformation (state);
    return state;
}

// Values are normalised to 0..1, so the -1 for an unknown name can match no expected value and the
// check fails instead of crashing.
float valueOf (juce::AudioPluginInstance& instance, const char* name)
{
    auto* param = ParamAccess::findParameterByName (instance, name);
    return param != nullptr ? param->getValue() : -1.0f;
}

// The name must belong to a parameter of the instance, because the lookup result is used directly.
// Takes a normalised value.
void setValue (juce::AudioPluginInstance& instance, const char* name, float value)
{
    ParamAccess::findParameterByName (instance, name)->setValueNotifyingHost (value);
}

// Builds the entry by hand, without a listing, so loadable is simply set to true. The file need
// not exist, which the test for a missing preset relies on.
PresetEntry fileEntry (const juce::File& file, const char* source = "vendor")
{
    PresetEntry entry;
    entry.name = file.getFileNameWithoutExtension();
    entry.source = source;
    entry.file = file;
    entry.loadable = true;
    return entry;
}

// Lays out tag, version, value count and values, each number little-endian and four bytes wide,
// then the optional extra section. One value and no extra gives 4 + 4 + 4 + 4 = 16 bytes. The
// count comes from the list and so matches it; a file whose count is wrong has to be written by
// hand.
ByteWriter ffp (const char* id, juce::int32 version, std::initializer_list<float> values, const char* extra = "")
{
    ByteWriter bytes;
    bytes.tag (id).le32 ((juce::uint32) version).le32 ((juce::uint32) values.size()).floats (values).tag (extra);
    return bytes;
}

// Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void. With no chunk
// the test is marked as failed and goes on with an empty block instead of indexing past the end.
juce::MemoryBlock componentState (juce::AudioPluginInstance& instance)
{
    const auto chunks = stateChunks (instance);
    EXPECT_EQ (chunks.size(), 1u);
    return chunks.empty() ? juce::MemoryBlock() : chunks[0].data;
}

// Searches raw bytes, since the state is binary and a zero byte would end a string comparison
// early. The text's own terminator is not part of the search, and an empty block contains no text.
bool contains (const juce::MemoryBlock& block, const char* text)
{
    const auto* begin = static_cast<const char*> (block.getData());
    const auto* end = begin + block.getSize();
    return std::search (begin, end, text, text + std::strlen (text)) != end;
}

/** A failed load must name what went wrong and leave the plug-in exactly as it was. */
void expectRefusedAndUnchanged (juce::AudioPluginInstance& instance, const PresetEntry& entry, const juce::String& message)
{
    SCOPED_TRACE (entry.file.getFileName().toStdString());
    // The whole state is kept, not single parameters, so a refusal that left behind a changed name
    // or custom section would also show up.
    const auto before = stateOf (instance);
    EXPECT_EQ (loadPreset (instance, entry), message);
    EXPECT_EQ (stateOf (instance), before);
}
} // namespace

TEST (PresetLoading, HostedVst3StateHoldsTheComponentsOwnBytes)
{
    auto ffbs = host (fixtures::kFxFfbs);
    ASSERT_NE (ffbs, nullptr);
    EXPECT_TRUE (isVst3Instance (*ffbs));
    const auto chunks = stateChunks (*ffbs);
    ASSERT_EQ (chunks.size(), 1u);
    EXPECT_EQ (chunks[0].name, "IComponent");
    EXPECT_TRUE (chunks[0].data.toString().startsWith ("FFBS"));

    // The state holds just the one IComponent chunk, so a chunk name that is not in it must be
    // reported as false.
    EXPECT_FALSE (setStateChunk (*ffbs, "IEditController", chunks[0].data));
    // Works on a copy and overwrites four bytes in place. The chunk keeps its length, so just the
    // one value differs when it is handed back.
    auto changed = chunks[0].data;
    const float half = 0.125f;
    changed.copyFrom (&half, 12, 4); // the first value, Gain
    EXPECT_TRUE (setStateChunk (*ffbs, "IComponent", changed));
    EXPECT_FLOAT_EQ (valueOf (*ffbs, "Gain"), 0.125f);
}

TEST (PresetLoading, FactoryProgramsAreSelectedByIndex)
{
    auto ffbs = host (fixtures::kFxFfbs);
    ASSERT_NE (ffbs, nullptr);
    ASSERT_EQ (ffbs->getNumPrograms(), 5);

    // A factory entry needs no file: the source and the index are all that is set here.
    PresetEntry program;
    program.source = "factory";
    program.program_index = 2;
    EXPECT_EQ (loadPreset (*ffbs, program), "");
    EXPECT_EQ (ffbs->getCurrentProgram(), 2);

    // With five programs the valid indices are 0 to 4, so 5 is the first one past the end and -1
    // the first one below the start.
    for (const int index : { 5, -1 })
    {
        program.program_index = index;
        EXPECT_EQ (loadPreset (*ffbs, program), "program index out of range");
    }
}

TEST (PresetLoading, FabFilterPresetsRebuildTheStateBlob)
{
    test::TemporaryFolder files;
    auto ffbs = host (fixtures::kFxFfbs);
    ASSERT_NE (ffbs, nullptr);

    // With a custom-data section: it replaces the plug-in's own.
    EXPECT_EQ (loadPreset (*ffbs, fileEntry (files.write ("Bright.ffp", ffp ("HvFb", 1, { 0.9f, 0.1f, 0.2f, 0.0f }, "CuSVpreset-custom")))), "");
    EXPECT_FLOAT_EQ (valueOf (*ffbs, "Gain"), 0.9f);
    EXPECT_FLOAT_EQ (valueOf (*ffbs, "Mix"), 0.1f);
    EXPECT_FLOAT_EQ (valueOf (*ffbs, "Tone"), 0.2f);
    // The preset's bytes do not contain the word Bright, so finding it in the state shows that the
    // name came from the entry or its file.
    auto blob = componentState (*ffbs);
    EXPECT_TRUE (contains (blob, "Bright"));
    EXPECT_TRUE (contains (blob, "CuSVpreset-custom"));

    // Without one: the plug-in keeps its section.
    EXPECT_EQ (loadPreset (*ffbs, fileEntry (files.write ("Dark.ffp", ffp ("HvFb", 1, { 0.3f, 0.4f, 0.5f, 0.0f })))), "");
    EXPECT_FLOAT_EQ (valueOf (*ffbs, "Gain"), 0.3f);
    // The custom section found below was put there by Bright.ffp, so this step works only after
    // that load.
    blob = componentState (*ffbs);
    EXPECT_TRUE (contains (blob, "Dark"));
    EXPECT_TRUE (contains (blob, "CuSVpreset-custom"));

    // The tag in the first four bytes decides whose preset it is, and the message quotes the tag
    // that was found.
    expectRefusedAndUnchanged (*ffbs, fileEntry (files.write ("Other.ffp", ffp ("ZZZZ", 1, { 0.5f }))),
                               "this preset belongs to another plugin (ZZZZ)");
    // The header promises three values but one follows, so the file ends 8 bytes short. ffp cannot
    // produce this, as it counts its own values.
    expectRefusedAndUnchanged (*ffbs, fileEntry (files.write ("Broken.ffp", ByteWriter().tag ("HvFb").le32 (1).le32 (3).floats ({ 1 }))),
                               "not a preset file this plugin reads");

    // A plug-in that ignores the new state: the preset did not take, and its settings are back.
    setValue (*ffbs, "Locked", 1.0f);
    expectRefusedAndUnchanged (*ffbs, fileEntry (files.write ("Ignored.ffp", ffp ("HvFb", 1, { 0.7f, 0.7f, 0.7f, 1.0f }))),
                               "the plugin did not take the preset's values; its earlier settings are back");
    // 0.3 is what Dark.ffp set; the refused 0.7 must not show through.
    EXPECT_FLOAT_EQ (valueOf (*ffbs, "Gain"), 0.3f);
}

// Covers the border between versions: the map file's name ends in 3, so a version 3 preset is
// refused while version 4 loads. The probe used for listings has to give the same answer as the
// loader.
TEST (PresetLoading, FabFilterPresetsOfAnOlderVersionAreRefusedWhenTheBundleMapsThem)
{
    test::TemporaryFolder files;
    // The map file has to sit inside the plug-in's bundle, so the test works on a copy and leaves
    // the shared fixture as it is. The instance is then hosted from that copy, with the map
    // already in place.
    const auto bundle = files.get().getChildFile ("FxFfbs.vst3");
    ASSERT_TRUE (juce::File (fixtures::kFxFfbs).copyDirectoryTo (bundle));
    files.write ("FxFfbs.vst3/Contents/Resources/PresetMap_HvFb_3.ffpresetmap", "map");
    auto ffbs = host (bundle.getFullPathName());
    ASSERT_NE (ffbs, nullptr);

    const auto older = files.write ("Older.ffp", ffp ("HvFb", 3, { 0.9f }));
    const auto newer = files.write ("Newer.ffp", ffp ("HvFb", 4, { 0.9f }));
    // The probe gets the bundle's path along with the instance. Elsewhere it is built with an
    // empty list, for a file that needs no map.
    const PresetProbe probe (*ffbs, { bundle });
    EXPECT_FALSE (probe.holdsSettings (older));
    EXPECT_TRUE (probe.holdsSettings (newer));

    expectRefusedAndUnchanged (*ffbs, fileEntry (older),
                               "this preset was saved by an older version of the plugin; load it from the plugin's own editor");
    // The preset holds a single value, which is enough for the load to succeed and for Gain to be
    // checked.
    EXPECT_EQ (loadPreset (*ffbs, fileEntry (newer)), "");
    EXPECT_FLOAT_EQ (valueOf (*ffbs, "Gain"), 0.9f);
}

TEST (PresetLoading, OversizedPresetFilesAreNeverRead)
{
    test::TemporaryFolder files;
    auto ffbs = host (fixtures::kFxFfbs);
    ASSERT_NE (ffbs, nullptr);
    auto big = ffp ("HvFb", 1, { 0.9f });
    // The header and the one value already take 16 bytes, so adding the full limit in zeros puts
    // the file over it while its start stays a valid preset.
    big.zeros ((size_t) maxPresetFileBytes);
    const auto file = files.write ("Huge.ffp", big);
    EXPECT_TRUE (PresetProbe (*ffbs, {}).holdsSettings (file)); // the listing reads only the header
    expectRefusedAndUnchanged (*ffbs, fileEntry (file), "cannot read preset file");
}

// The size limit depends on the kind of file: vendor presets stop at maxPresetFileBytes, states
// and VST3 presets at maxStateFileBytes. Both sides of the larger limit are checked, with padded
// files that must load and files one byte too long that must be refused.
TEST (PresetLoading, StatesAndVst3PresetsLargerThanVendorPresetsAreLoadedUpToTheirOwnLimit)
{
    test::TemporaryFolder files;
    auto ffbs = host (fixtures::kFxFfbs);
    ASSERT_NE (ffbs, nullptr);
    setValue (*ffbs, "Gain", 0.6f);
    // JUCE offers the VST3 preset bytes only through a visitor. For an instance that is not a VST3
    // the callback would not run and bytes would stay empty, which the assertion after the visit
    // catches.
    struct PresetReader final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { bytes = client.getPreset(); }
        juce::MemoryBlock bytes;
    } reader;
    ffbs->getExtensions (reader);
    ASSERT_FALSE (reader.bytes.isEmpty());

    // A sampler's preset carries its samples; what follows the settings is the plug-in's business.
    const auto padded = [] (juce::MemoryBlock bytes)
    {
        // The block is passed by value, so reader.bytes stays unpadded for the files written
        // later. The true fills the new space with zeros, and the extra length alone already
        // exceeds the vendor limit by one byte.
        bytes.setSize (bytes.getSize() + (size_t) maxPresetFileBytes + 1, true);
        return bytes;
    };
    // Both files are made while Gain is still 0.6, the value the loop expects back.
    const juce::File loadable[] = { files.write ("Big.vstpreset", padded (reader.bytes)),
                                    files.write ("Big.state", padded (stateOf (*ffbs))) };
    for (const auto& file : loadable)
    {
        SCOPED_TRACE (file.getFileName());
        // Moves Gain away before each load, so that 0.6 can only have come from the file.
        setValue (*ffbs, "Gain", 0.1f);
        EXPECT_EQ (loadPreset (*ffbs, fileEntry (file, "user")), "");
        EXPECT_FLOAT_EQ (valueOf (*ffbs, "Gain"), 0.6f);
    }

    for (const char* name : { "Huge.vstpreset", "Huge.state" })
    {
        const auto huge = files.write (name, reader.bytes);
        // Lengthens the file to one byte over the limit without writing the data, so the test
        // needs neither the memory nor the disk space.
        ASSERT_EQ (::truncate (huge.getFullPathName().toRawUTF8(), (off_t) maxStateFileBytes + 1), 0); // sparse
        expectRefusedAndUnchanged (*ffbs, fileEntry (huge, "user"), "cannot read preset file");
    }
}

TEST (PresetLoading, ProgramFilesAndNksPresetsCarryACopyOfTheState)
{
    test::TemporaryFolder files;
    auto gain = host (fixtures::kFxGain);
    ASSERT_NE (gain, nullptr);
    setValue (*gain, "Gain", 0.8f);
    // Taken at 0.8 before Gain moves to 0.2; the files below that carry it must bring 0.8 back.
    const auto saved = componentState (*gain);
    setValue (*gain, "Gain", 0.2f);

    const auto size = (juce::uint32) saved.getSize();
    // The VST2 program layout is big-endian, and its first length counts what follows that field:
    // six four-byte fields and the 28-byte name make 24 + 28 = 52, plus the state itself.
    const auto fxp = ByteWriter().tag ("CcnK").be32 (52 + size).tag ("FPCh").be32 (1).tag ("Fgan").be32 (1).be32 (1)
                         .zeros (28).be32 (size).bytes (saved);
    EXPECT_EQ (loadPreset (*gain, fileEntry (files.write ("Loud.fxp", fxp))), "");
    EXPECT_NEAR (valueOf (*gain, "Gain"), 0.8f, 1.0e-6f);

    // Loading the same settings again changes nothing, which is no success.
    expectRefusedAndUnchanged (*gain, fileEntry (files.write ("Loud again.fxp", fxp)),
                               "loading Loud again.fxp changed nothing: the plugin refused it or it equals the current settings");

    // Gain has to move away again, since loading settings equal to the current ones is reported as
    // a failure for this kind of file.
    setValue (*gain, "Gain", 0.2f);
    const auto riff = [] (const ByteWriter& chunks) { return ByteWriter().tag ("RIFF").le32 (0).tag ("NIKS").bytes (chunks); };
    // RIFF chunks start at even offsets, so the 5-byte chunk is followed by one padding byte that
    // its length does not count. A reader that skips only 5 bytes would miss the PCHK tag. The
    // outer length is left at 0, and the load must succeed all the same.
    const auto nks = riff (ByteWriter().tag ("NISI").le32 (5).tag ("odd!!").zeros (1).tag ("PCHK").le32 (size).bytes (saved));
    EXPECT_EQ (loadPreset (*gain, fileEntry (files.write ("Loud.nksf", nks))), "");
    EXPECT_NEAR (valueOf (*gain, "Gain"), 0.8f, 1.0e-6f);

    setValue (*gain, "Gain", 0.2f);
    // The chunk claims one byte more than the file holds, so it must be rejected as a whole and
    // not loaded cut short.
    const auto overLong = riff (ByteWriter().tag ("PCHK").le32 (size + 1).bytes (saved));
    expectRefusedAndUnchanged (*gain, fileEntry (files.write ("Cut.nksf", overLong)), "this file holds no settings of this plugin");

    // Bytes that share only the tag with the state are handed over, but the plug-in does not take them.
    const auto lookalike = ByteWriter().be32 (40).bytes (juce::MemoryBlock (saved.getData(), 4)).zeros (36);
    expectRefusedAndUnchanged (*gain, fileEntry (files.write ("Lookalike.toy", lookalike)),
                               "loading Lookalike.toy changed nothing: the plugin refused it or it equals the current settings");
}

TEST (PresetLoading, AFrameworkStateWhoseLengthDiffersFromTheCurrentOneIsFoundAndLoaded)
{
    test::TemporaryFolder files;
    auto framed = host (fixtures::kFxFramed);
    ASSERT_NE (framed, nullptr);
    setValue (*framed, "Gain", 0.25f);
    const auto saved = componentState (*framed);
    setValue (*framed, "Gain", 0.5f);
    // Guards the point of the test: if both settings gave states of equal length, the load would
    // pass without covering a differing length. The next check makes sure that the first four
    // bytes still agree.
    ASSERT_NE (componentState (*framed).getSize(), saved.getSize()) << "the fixture's length field must differ";
    ASSERT_EQ (std::memcmp (componentState (*framed).getData(), saved.getData(), 4), 0);

    const auto size = (juce::uint32) saved.getSize();
    const auto nks = ByteWriter().tag ("RIFF").le32 (0).tag ("NIKS").tag ("PCHK").le32 (size).bytes (saved);
    const auto fxp = ByteWriter().tag ("CcnK").be32 (52 + size).tag ("FPCh").be32 (1).tag ("Ffrm").be32 (1).be32 (1)
                         .zeros (28).be32 (size).bytes (saved);
    for (const auto& [name, bytes] : { std::pair { "Quarter.nksf", nks }, std::pair { "Quarter.fxp", fxp } })
    {
        SCOPED_TRACE (name);
        setValue (*framed, "Gain", 0.5f);
        EXPECT_EQ (loadPreset (*framed, fileEntry (files.write (name, bytes))), "");
        EXPECT_NEAR (valueOf (*framed, "Gain"), 0.25f, 1.0e-6f);
    }
}

TEST (PresetLoading, WavesPresetsReplaceTheParameterBlockOfTheNamedChunk)
{
    test::TemporaryFolder files;
    auto xpst = host (fixtures::kFxXpst);
    ASSERT_NE (xpst, nullptr);
    // Builds a preset with a chosen SubComp list, plug-in name and values. The PluginSubComp in
    // the header is XX09 throughout, so it cannot be the reason that a file matches.
    const auto preset = [] (const char* subComps, const char* name, const char* values)
    {
        return juce::String ("<PresetChunkXMLTree version=\"2\"><Preset Name=\"x\" SubComp=\"") + subComps
               + "\"><PresetHeader><PluginName>" + name + "</PluginName><PluginSubComp>XX09</PluginSubComp></PresetHeader>"
               + "<PresetData><Parameters Type=\"RealWorld\">" + values + "</Parameters></PresetData></Preset></PresetChunkXMLTree>";
    };

    // The plug-in name is wrong on purpose: the match must come from HVW1, the second item in the
    // comma-separated list.
    EXPECT_EQ (loadPreset (*xpst, fileEntry (files.write ("BySubComp.xps", preset ("XX01,HVW1", "Other", "0.9 0.1 0.2 0 ")))), "");
    EXPECT_FLOAT_EQ (valueOf (*xpst, "Gain"), 0.9f);
    EXPECT_FLOAT_EQ (valueOf (*xpst, "Tone"), 0.2f);
    EXPECT_TRUE (contains (componentState (*xpst), "TAIL")); // bytes after the XML are carried over

    // The other way round: the SubComp does not match, and the plug-in name alone has to be
    // enough.
    EXPECT_EQ (loadPreset (*xpst, fileEntry (files.write ("ByName.xps", preset ("XX01", "FxXpst", "0.4 0.5 0.6 0 ")))), "");
    EXPECT_FLOAT_EQ (valueOf (*xpst, "Gain"), 0.4f);

    expectRefusedAndUnchanged (*xpst, fileEntry (files.write ("Neither.xps", preset ("XX01", "Other", "0.1 0.1 0.1 0 "))),
                               "this file holds no settings of this plugin");
    // Matches by SubComp but repeats the values ByName.xps has just set, written with more digits.
    // It is found and handed over, yet nothing changes.
    expectRefusedAndUnchanged (*xpst, fileEntry (files.write ("Same.xps", preset ("HVW1", "", "0.400000 0.500000 0.600000 0.000000 "))),
                               "loading Same.xps changed nothing: the plugin refused it or it equals the current settings");
}

TEST (PresetLoading, TextPresetsReplaceTheBankChunk)
{
    test::TemporaryFolder files;
    auto bank = host (fixtures::kFxBank);
    ASSERT_NE (bank, nullptr);
    EXPECT_EQ (loadPreset (*bank, fileEntry (files.write ("Bright.toy", "HVBANK;gain=0.9;mix=0.1;tone=0.2;locked=0;"))), "");
    EXPECT_FLOAT_EQ (valueOf (*bank, "Gain"), 0.9f);
    EXPECT_FLOAT_EQ (valueOf (*bank, "Mix"), 0.1f);

    // A file of no vendor's extension in a vendor folder goes the same way.
    EXPECT_EQ (loadPreset (*bank, fileEntry (files.write ("Soft.txt", "HVBANK;gain=0.3;mix=0.6;tone=0.2;locked=0;"))), "");
    EXPECT_FLOAT_EQ (valueOf (*bank, "Gain"), 0.3f);

    // The lock makes the plug-in ignore the new chunk. The locked=0 in the preset must not release
    // it either, because the state is compared as a whole.
    setValue (*bank, "Locked", 1.0f);
    expectRefusedAndUnchanged (*bank, fileEntry (files.write ("Ignored.toy", "HVBANK;gain=0.1;mix=0.1;tone=0.1;locked=0;")),
                               "loading Ignored.toy changed nothing: the plugin refused it or it equals the current settings");
}

TEST (PresetLoading, XmlPresetsSetParametersByName)
{
    test::TemporaryFolder files;
    auto ffbs = host (fixtures::kFxFfbs);
    ASSERT_NE (ffbs, nullptr);

    // The attribute names differ in case from the parameters and still match. MIX="1.5" ends up as
    // 1.0, the top of the normalised range, while the attributes that fit no parameter do not stop
    // the load.
    const auto file = files.write ("Warm.vpreset", R"(<Preset presetName="Warm" pluginVersion="2" gain="0.75" MIX="1.5" Mode="bright"/>)");
    EXPECT_EQ (loadPreset (*ffbs, fileEntry (file)), "");
    EXPECT_FLOAT_EQ (valueOf (*ffbs, "Gain"), 0.75f);
    EXPECT_FLOAT_EQ (valueOf (*ffbs, "Mix"), 1.0f);

    // The values are valid numbers, but neither name exists in the plug-in. A load that sets
    // nothing counts as a failure.
    expectRefusedAndUnchanged (*ffbs, fileEntry (files.write ("Alien.vpreset", R"(<Preset Colour="0.5" Width="0.1"/>)")),
                               "no parameter of this plugin matches any value in Alien.vpreset");
    expectRefusedAndUnchanged (*ffbs, fileEntry (files.write ("Broken.vpreset", "plain text, no markup")), "preset file is not XML");
}

TEST (PresetLoading, Vst3PresetFilesGoThroughTheHostingLayer)
{
    test::TemporaryFolder files;
    auto ffbs = host (fixtures::kFxFfbs);
    ASSERT_NE (ffbs, nullptr);
    setValue (*ffbs, "Gain", 0.6f);
    setValue (*ffbs, "Tone", 0.1f);

    struct PresetReader final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { bytes = client.getPreset(); }
        juce::MemoryBlock bytes;
    } reader;
    ffbs->getExtensions (reader);
    ASSERT_FALSE (reader.bytes.isEmpty());
    const auto file = files.write ("Mine.vstpreset", reader.bytes);
    // Taken at the same settings as the file, so it is the exact component state that each load
    // must reproduce.
    const auto taken = componentState (*ffbs);

    setValue (*ffbs, "Gain", 0.1f);
    setValue (*ffbs, "Tone", 0.9f);
    EXPECT_EQ (loadPreset (*ffbs, fileEntry (file, "user")), "");
    EXPECT_EQ (componentState (*ffbs), taken);
    EXPECT_FLOAT_EQ (valueOf (*ffbs, "Gain"), 0.6f);
    EXPECT_FLOAT_EQ (valueOf (*ffbs, "Tone"), 0.1f);

    // Loading the settings the plug-in already has again is a success, not a refusal.
    EXPECT_EQ (loadPreset (*ffbs, fileEntry (file, "user")), "");
    EXPECT_EQ (componentState (*ffbs), taken);

    // A preset of another plug-in is refused by the hosting layer.
    auto bank = host (fixtures::kFxBank);
    ASSERT_NE (bank, nullptr);
    // The file is a valid preset of the other fixture, so the refusal is about whose it is and not
    // about broken contents.
    expectRefusedAndUnchanged (*bank, fileEntry (file, "user"), "failed to load vstpreset");
    expectRefusedAndUnchanged (*ffbs, fileEntry (files.write ("Junk.vstpreset", "not a preset at all"), "user"),
                               "failed to load vstpreset");
}

TEST (PresetLoading, OtherFilesAreHandedToThePluginAsItsStateAndMustTakeEffect)
{
    test::TemporaryFolder files;
    auto gain = host (fixtures::kFxGain);
    ASSERT_NE (gain, nullptr);
    setValue (*gain, "Gain", 0.7f);
    const auto file = files.write ("Saved.state", stateOf (*gain));
    setValue (*gain, "Gain", 0.1f);

    EXPECT_EQ (loadPreset (*gain, fileEntry (file, "user")), "");
    EXPECT_NEAR (valueOf (*gain, "Gain"), 0.7f, 1.0e-6f);
    // Unlike a program file, a saved state that equals the current one counts as loaded.
    EXPECT_EQ (loadPreset (*gain, fileEntry (file, "user")), "") << "the state it already has is taken again";

    expectRefusedAndUnchanged (*gain, fileEntry (files.write ("Junk.state", "these bytes mean nothing to the plug-in"), "user"),
                               "loading Junk.state changed nothing: the plugin refused it or it equals the current settings");
    // The file must exist with no bytes in it; if it were missing, the message would be the one
    // for a file that is not found.
    const auto empty = files.get().getChildFile ("Empty.state");
    ASSERT_TRUE (empty.create());
    expectRefusedAndUnchanged (*gain, fileEntry (empty, "user"), "cannot read preset file");
}

TEST (PresetLoading, EntriesThatCannotBeLoadedSaySo)
{
    test::TemporaryFolder files;
    auto gain = host (fixtures::kFxGain);
    ASSERT_NE (gain, nullptr);

    auto listed = fileEntry (files.write ("Mac only.aupreset", "<plist/>"), "user");
    // The flag on the entry decides, and the message takes the extension from the file.
    listed.loadable = false;
    expectRefusedAndUnchanged (*gain, listed, "this preset format (.aupreset) can only be listed; load it from the plugin's own editor");

    auto gone = fileEntry (files.get().getChildFile ("Gone.vstpreset"), "user");
    expectRefusedAndUnchanged (*gain, gone, "preset file not found");

    // What stands where a preset was must be a regular file: a device is never read.
    const auto device = files / "Null.vstpreset";
    // The link exists and can be opened, but leads to a device, so the loader must answer as if no
    // file were there.
    ASSERT_TRUE (juce::File ("/dev/null").createSymbolicLink (device, true));
    expectRefusedAndUnchanged (*gain, fileEntry (device, "user"), "preset file not found");
}
} // namespace morlex
