/*
 * Drives a rack in this process through the parts it hands out: the chain's load gate and locator,
 * tool calls, peak meters, activity, diagnostics, bus layouts, safe mode and the audio path. Tests
 * that need a rack declare the scene first, because it sets the environment and the data folder
 * the rack starts with and must be destroyed after it. Files the rack should find are written
 * before it is made. Many cases are tables whose row name is traced, so a failure tells which row
 * it came from.
 */
#include "ProcessorScene.h"
#include "FixturePaths.h"
#include "agent/ToolCallSource.h"
#include "support/AudioThreadProbe.h"
#include "support/HostedPlugins.h"
#include "support/PluginDescriptions.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
// The flag puts the JSON on one line, so it can be compared with a literal.
juce::String json (const juce::var& value) { return juce::JSON::toString (value, true); }

juce::AudioBuffer<float> constantBlock (int channels, int samples, float value)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int channel = 0; channel < channels; ++channel)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), value, samples);
    return buffer;
}

// Takes the file before the name, the reverse of the test helper it calls. The remaining fields
// are fixed, so cases differ only in those two.
juce::PluginDescription vst3Description (const juce::String& file, const juce::String& name)
{
    auto description = test::vst3Description (name, file);
    description.manufacturerName = "Maker";
    description.version = "1.0";
    description.uniqueId = 77;
    description.deprecatedUid = 77;
    return description;
}
} // namespace

TEST (RackProcessor, TheLoadGateRefusesSuspectsAndBlacklistedPluginsAndAllowsTheRest)
{
    test::ProcessorScene scene;
    const auto suspectId = scene.data.get().getChildFile ("Suspect.vst3").getFullPathName();
    const auto blacklistedId = scene.data.get().getChildFile ("Listed.vst3").getFullPathName();
    {
        // The writer has a scope of its own, so it is gone before the rack opens a guard on the
        // same folder.
        CrashGuard writer (scene.data.get());
        CrashGuard::Entries suspects;
        suspects[suspectId].name = "Suspect";
        suspects[suspectId].lastAt = "2026-12-20T10:00:00.000+00:00";
        writer.writeSuspects (suspects);
    }
    // The line ends in CR LF, and the gate must still match the bare path.
    ASSERT_TRUE (scene.data.get().getChildFile ("blacklist.txt").replaceWithText (blacklistedId + "\r\n"));

    auto rack = scene.make();
    // Read back through the rack's own guard, so the expected refusal is worded from the entry the
    // gate itself sees.
    const auto suspectEntry = rack->getCrashGuard().findSuspect (suspectId);
    ASSERT_TRUE (suspectEntry.has_value());

    struct Case
    {
        const char* name;
        juce::String id;
        juce::String answer;
    };
    // An empty answer means the plug-in may load. The last row shows that the blacklist compares
    // case: the same path in upper case is not refused.
    const Case cases[] = {
        { "an ordinary plug-in", scene.data.get().getChildFile ("Fine.vst3").getFullPathName(), {} },
        { "a crash suspect", suspectId, CrashGuard::notLoadedText (*suspectEntry) },
        { "a blacklisted plug-in", blacklistedId, "not loaded: crashed the plugin scan" },
        { "blacklisted in other case", blacklistedId.toUpperCase(), {} },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        ASSERT_TRUE (rack->getChain().hasLoadGate());
        EXPECT_EQ (rack->getChain().loadVeto (vst3Description (row.id, "X")), row.answer);
    }
}

TEST (RackProcessor, TheLocatorLeavesPresentPluginsAloneAndFindsTheInstalledCopyOfAMissingOne)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    const auto installed = test::describePlugin (fixtures::kFxGain);
    ASSERT_TRUE (installed.has_value());
    rack->getCatalogue().getKnownList().addType (*installed);

    // A saved plug-in whose file is still there is used as saved, even when another copy is known.
    auto present = *installed;
    // A different id makes this unlike the known entry, though its file exists. No result means
    // that the saved description is used unchanged.
    present.uniqueId = 12345;
    EXPECT_FALSE (rack->getChain().locateInstalled (present).has_value());

    auto moved = *installed;
    // Only the path is changed, so the name and ids still match the entry in the known list.
    moved.fileOrIdentifier = "/nowhere/old-folder/FxGain.vst3";
    const auto found = rack->getChain().locateInstalled (moved);
    ASSERT_TRUE (found.has_value());
    EXPECT_EQ (found->fileOrIdentifier, installed->fileOrIdentifier);
}

