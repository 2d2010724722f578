/*
 * Checks the chain copy that the capture renderer keeps between captures: what it reloads or
 * restores, and whether it still sounds like the live chain. A test edits the live chain, runs a
 * capture and compares the reported level change of a slot with the gain set there. Counters in
 * the state fixture tell how many instances and state restores that capture cost. Most tests use
 * one scene for several captures in a row, so each step starts from the copy the step before left
 * behind, and the order of the steps matters.
 */
#include "ShadowScene.h"
#include "support/RenderNow.h"

#include "catalogue/CrashGuard.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace morlex
{
namespace
{
using test::ShadowScene;
using test::StateFixture;

/** The fixture's calls a capture caused: instances made and states restored. */
struct Calls
{
    int instances = 0, sets = 0;
    // Both counts must match, so an instance made needlessly shows up even if the number of
    // restores is right.
    bool operator== (const Calls& other) const { return instances == other.instances && sets == other.sets; }
};

// Lets GoogleTest print both counts when a comparison fails, instead of raw bytes.
std::ostream& operator<< (std::ostream& out, const Calls& calls)
{
    return out << "{instances " << calls.instances << ", sets " << calls.sets << "}";
}

/** Captures and counts what the capture asked of the state fixture. */
Calls captureCounting (ShadowScene& scene, juce::var& result)
{
    // The counters belong to the fixture class and also count what the live chain does. They are
    // read right before the capture and subtracted afterwards, so edits to the live chain have to
    // be finished before this call.
    const int instances = StateFixture::instances(), sets = StateFixture::sets();
    auto outcome = scene.capture (test::sineClip (1.0));
    EXPECT_TRUE (outcome.error.isEmpty()) << outcome.error;
    result = outcome.result;
    return { StateFixture::instances() - instances, StateFixture::sets() - sets };
}

void setGain (RackChain& chain, int slot, float db)
{
    test::setParameter (*chain.processorAt (slot), "Gain", test::fixtureGain (db));
}

/** The state fixture's gain in dB as each slot of the live chain has it. */
std::vector<double> liveGains (RackChain& chain)
{
    // The first parameter holds the gain as 0 to 1 over a range of 84 dB from -60 dB. A value of
    // 0.75 gives 0.75 * 84 - 60 = 3 dB.
    std::vector<double> gains;
    for (int i = 0; i < chain.size(); ++i)
        gains.push_back (chain.processorAt (i)->getParameters()[0]->getValue() * 84.0 - 60.0);
    return gains;
}

/** The output figures a render reads, as text, so that two renders compare exactly. */
juce::String outputFigures (const juce::var& result)
{
    // Three decimals are the precision of the comparison; smaller differences are mostly rounded
    // away.
    juce::StringArray figures;
    for (const auto* key : { "lufs_i", "true_peak_dbtp", "rms_db", "crest_db" })
        figures.add (juce::String (key) + " " + juce::String ((double) result["output"][key], 3));
    return figures.joinIntoString (", ");
}

/** A clip of a 1 kHz sine at `before` for its first `split` seconds, then at `after`. */
Clip steppedSine (double seconds, double split, float before, float after)
{
    auto clip = test::sineClip (seconds);
    const auto at = (int) (split * test::shadowRate);
    // The source sine has a peak of 0.5, so dividing by 0.5 turns a wanted peak into a gain: 0.05
    // needs 0.1. A split of 0 leaves the first range empty, and the whole clip gets `after`.
    clip.buffer.applyGain (0, at, before / 0.5f);
    clip.buffer.applyGain (at, clip.buffer.getNumSamples() - at, after / 0.5f);
    return clip;
}

const char* const suspectText = "skipped: it crashed the host shortly after it was loaded last time, so the capture passes it through unchanged";
} // namespace

TEST (ShadowRenderChainCopy, EachCaptureLoadsOrRestoresOnlyWhatChangedAndSoundsLikeTheLiveChain)
{
    ShadowScene scene;
    for (float db : { -3.0f, -6.0f, -9.0f })
    {
        const int slot = scene.add (fixtures::kFxState);
        setGain (scene.live, slot, db);
    }

    auto preset = [] (RackChain& chain, int slot, float db)
    {
        // A preset load reaches the plug-in as a whole new state, as a preset file does.
        juce::MemoryBlock state;
        // The new gain is set just long enough to save a state that contains it. The old value
        // goes back before the state is loaded, so the load itself is what brings the change.
        auto& instance = *chain.processorAt (slot);
        const auto before = instance.getParameters()[0]->getValue();
        setGain (chain, slot, db);
        instance.getStateInformation (state);
        instance.getParameters()[0]->setValueNotifyingHost (before);
        instance.setStateInformation (state.getData(), (int) state.getSize());
        chain.setPresetName (slot, "Quieter");
    };

    // The steps build on each other, so they can't be reordered. A newly made instance also needs
    // its state, hence one restore for each instance in the first and last rows. The moved and
    // unloaded rows cost nothing because the remaining instances are reused in their new places.
    const struct
    {
        const char* name;
        std::function<void (RackChain&)> change;
        Calls expected;
    } steps[] = {
        { "the first capture loads every slot", [] (RackChain&) {}, { 3, 3 } },
        { "no change restores nothing", [] (RackChain&) {}, { 0, 0 } },
        { "a parameter change restores that slot", [] (RackChain& c) { setGain (c, 1, -1.0f); }, { 0, 1 } },
        { "a preset load restores that slot", [&] (RackChain& c) { preset (c, 2, -12.0f); }, { 0, 1 } },
        { "a move keeps every instance", [] (RackChain& c) { c.moveSlot (0, 2); }, { 0, 0 } },
        { "an unload keeps the others", [] (RackChain& c) { c.unloadSlot (1); }, { 0, 0 } },
        { "a slot added is loaded alone", [] (RackChain& c) { test::appendHosted (c, fixtures::kFxState); }, { 1, 1 } },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        // The change comes before the counters are read. The preset's own state load and the
        // instance added to the live chain would otherwise be counted as the capture's.
        step.change (scene.live);
        juce::var result;
        EXPECT_EQ (captureCounting (scene, result), step.expected);

        const auto gains = liveGains (scene.live);
        // The sizes must agree before the loop looks up a slot in the report.
        ASSERT_EQ (result["slots"].size(), (int) gains.size());
        for (size_t i = 0; i < gains.size(); ++i)
            EXPECT_NEAR (ShadowScene::levelChange (result, (int) i), gains[i], 0.1) << "slot " << i;
        // A slot unloaded from the live chain must also leave the copy, not just the report.
        EXPECT_EQ (scene.render->copyChain()->size(), scene.live.size());
    }
}

TEST (ShadowRenderChainCopy, AfterAnOverrideTheNextCapturePutsBackOnlyTheSlotItChangedByItsState)
{
    ShadowScene scene;
    scene.add (fixtures::kFxState);
    scene.add (fixtures::kFxState);
    setGain (scene.live, 0, -6.0f);
    juce::var result;
    // Loads both slots into the copy; the counts don't matter here.
    captureCounting (scene, result);

    juce::String error;
    // The override works on the copy alone and returns an empty string for no error. The live slot
    // stays at -6 dB while this one render is heard at -20 dB.
    const auto auditioned = test::renderNow (*scene.render, scene.live, test::sineClip (1.0), error, [] (RackChain& copy)
    {
        setGain (copy, 0, -20.0f);
        return juce::String();
    });
    ASSERT_TRUE (error.isEmpty()) << error;
    EXPECT_NEAR (ShadowScene::levelChange (auditioned, 0), -20.0, 0.1);

    // No plug-in is loaded again, and the slot the override left alone keeps its state.
    EXPECT_EQ (captureCounting (scene, result), (Calls { 0, 1 }));
    EXPECT_NEAR (ShadowScene::levelChange (result, 0), -6.0, 0.1);
}

TEST (ShadowRenderChainCopy, ACrashSuspectIsHeldBackAndLoadedAgainOnceItIsNoSuspect)
{
    test::TemporaryFolder data;
    // The renderer is given the guard's address. Declared before the scene, the guard is destroyed
    // after it, and the folder after both.
    CrashGuard guard (data.get());
    ShadowScene scene;
    scene.render->setCrashGuard (&guard);
    scene.add (fixtures::kFxGain);
    scene.add (fixtures::kFxState);
    setGain (scene.live, 1, -6.0f);
    // Suspects are keyed by the plug-in's identifier, so the entry below concerns slot 1 and
    // leaves the gain plug-in in slot 0 alone.
    const auto stateId = scene.live.slotInfos()[1].description.fileOrIdentifier;

    auto suspect = [&] (bool restoreOnly)
    {
        CrashGuard::Entries entries;
        entries[stateId].name = "FxState";
        entries[stateId].lastAt = "2026-12-20T10:00:00.000+00:00";
        entries[stateId].restoreOnly = restoreOnly;
        guard.writeSuspects (entries);
    };

    // Each step keeps the suspects file as the last one left it unless it writes a new one. The
    // second row matters most: the copy already runs a working instance by then, and the slot must
    // still be held back.
    const struct
    {
        const char* name;
        std::function<void()> before;
        bool held;
    } steps[] = {
        { "a plain capture", [] {}, false },
        { "a suspect since the last capture", [&] { suspect (false); }, true },
        { "still a suspect", [] {}, true },
        { "a restore-only suspect the live chain runs", [&] { suspect (true); }, false },
        { "a suspect again", [&] { suspect (false); }, true },
        { "no longer a suspect", [&] { guard.writeSuspects ({}); }, false },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        step.before();
        const auto outcome = scene.capture (test::sineClip (1.0));
        ASSERT_TRUE (outcome.error.isEmpty()) << outcome.error;
        const auto& result = outcome.result;

        const auto skipped = result["skipped"];
        ASSERT_EQ (skipped.size(), step.held ? 1 : 0);
        // A held slot passes its input through, so its level change is 0 dB although the live slot
        // stays at -6 dB. Once released it must have its gain back.
        EXPECT_NEAR (ShadowScene::levelChange (result, 1), step.held ? 0.0 : -6.0, 0.1);
        // A held slot is reported twice: as an entry for programs to read and as a warning text.
        // Both have to name the same slot.
        if (step.held)
        {
            EXPECT_EQ ((int) skipped[0]["slot"], 1);
            EXPECT_EQ (skipped[0]["name"].toString(), "FxState");
            EXPECT_EQ (skipped[0]["reason"].toString(), "crash suspect");
            juce::StringArray warnings;
            for (const auto& w : *result["restore_errors"].getArray())
                warnings.add (w.toString());
            EXPECT_EQ (warnings.size(), 1) << warnings.joinIntoString ("\n");
            EXPECT_EQ (warnings[0], juce::String ("slot 1 (FxState): ") + suspectText);
        }
        EXPECT_EQ (result["restore_errors"].size(), step.held ? 1 : 0);
    }
}

TEST (ShadowRenderChainCopy, AChangeOfSampleRatePreparesTheKeptCopyAgain)
{
    test::RenderClocks clocks;
    // With this step a preparation that takes place can't read as 0 ms, so a time above 0 shows
    // that one happened.
    clocks.preciseStepUs = 1000; // every timing that is taken at all reads at least 1 ms
    ShadowScene scene (clocks.options());
    scene.add (fixtures::kFxState);
    setGain (scene.live, 0, -6.0f);
    // Each rate comes twice in a row: the first capture at it has to prepare, the second finds the
    // copy ready. The very first row also loads the plug-in, which is why instances are compared
    // at 44.1 kHz alone.
    const struct
    {
        double rate;
        bool prepared;
    } rows[] = { { 48000.0, true }, { 48000.0, false }, { 44100.0, true }, { 44100.0, false } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.rate);
        const int instances = StateFixture::instances();
        const auto outcome = scene.capture (test::sineClip (1.0, row.rate));
        ASSERT_TRUE (outcome.error.isEmpty()) << outcome.error;
        EXPECT_NEAR (ShadowScene::levelChange (outcome.result, 0), -6.0, 0.1);
        EXPECT_EQ ((double) outcome.result["timing_ms"]["prepare"] > 0.0, row.prepared);
        if (row.rate == 44100.0)
        {
            EXPECT_EQ (StateFixture::instances(), instances) << "the kept instances are prepared again, not made again";
        }
    }
}
} // namespace morlex

