/*
 * Checks how a parsed preset document replaces the contents of a chain. Small helpers build the
 * slots and the document, applyRackPreset loads them, and the lines it returns describe the
 * problems it met, with an empty list meaning none. A slot that cannot be loaded becomes a
 * placeholder holding its JSON, so the other slots keep their positions and a later capture can
 * write it back. The third argument is an optional check on whether the chain may still be
 * replaced; an empty function leaves it out.
 */
#include "rack/state/RackDocument.h"

#include "RackStateScene.h"
#include "support/LogCapture.h"
#include "support/ScratchSpace.h"
#include "rack/state/ChainSnapshot.h"
#include "rack/state/SlotJson.h"

namespace morlex
{
using test::StateFixtureCalls;

namespace
{
// The default state "0." stands for no bytes. The two value members are added only when given an
// object, so a test can tell an absent member from one that is ignored.
juce::var slotFor (const juce::PluginDescription& description, const juce::String& state = "0.", juce::var params = {}, juce::var exact = {})
{
    auto* slot = new juce::DynamicObject();
    slot->setProperty ("plugin", pluginDescriptionText (description));
    slot->setProperty ("preset_name", "");
    slot->setProperty ("bypassed", false);
    if (params.isObject())
        slot->setProperty ("params", params);
    if (exact.isObject())
        slot->setProperty ("exact_params", exact);
    slot->setProperty ("state_b64", state);
    return juce::var (slot);
}

// Gain and pan are vars rather than numbers with limits, so infinity and NaN can be passed through
// as they are.
juce::var document (juce::Array<juce::var> slots, juce::var gain = 0.0, juce::var pan = 0.0)
{
    auto* d = new juce::DynamicObject();
    d->setProperty ("output_gain_db", gain);
    d->setProperty ("pan", pan);
    d->setProperty ("slots", slots);
    return juce::var (d);
}

// Names the parameter by index and gives its normalised value to seven decimals, so 0.3 becomes
// "norm:0.3000000". That is finer than the 1.0e-6 tolerance used when it is read back.
juce::var gainValue (float normalised)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("#0", "norm:" + juce::String (normalised, 7));
    return juce::var (o);
}

// Takes a new capture on each call, so the text shows what the chain would write now and not what
// was loaded into it.
juce::String written (RackChain& chain, int slot)
{
    return juce::JSON::toString (ChainSnapshot::capture (chain, nullptr).toJson ("session")["slots"][slot]);
}
} // namespace

TEST (RackDocument, UnreadableSlotsBecomePlaceholdersThatWriteTheirJsonBackUnchanged)
{
    test::RackStateScene scene;
    juce::PluginDescription absent = test::RackStateScene::description (fixtures::kFxGain);
    absent.fileOrIdentifier = "/nowhere/Absent.vst3";
    absent.name = "Absent";

    // There is no usable plug-in here, yet the preset name and bypass flag are still read into the
    // placeholder, and the unknown member must survive. The next slot is a bare number, which is
    // not even an object.
    const auto empty = juce::JSON::parse (R"({"plugin": "", "preset_name": "kept", "bypassed": true, "extra": [1, 2]})");
    const juce::Array<juce::var> slots { empty, juce::var (7), slotFor (absent), slotFor (scene.description (fixtures::kFxGain)) };
    const auto lines = applyRackPreset (scene.chain, document (slots), {});

    ASSERT_EQ (lines.size(), 3);
    EXPECT_EQ (lines[0], "slot 0 (unknown plugin): bad plugin description");
    EXPECT_EQ (lines[1], "slot 1 (unknown plugin): bad plugin description");
    // Only the start is compared, as the rest of the line is the loader's own reason.
    EXPECT_TRUE (lines[2].startsWith ("slot 2 (Absent): ")) << lines[2];

    const auto infos = scene.chain.slotInfos();
    ASSERT_EQ (infos.size(), 4u);
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_TRUE (infos[(size_t) i].placeholder);
        EXPECT_FALSE (infos[(size_t) i].held);
        EXPECT_EQ (written (scene.chain, i), juce::JSON::toString (slots[i]));
    }
    EXPECT_EQ (infos[0].presetName, "kept");
    EXPECT_TRUE (infos[0].bypassed);
    EXPECT_FALSE (infos[3].placeholder);
}