// The scene sets MORLEX_NO_HUB, which makes hubAllowed() false. The hub id then stays empty and
// the status gives the reason, while the chat object exists all the same.
TEST (RackProcessor, WithoutAHubTheStatusSaysSoAndTheRackHasAConversationWithoutAnEngine)
{
    test::ProcessorScene scene;
    EXPECT_FALSE (RackProcessor::hubAllowed());
    auto rack = scene.make();
    EXPECT_EQ (rack->getHubId(), "");
    EXPECT_EQ (json (rack->hubStatus()),
               R"({"running": false, "port": 0, "problem": "this rack does not take connections from outside"})");
    ASSERT_NE (rack->getChat(), nullptr);
    EXPECT_FALSE (rack->getChat()->hasEngine());
}

// The label is shared state that a call sets for its own duration and then puts back. The order of
// the recorded labels shows the nesting: the hub call sees "ai", the window call inside it "ui",
// the rest of the hub call "ai" again, and the chat call "ai".
TEST (RackProcessor, ToolCallsCarryTheirSourceLabelAndPutTheOldOneBack)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    juce::StringArray seen;
    juce::var answer;

    // An unknown tool is enough here: its reply still runs under the label, and the error names
    // the tool.
    rack->handleHubToolCall ("chain_x", {}, [&] (const juce::var& result)
    {
        answer = result;
        seen.add (toolCallSource());
        // The window can call in the middle of an AI call; each call sees its own label.
        // (A window capture measure runs through the dispatcher's queue, under the window's label.)
        rack->getBridge().callFromWindowAsync ("measure", juce::JSON::parse (R"({"of": "capture"})"),
                                               [&] (const juce::var&) { seen.add (toolCallSource()); }, [] { return true; });
        seen.add (toolCallSource());
    }, [] { return true; });

    // Starting from "ui" makes both halves visible: the chat call must switch to "ai" for its
    // reply and then return to "ui".
    toolCallSource() = "ui";
    rack->handleChatToolCall ("x", {}, [&] (const juce::var&) { seen.add (toolCallSource()); }, [] { return true; });
    EXPECT_EQ (toolCallSource(), "ui");
    // The window call below runs under "ui", so starting from "ai" would reveal a label left
    // behind by the exception.
    toolCallSource() = "ai";

    EXPECT_EQ (seen.joinIntoString (","), "ai,ui,ai,ai");
    EXPECT_EQ (json (answer), R"({"ok": false, "error": "unknown tool: chain_x"})");

    // A call that ends in an exception still puts the label back.
    EXPECT_THROW (rack->getBridge().callFromWindowAsync ("measure", juce::JSON::parse (R"({"of": "capture"})"),
                                                         [] (const juce::var&) { throw std::runtime_error ("page"); },
                                                         [] { return true; }),
                  std::runtime_error);
    EXPECT_EQ (toolCallSource(), "ai");
}

TEST (RackProcessor, RenamingTheRackToItsOwnNameNotifiesNobody)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    test::HostNotices notices (*rack);
    const auto& hooks = rack->getBridge().hooks();

    // A new rack is already called "Rack", so this changes nothing. The next name is a real change
    // and is reported at once.
    hooks.setRackName ("Rack");
    EXPECT_EQ (notices.stateChanges, 0);
    hooks.setRackName ("Drum bus");
    EXPECT_EQ (hooks.rackName(), "Drum bus");
    EXPECT_EQ (notices.stateChanges, 1);
}

