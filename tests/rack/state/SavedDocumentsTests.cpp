#include "FixturePaths.h"
#include "SessionScene.h"
#include "rack/state/RackDocument.h"
#include "rack/state/RackPresets.h"
#include "support/JucePrinters.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

// Documents saved by earlier versions, kept as files: a change of format that stops them
// reading shows here as a failing read of a real old file.
namespace morlex
{
namespace
{
juce::File document (const char* name) { return juce::File (fixtures::kDocuments).getChildFile (name); }

/** The file's bytes as the host hands them back: the text and the zero byte that ends it. */
juce::MemoryBlock hostBytes (const juce::File& file)
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE (file.loadFileAsData (bytes)) << file.getFullPathName();
    bytes.append ("", 1);
    return bytes;
}

juce::var parse (const juce::MemoryBlock& bytes)
{
    return juce::JSON::parse (test::SessionScene::text (bytes));
}

juce::StringArray names (const RackChain& chain)
{
    juce::StringArray result;
    for (const auto& info : chain.slotInfos())
        result.add (info.description.name + (info.placeholder ? " (kept)" : ""));
    return result;
}
} // namespace

TEST (SavedDocuments, ProjectStatesOfVersionOneAndTwoRestoreAndKeepTheirSlots)
{
    struct Case
    {
        const char* file;
        const char* status;
        int slots;
        float gainDb, pan;
        const char* instanceName;
    };
    const Case cases[] = {
        { "project-state-v1.json", "restored 2 slots; 2 plugins missing: OldComp, OldVerb (kept)", 2, -3.5f, 0.25f, "Vocals" },
        { "project-state-v2.json",
          "restored 9 slots; 9 plugins missing: OldSlot1, OldSlot2, OldSlot3, OldSlot4, OldSlot5, OldSlot6, OldSlot7, "
          "OldSlot8, OldSlot9 (kept)",
          9, 0.0f, 0.0f, "Drum bus" },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.file);
        const auto saved = hostBytes (document (row.file));
        const auto old = parse (saved);
        ASSERT_TRUE (old.isObject());

        test::SessionScene scene;
        scene.restore (saved);
        EXPECT_EQ (scene.state->restoreStatus(), SessionState::done);
        EXPECT_EQ (scene.state->restoreStatusText(), row.status);
        ASSERT_EQ (scene.chain.size(), row.slots);
        EXPECT_EQ (scene.chain.getOutputGainDb(), row.gainDb);
        EXPECT_EQ (scene.chain.getOutputPan(), row.pan);
        EXPECT_EQ (scene.instanceName, row.instanceName);

        // Written again, each slot of a plug-in that is not here goes back exactly as it came.
        scene.chain.setOutputPan (-0.5f);
        const auto rewritten = parse (scene.saved());
        EXPECT_EQ ((int) rewritten["version"], (int) old["version"]);
        for (int i = 0; i < row.slots; ++i)
            EXPECT_EQ (juce::JSON::toString (rewritten["slots"][i]), juce::JSON::toString (old["slots"][i])) << "slot " << i;
    }
}

TEST (SavedDocuments, AnOldRackPresetFileReadsAndLoadsItsSlots)
{
    const test::ScopedEnvironment presets ("MORLEX_RACK_PRESET_DIR", juce::String (fixtures::kDocuments));
    juce::String error;
    const auto preset = readRackPreset ("drums", error);
    ASSERT_EQ (error, "");
    EXPECT_EQ (preset["name"].toString(), "drums");

    test::RackStateScene scene;
    // The plug-in is not installed here: one line says so, and its slot is kept for it.
    const auto lines = applyRackPreset (scene.chain, preset, [] { return true; });
    ASSERT_EQ (lines.size(), 1);
    EXPECT_TRUE (lines[0].startsWith ("slot 0 (OldComp): ")) << lines[0];
    EXPECT_EQ (names (scene.chain), juce::StringArray ({ "OldComp (kept)" }));
    EXPECT_EQ (scene.chain.slotInfos()[0].presetName, "Punch");
    EXPECT_EQ (scene.chain.getOutputGainDb(), -1.0f);
    EXPECT_EQ (scene.chain.getOutputPan(), -0.5f);
}
} // namespace morlex