namespace morlex
{
TEST (ShadowRenderChainCopy, EveryRenderSoundsAsAFreshCopyWhateverTheRendersBeforeLeftBehind)
{
    // +14 dB lifts the half-scale sine to 2.5: above +6 dBFS and far above its input, so the
    // copy's output guard trims it by about 9 dB; at 0 dB nothing comes near full scale.
    const float loud = 14.0f, plain = 0.0f;
    const auto clip = test::sineClip (1.0);
    const auto render = [&clip] (ShadowScene& scene, float db)
    {
        setGain (scene.live, 0, db);
        const auto outcome = scene.capture (clip);
        EXPECT_TRUE (outcome.error.isEmpty()) << outcome.error;
        return outcome.result;
    };
    // The gains serve as keys. Looking up by a float works because the same two constants are used
    // throughout.
    std::map<float, juce::var> fresh;
    for (const auto db : { loud, plain })
    {
        // A new scene for each gain gives a reference from a copy that has rendered nothing
        // before.
        ShadowScene scene;
        scene.add (fixtures::kFxState);
        fresh[db] = render (scene, db);
    }
    EXPECT_TRUE (fresh[loud].hasProperty ("guard"));
    EXPECT_FALSE (fresh[plain].hasProperty ("guard"));

    // This copy goes through all six renders. The order puts loud after plain, plain after loud
    // and loud after loud, so a trim left over from one render would show in the next.
    ShadowScene kept;
    kept.add (fixtures::kFxState);
    int n = 0;
    for (const auto db : { plain, loud, plain, loud, loud, plain })
    {
        SCOPED_TRACE ("render " + juce::String (++n) + " at " + juce::String (db) + " dB");
        const auto result = render (kept, db);
        EXPECT_EQ (outputFigures (result), outputFigures (fresh[db]));
        // The guard's report is compared as text as well; without a trim both sides are the text
        // of a void value.
        EXPECT_EQ (juce::JSON::toString (result.getProperty ("guard", {})),
                   juce::JSON::toString (fresh[db].getProperty ("guard", {})));
    }
}

TEST (ShadowRenderChainCopy, ARenderTheOutputGuardTrimmedSaysHowMuchAndFromWhen)
{
    ShadowScene scene;
    scene.add (fixtures::kFxState);
    setGain (scene.live, 0, 14.0f);
    // The slot adds 14 dB, about a factor of 5: a peak of 0.5 becomes 2.5 and is trimmed, while
    // 0.05 becomes 0.25 and is left alone. A negative start time marks the row that expects no
    // guard report.
    const struct
    {
        const char* name;
        Clip clip;
        double fromS;
    } rows[] = {
        { "loud from the start", steppedSine (1.0, 0.0, 0.5f, 0.5f), 0.0 },
        // The guard acts on whole blocks: it trims from the start of the block the peak is in.
        { "loud from 0.5 s", steppedSine (1.0, 0.5, 0.05f, 0.5f), 23552.0 / test::shadowRate },
        { "never loud", steppedSine (1.0, 0.0, 0.05f, 0.05f), -1.0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto outcome = scene.capture (row.clip);
        ASSERT_TRUE (outcome.error.isEmpty()) << outcome.error;
        const auto guard = outcome.result.getProperty ("guard", {});
        if (row.fromS < 0.0)
        {
            EXPECT_TRUE (guard.isVoid()) << juce::JSON::toString (guard);
            continue;
        }
        ASSERT_TRUE (guard.isObject());
        juce::StringArray members;
        for (const auto& member : guard.getDynamicObject()->getProperties())
            members.add (member.name.toString());
        // Compares names and order together, so a member added, dropped or moved fails here.
        EXPECT_EQ (members.joinIntoString (","), "trim_db,from_s,triggered_count");
        // 2.5 brought to -1 dBFS: 20 log10 (2.5 / 0.8912509) = 8.96 dB
        EXPECT_DOUBLE_EQ ((double) guard["trim_db"], 9.0);
        // The report gives seconds to two decimals, so the expected time is rounded the same way.
        // At 48 kHz, 23552 samples are 0.4907 s and are reported as 0.49, slightly before the step
        // at 0.5 s.
        EXPECT_NEAR ((double) guard["from_s"], std::round (row.fromS * 100.0) / 100.0, 1.0e-9);
        EXPECT_EQ ((int) guard["triggered_count"], 1);
    }
}

TEST (ShadowRenderChainCopy, ASlotJustLoadedIntoTheCopyRendersWithTheLatencyItReports)
{
    // The copy's instance is made right before its first render; that render lines its output
    // up by the plug-in's latency (100 samples) as every later one does.
    ShadowScene scene;
    scene.add (fixtures::kFxLatency);
    // The first capture renders with a new instance and the second with the kept one. With a
    // single slot, the chain's latency equals that slot's.
    for (int n = 1; n <= 2; ++n)
    {
        SCOPED_TRACE ("capture " + juce::String (n));
        const auto outcome = scene.capture (test::sineClip (1.0));
        ASSERT_TRUE (outcome.error.isEmpty()) << outcome.error;
        EXPECT_EQ ((int) outcome.result["latency_samples"], 100);
        EXPECT_EQ ((int) outcome.result["slots"][0]["latency_samples"], 100);
    }
}
} // namespace morlex