// The meters hold the largest absolute sample since the last read, and reading empties them. A
// level of 0.5 is 20 * log10 (0.5) = -6.02 dB, and a second read with no new block gives the floor
// of -120.
TEST (RackProcessor, PeakHooksTakeThePeakOnceAndReadSilenceAsMinus120)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    rack->prepareToPlay (48000.0, 256);
    auto block = constantBlock (2, 256, 0.5f);
    // A smaller negative sample on one channel must not lower the peak: 0.25 is below the 0.5
    // around it.
    block.setSample (1, 17, -0.25f);
    juce::MidiBuffer midi;
    rack->processBlock (block, midi);

    const auto& hooks = rack->getBridge().hooks();
    EXPECT_NEAR (hooks.inputPeakDb(), -6.0206f, 1.0e-3f);
    EXPECT_NEAR (hooks.outputPeakDb(), -6.0206f, 1.0e-3f);
    EXPECT_EQ (hooks.inputPeakDb(), -120.0f);

    // The output meter was emptied by the read above, so this read reflects the silent block
    // alone.
    juce::AudioBuffer<float> silence (2, 256);
    silence.clear();
    rack->processBlock (silence, midi);
    EXPECT_EQ (hooks.outputPeakDb(), -120.0f);
    rack->releaseResources();
}

TEST (RackProcessor, RackEventsBecomeActivityLinesAndRaiseTheRevision)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    auto& tools = rack->getTools();

    tools.noteManualEdit (0);
    tools.noteAutoBypass (42);
    tools.noteChainChanged();
    // All three events count towards the revision, but the chain change writes no activity line,
    // so there are two lines below.
    EXPECT_EQ (tools.getRevision(), 4);

    const auto activity = rack->activityJson();
    ASSERT_EQ (activity.size(), 2);
    auto first = activity[0];
    // The time differs from run to run, so it is set to a fixed value before the text is compared.
    first.getDynamicObject()->setProperty ("at_ms", 0);
    EXPECT_EQ (json (first),
               R"({"seq": 1, "tool": "manual_edit", "label": "changed by hand", "slot": -1, "uid": 0, "source": "user", "step": 0, "at_ms": 0})");
    EXPECT_EQ (activity[1]["label"].toString(), "bypassed a plugin: it kept putting out invalid audio");
    EXPECT_EQ (activity[1]["source"].toString(), "rack");
}

TEST (RackProcessor, DiagnosticsListTheChainWithPlaceholderStatus)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    EXPECT_TRUE (rack->diagnosticsReport().contains ("Chain:\n  (empty)\n"));

    auto& chain = rack->getChain();
    // A placeholder stands in the chain without its plug-in being loaded, so the file need not
    // exist. Slot 0 is listed as number 1 in the report.
    ASSERT_TRUE (chain.insertSlot (chain.makePlaceholder (vst3Description ("/gone/Comp.vst3", "Comp"), {},
                                                          "not loaded: safe mode", false),
                                   0));
    const auto report = rack->diagnosticsReport();
    EXPECT_TRUE (report.contains ("Chain:\n  1. Comp (Maker, VST3 1.0) - not loaded: safe mode\n")) << report;
    // Only the start is compared; the text inside the bracket is left open.
    EXPECT_TRUE (report.startsWith ("Halvardin 0.2.2 (")) << report;
}

TEST (RackProcessor, OnlyMonoOrStereoLayoutsWithTheOutputAtLeastAsWideAsTheInputAreSupported)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    const auto mono = juce::AudioChannelSet::mono(), stereo = juce::AudioChannelSet::stereo();
    struct Case
    {
        const char* name;
        juce::AudioChannelSet in, out;
        bool supported;
    };
    const Case cases[] = {
        { "mono/mono", mono, mono, true },
        { "mono/stereo", mono, stereo, true },
        { "stereo/stereo", stereo, stereo, true },
        { "stereo/mono", stereo, mono, false },
        { "three channels", juce::AudioChannelSet::createLCR(), juce::AudioChannelSet::createLCR(), false },
        { "disabled input", juce::AudioChannelSet::disabled(), stereo, false },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (row.in);
        layout.outputBuses.add (row.out);
        EXPECT_EQ (rack->checkBusesLayoutSupported (layout), row.supported);
    }
    // Calls the rack's own rule directly. The framework's check used above compares the number of
    // buses first, and would turn down a layout with no input bus before the rack was asked.
    juce::AudioProcessor::BusesLayout missing;
    missing.outputBuses.add (stereo);
    EXPECT_FALSE (rack->isBusesLayoutSupported (missing));
}