TEST (RackDocument, SlotsPastSixteenAreDroppedWithoutLoadingThem)
{
    test::RackStateScene scene;
    juce::Array<juce::var> slots;
    for (int i = 0; i < 16; ++i)
        slots.add (juce::var (i)); // placeholders, cheap to build
    for (int i = 0; i < 4; ++i)
    {
        juce::PluginDescription extra;
        extra.name = "Extra " + juce::String (i);
        extra.pluginFormatName = "VST3";
        // The dropped slots name a fixture that can be loaded, so loading any of them would raise
        // the instance count checked below.
        extra.fileOrIdentifier = fixtures::kFxState;
        slots.add (slotFor (extra));
    }

    const int made = StateFixtureCalls::instancesMade();
    const auto lines = applyRackPreset (scene.chain, document (slots), {});
    EXPECT_EQ (scene.chain.size(), 16);
    // Taken from the end of the list, because the unreadable slots before it add lines of their
    // own.
    EXPECT_EQ (lines[lines.size() - 1], "slots after 16 were dropped: Extra 0, Extra 1, Extra 2, Extra 3");
    EXPECT_EQ (StateFixtureCalls::instancesMade(), made);
}

TEST (RackDocument, GainAndPanAreClampedAndAMissingSlotListEmptiesTheChain)
{
    test::RackStateScene scene;
    scene.add (fixtures::kFxGain);

    // Gain is limited to -60 through 12 dB and pan to -1 through 1, without a message. A value
    // that is not finite becomes 0 and adds one line. The infinite gain follows a case that stored
    // -60, so its 0 cannot be a value left from before.
    const struct { const char* name; juce::var gain, pan; float storedGain, storedPan; int lines; } cases[] = {
        { "in range", -4.5, 0.25, -4.5f, 0.25f, 0 },
        { "pan beyond the right", 0.0, 3.0, 0.0f, 1.0f, 0 },
        { "pan beyond the left", 0.0, -7.0, 0.0f, -1.0f, 0 },
        { "gain above what the tools accept", 40.0, 0.0, 12.0f, 0.0f, 0 },
        { "gain below it", -100.0, 0.0, -60.0f, 0.0f, 0 },
        { "gain that is not finite", std::numeric_limits<double>::infinity(), 0.0, 0.0f, 0.0f, 1 },
        { "pan that is not finite", 0.0, std::numeric_limits<double>::quiet_NaN(), 0.0f, 0.0f, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto d = document ({}, c.gain, c.pan);
        // Takes the member away altogether, so this tests a missing list and not an empty one. The
        // first round empties the chain of its FxGain.
        d.getDynamicObject()->removeProperty ("slots");
        EXPECT_EQ (applyRackPreset (scene.chain, d, {}).size(), c.lines);
        EXPECT_EQ (scene.chain.size(), 0);
        EXPECT_EQ (scene.chain.getOutputGainDb(), c.storedGain);
        EXPECT_EQ (scene.chain.getOutputPan(), c.storedPan);
    }

    EXPECT_EQ (applyRackPreset (scene.chain, juce::var ("rack"), {}), juce::StringArray ({ "preset is not an object" }));
}

TEST (RackDocument, AnEmptyStateReadsParamsAndAFullOneReadsExactParams)
{
    test::RackStateScene scene;
    const auto gain = scene.description (fixtures::kFxGain);

    juce::MemoryBlock state;
    {
        test::RackStateScene source;
        source.add (fixtures::kFxGain);
        source.parameter (0, "Gain").setValueNotifyingHost (0.8f);
        // Real state bytes from a plug-in set to 0.8, used below beside contradicting "params"
        // values of 0.1.
        source.chain.processorAt (0)->getStateInformation (state);
    }

    // The first slot has no state, so its "params" value of 0.3 is applied. The second has a state
    // and "exact_params", both at 0.8. The third has the state alone and must also end at 0.8.
    const juce::Array<juce::var> slots {
        slotFor (gain, "0.", gainValue (0.3f)),
        slotFor (gain, state.toBase64Encoding(), gainValue (0.1f), gainValue (0.8f)),
        slotFor (gain, state.toBase64Encoding(), gainValue (0.1f)),
    };
    EXPECT_TRUE (applyRackPreset (scene.chain, document (slots), {}).isEmpty());
    EXPECT_NEAR (scene.parameter (0, "Gain").getValue(), 0.3f, 1.0e-6f);
    EXPECT_NEAR (scene.parameter (1, "Gain").getValue(), 0.8f, 1.0e-6f);
    EXPECT_NEAR (scene.parameter (2, "Gain").getValue(), 0.8f, 1.0e-6f); // "params" ignored beside a state
}

TEST (RackDocument, AChainThatMovedOnIsLeftExactlyAsItWas)
{
    test::RackStateScene scene;
    const auto kept = scene.add (fixtures::kFxGain);
    scene.chain.setOutputPan (0.5f);

    juce::PluginDescription broken;
    broken.name = "Broken";
    const juce::Array<juce::var> slots { slotFor (scene.description (fixtures::kFxState)), slotFor (broken) };
    // The check answers false, so the call gives up with one line. The broken slot's own problem
    // is not reported, and neither the slots nor the gain and pan of the document reach the chain.
    const auto lines = applyRackPreset (scene.chain, document (slots, 3.0, -1.0), [] { return false; });

    EXPECT_EQ (lines, juce::StringArray ({ "the chain changed during this call; read chain_state and try again" }));
    EXPECT_EQ (scene.chain.instanceIds(), std::vector<std::uint64_t> { kept });
    EXPECT_EQ (scene.chain.getOutputPan(), 0.5f);
    EXPECT_EQ (scene.chain.getOutputGainDb(), 0.0f);
}

TEST (RackDocument, TheLocatorAndTheGateDecideWhereFromAndWhetherToLoad)
{
    test::RackStateScene scene;
    const test::LogCapture log;
    auto moved = scene.description (fixtures::kFxGain);
    // Copied before the path is changed, so it keeps the location that really exists for the
    // locator to return.
    const auto installed = moved;
    moved.fileOrIdentifier = "/old/place/FxGain.vst3";

    // The description is captured by value. An answer replaces the saved location, while an empty
    // optional offers no other place.
    scene.chain.setInstalledLocator ([installed] (const juce::PluginDescription& d) -> std::optional<juce::PluginDescription>
    {
        if (d.name == "FxGain")
            return installed;
        return std::nullopt;
    });
    scene.chain.setLoadGate ([] (const juce::PluginDescription& d) { return d.name == "FxLatency" ? "it crashed the host" : ""; });

    const juce::Array<juce::var> slots { slotFor (moved), slotFor (scene.description (fixtures::kFxLatency)) };
    // Loading from another place is only logged and is not returned as a problem, so the refused
    // plug-in gives the single line.
    EXPECT_EQ (applyRackPreset (scene.chain, document (slots), {}),
               juce::StringArray ({ "slot 1 (FxLatency): it crashed the host" }));

    const auto infos = scene.chain.slotInfos();
    EXPECT_FALSE (infos[0].placeholder);
    EXPECT_EQ (infos[0].description.fileOrIdentifier, installed.fileOrIdentifier);
    EXPECT_TRUE (log.lines().contains ("[RackPreset] FxGain was saved at /old/place/FxGain.vst3; loading it from " + installed.fileOrIdentifier));
    // The chain now writes the path it loaded from, so the old location does not come back with
    // the next save.
    EXPECT_TRUE (juce::JSON::parse (written (scene.chain, 0))["plugin"].toString().contains (installed.fileOrIdentifier));
    EXPECT_TRUE (infos[1].placeholder);
    EXPECT_TRUE (infos[1].held);
}
} // namespace morlex