TEST (RackProcessor, MonoInputReachesBothChannelsAndOfflineRenderingSkipsTheTrimAndDip)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    // The layout is set before preparation, because buses may not change while the processor is
    // prepared to play.
    ASSERT_TRUE (rack->setBusesLayout (layout));
    rack->prepareToPlay (48000.0, 512);

    auto& trim = rack->getOutputTrim();
    trim.set (6.0f, false, rack->getTools().getRevision());
    // With trim and mute both set, either stage would show in the offline output: +6 dB would turn
    // 0.25 into about 0.499, and the mute would bring it to 0.
    rack->getMute().set (true, juce::Time::getMillisecondCounter());
    rack->setNonRealtime (true);

    juce::MidiBuffer midi;
    for (int b = 0; b < 4; ++b)
    {
        // The buffer is as wide as the output, but only channel 0 carries the mono input. Channel
        // 1 starts silent, so 0.25 there proves the copy.
        auto block = constantBlock (2, 512, 0.0f);
        juce::FloatVectorOperations::fill (block.getWritePointer (0), 0.25f, 512);
        rack->processBlock (block, midi);
        // The chain's dry path runs behind its latency of zero; both channels carry the mono input.
        EXPECT_FLOAT_EQ (block.getSample (0, 511), 0.25f);
        EXPECT_FLOAT_EQ (block.getSample (1, 511), 0.25f);
    }

    // Back in real time the dip takes over again from unity.
    rack->setNonRealtime (false);
    // The first sample is still near 0.25, so the fade starts from full level and does not jump.
    // By sample 500, about 10.4 ms at 48 kHz, it has reached exact silence.
    auto block = constantBlock (2, 512, 0.25f);
    rack->processBlock (block, midi);
    EXPECT_NEAR (block.getSample (0, 0), 0.25f, 1.0e-3f);
    EXPECT_EQ (block.getSample (1, 500), 0.0f);

    // The host's bypass passes the chain's bypassed path with neither stage.
    auto bypassed = constantBlock (2, 512, 0.25f);
    rack->processBlockBypassed (bypassed, midi);
    EXPECT_FLOAT_EQ (bypassed.getSample (1, 500), 0.25f);
    rack->releaseResources();
}

// Forcing wins at any time. Held keys or the sticky setting count only while less than 3000 ms
// have passed: 2999 is still safe mode, 3000 is not.
TEST (RackProcessor, SafeModeRunsWhenForcedOrWithinThreeSecondsOfAKeyedOrStickyFirstRestore)
{
    struct Case
    {
        const char* name;
        bool forced, keys, sticky;
        std::uint32_t elapsed;
        bool safe;
    };
    // The columns after the name are forced, keys, sticky, elapsed milliseconds and the expected
    // answer.
    const Case cases[] = {
        { "forced, late", true, false, false, 100000, true },
        { "keys at the first restore", false, true, false, 0, true },
        { "sticky within the window", false, false, true, 2999, true },
        { "sticky after the window", false, false, true, 3000, false },
        { "keys after the window", false, true, false, 4000, false },
        { "nothing", false, false, false, 0, false },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (RackProcessor::restoreRunsInSafeMode (row.forced, row.keys, row.sticky, row.elapsed), row.safe);
    }
}

TEST (RackProcessor, TheAudioPathAllocatesNothingAndWaitsOnNoLock)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    rack->prepareToPlay (48000.0, 256);
    // A trim other than 0 dB gives the trim stage real work during the count.
    rack->getOutputTrim().set (-6.0f, false, rack->getTools().getRevision());
    juce::MidiBuffer midi;
    auto block = constantBlock (2, 256, 0.1f);

    if (! test::AudioThreadProbe::available())
        GTEST_SKIP() << "the probe does not count under a sanitizer";
    // The rack, the block and the MIDI buffer are made above, so the test's own allocations are
    // not counted. Anything added between here and the checks would be.
    const test::AudioThreadProbe probe; // from the first block after preparation
    for (int i = 0; i < 50; ++i)
    {
        // The flag flips every five blocks while the path alternates with every block, so normal
        // and bypassed processing are each counted both muted and unmuted. It is stored directly,
        // which keeps the loop down to an atomic write and the audio calls.
        rack->getMute().muted.store (i % 10 < 5);
        if (i % 2 == 0)
            rack->processBlock (block, midi);
        else
            rack->processBlockBypassed (block, midi);
    }
    EXPECT_EQ (probe.allocations(), 0);
    EXPECT_EQ (probe.blockingLocks(), 0);
    EXPECT_EQ (probe.waits(), 0);
}
} // namespace morlex
