#include "support/InProcessInstance.h"
#include "agent/ProbeScene.h"

#include "FixturePaths.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace morlex
{
namespace
{
/** The probe's entry for the named parameter, or void. */
juce::var entryFor (const juce::var& measured, const juce::String& name)
{
    if (const auto* list = measured["params"].getArray())
        for (const auto& entry : *list)
            if (entry["name"].toString() == name)
                return entry;
    return {};
}

juce::StringArray entryNames (const juce::var& measured)
{
    juce::StringArray names;
    if (const auto* list = measured["params"].getArray())
        for (const auto& entry : *list)
            names.add (entry["name"].toString());
    return names;
}
} // namespace

TEST (ParameterProbe, EachEffectOfTheFixtureIsFoundOnItsOwnParameter)
{
    test::ProbeScene scene;
    const auto id = scene.know (fixtures::kFxEffects);
    const auto measured = scene.describe (id, ", \"probe\": true")["measured"];
    ASSERT_TRUE (measured.isObject()) << toJsonText (measured);

    // Continuous parameters first, then the switches; Bypass is never probed.
    EXPECT_EQ (entryNames (measured).joinIntoString (","), "Gain,Delay,Drive,Width,Ring,Wear,Band 1 Freq,Band 1 Gain,Lowpass,Expand,Demo,Band 1 On");

    struct Row
    {
        const char* name;
        const char* figure; // the member of "does" its effect shows in
        const char* values;
    };
    const Row rows[] = {
        { "Gain", "level_db", "[-102.0, -18.0, 24.0]" },
        { "Delay", "onset_ms", "[0.0, 25.0, 50.0]" },
        { "Width", "width_db", "[-99.0, -12.0, -6.0, -2.5, 0.0]" },
        { "Ring", "tail_s", "[0.0, 1.0, 2.0]" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto entry = entryFor (measured, row.name);
        EXPECT_EQ (toJsonText (entry["does"][row.figure]), row.values);
        // Silence at the gain's minimum is what the gain does, not a demo going quiet.
        EXPECT_FALSE (entry.hasProperty ("unstable"));
    }
    EXPECT_TRUE (entryFor (measured, "Drive")["does"].hasProperty ("thd_pct"));
    EXPECT_TRUE (entryFor (measured, "Lowpass")["does"]["tone_db"].hasProperty ("air"));
    EXPECT_TRUE (entryFor (measured, "Expand")["does"].hasProperty ("dynamics_db"));
    EXPECT_EQ (toJsonText (entryFor (measured, "Lowpass")["shows"]), "[\"Off\", \"On\"]");
    // Wear leaves the instance 6 dB quieter for good: the next parameter's re-check finds the
    // drift, and the parameter is measured on a fresh instance.
    EXPECT_EQ (toJsonText (entryFor (measured, "Wear")["does"]["level_db"]), "[0.0, -6.0, -6.0, -6.0, -6.0]");
    EXPECT_EQ (toJsonText (entryFor (measured, "Lowpass")["does"]["level_db"]), "[0.0, -2.2]");
    EXPECT_EQ (entryFor (measured, "Gain")["index"], juce::var (0));

    // A band setting that does nothing on its own is heard again with its band switched on and,
    // when that is not enough, with the band's gain raised too.
    EXPECT_EQ (entryFor (measured, "Band 1 Gain")["measured_with"].toString(), "Band 1 On at On");
    EXPECT_TRUE (entryFor (measured, "Band 1 Gain")["does"].hasProperty ("level_db"));
    const auto frequency = entryFor (measured, "Band 1 Freq");
    EXPECT_TRUE (frequency["measured_with"].toString().startsWith ("Band 1 On at On, Band 1 Gain at 6.0")) << toJsonText (frequency);
    EXPECT_TRUE (frequency["does"]["tone_db"].isObject()) << toJsonText (frequency);
    EXPECT_TRUE (entryFor (measured, "Band 1 On")["measured_with"].toString().startsWith ("Band 1 Gain at 6.0"));

    // The demo switch goes silent for a while by itself: the probe says so and is not kept.
    const auto demo = entryFor (measured, "Demo");
    EXPECT_EQ (demo["unstable"].toString(), "the plugin went silent at some positions on its own (a demo?)");
    EXPECT_EQ (measured["unstable_output"].toString(),
               "the plugin went silent now and then by itself while it was measured (a demo does this): its figures are rough");
    EXPECT_FALSE (measured.hasProperty ("passes_audio_unchanged")); // its settings changed the sound
    EXPECT_FALSE (measured.hasProperty ("not_measured"));
    EXPECT_FALSE (scene.cacheFileOf (fixtures::kFxEffects).exists());

    EXPECT_EQ (toJsonText (measured["as_loaded"]["tone_db"]),
               "{\"sub\": 0.0, \"low\": 0.0, \"low_mid\": 0.0, \"mid\": 0.0, \"presence\": 0.0, \"brilliance\": 0.0, \"air\": 0.0}");
}

TEST (ParameterProbe, AStoredProbeIsServedAgainAndADamagedOneReplaced)
{
    test::ProbeScene scene;
    const auto id = scene.know (fixtures::kFxGain);
    const auto file = scene.cacheFileOf (fixtures::kFxGain);
    EXPECT_EQ (file.getParentDirectory(), scene.data / "Measured");

    const auto first = scene.describe (id, ", \"probe\": true")["measured"];
    ASSERT_TRUE (first.isObject()) << toJsonText (first);
    // The gain's minimum is silent at every try: an effect of the knob, so the probe is kept.
    EXPECT_FALSE (first.hasProperty ("unstable_output"));
    EXPECT_TRUE (entryFor (first, "Gain")["does"].hasProperty ("level_db"));
    ASSERT_TRUE (file.existsAsFile());
    const auto stored = file.loadFileAsString();
    EXPECT_TRUE (stored.contains ("\r\n"));
    EXPECT_TRUE (ProbePlan::readStoredProbe (file).isObject());

    // A second call reads the file as it stands: nothing is rendered again.
    auto edited = juce::JSON::parse (stored);
    edited.getDynamicObject()->setProperty ("seconds", 1234.5);
    ASSERT_TRUE (file.replaceWithText (juce::JSON::toString (edited)));
    EXPECT_EQ ((double) scene.describe (id, ", \"probe\": true")["measured"]["seconds"], 1234.5);

    // What does not hold a whole probe result is not trusted: probed again and replaced.
    for (const char* damaged : { "{\"as_loaded\": {", "[1, 2]", "{\"as_loaded\": 1, \"params\": []}", "" })
    {
        SCOPED_TRACE (damaged);
        ASSERT_TRUE (file.replaceWithText (damaged));
        const auto again = scene.describe (id, ", \"probe\": true")["measured"];
        EXPECT_TRUE (again["as_loaded"].isObject());
        EXPECT_NE ((double) again["seconds"], 1234.5);
        EXPECT_TRUE (ProbePlan::readStoredProbe (file).isObject());
    }

    // Too large to be a probe result: not read at all.
    ASSERT_TRUE (file.replaceWithText ("{\"as_loaded\": {}, \"params\": [], \"pad\": \"" + juce::String::repeatedString ("x", 5 * 1024 * 1024) + "\"}"));
    EXPECT_TRUE (ProbePlan::readStoredProbe (file).isVoid());
}

TEST (ParameterProbe, TheProbeStopsAtItsBudgetAndNamesTheReadingsItHadNoTimeFor)
{
    // The clock moves on with every block rendered, so the budget runs out mid-reading.
    struct Case
    {
        std::uint32_t stepMs, readsPerStep;
        const char* entries;
        const char* notMeasured;
    };
    const char* const rest = "Band 1 Gain, Lowpass, Expand, Demo, Band 1 On";
    const Case cases[] = {
        // Cut in Delay's second reading: one position tells nothing, so Delay is missing whole.
        { 2, 1, "Gain", "Delay, Drive, Width, Ring, Wear, Band 1 Freq, " },
        // Cut in Drive's last reading: its four positions stand, the fifth is named.
        { 1, 1, "Gain,Delay,Drive", "Drive at 1.0000000, Width, Ring, Wear, Band 1 Freq, " },
        // Cut while Band 1 Freq is heard again with its band on: what it did alone stands.
        { 1, 3, "Gain,Delay,Drive,Width,Ring,Wear,Band 1 Freq", "Band 1 Freq with Band 1 On at On and Band 1 Gain at 6.0000000, " },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.entries);
        test::ProbeScene scene (c.stepMs, test::ProbeScene::Renderer::none, c.readsPerStep);
        const auto id = scene.know (fixtures::kFxEffects);
        const auto measured = scene.describe (id, ", \"probe\": true")["measured"];
        EXPECT_EQ (entryNames (measured).joinIntoString (","), c.entries);
        EXPECT_EQ (measured["not_measured"].toString(), juce::String ("out of time: ") + c.notMeasured + rest);
        // Stopped at the budget, not once the parameter under way was done.
        EXPECT_EQ ((double) measured["seconds"], 10.0);
        EXPECT_FALSE (scene.cacheFileOf (fixtures::kFxEffects).exists());
    }
    {
        // Each parameter's entry shows only the positions it was read at.
        test::ProbeScene scene (1);
        const auto measured = scene.describe (scene.know (fixtures::kFxEffects), ", \"probe\": true")["measured"];
        EXPECT_EQ (entryFor (measured, "Drive")["shows"].size(), 4);
        EXPECT_TRUE (entryFor (measured, "Drive")["does"].hasProperty ("thd_pct")) << toJsonText (entryFor (measured, "Drive"));
    }
}

TEST (ParameterProbe, ZamCompressorAndEqualiserAreMeasuredStoredAndFoundAgain)
{
    for (const char* bundleName : { "ZamCompX2.vst3", "ZamEQ2.vst3" })
    {
        SCOPED_TRACE (bundleName);
        const auto bundle = test::systemPlugin (bundleName);
        if (bundle.isEmpty())
            GTEST_SKIP() << bundleName << " is not installed";

        test::ProbeScene scene;
        const auto id = scene.know (bundle);
        const auto described = scene.describe (id, ", \"probe\": true");
        const auto measured = described["measured"];
        ASSERT_TRUE (measured.isObject()) << toJsonText (measured);
        EXPECT_FALSE (measured.hasProperty ("unstable_output"));
        EXPECT_FALSE (measured.hasProperty ("passes_audio_unchanged"));

        const auto description = *scene.catalogue.getKnownList().getTypeForFile (bundle);
        const auto file = ProbePlan::probeCachePath (description);
        ASSERT_TRUE (file.existsAsFile());
        EXPECT_EQ (toJsonText (ProbePlan::readStoredProbe (file)["params"].size()), toJsonText (measured["params"].size()));

        if (juce::String (bundleName) == "ZamCompX2.vst3")
        {
            // The threshold goes first; the compressor barely compresses as loaded, so the
            // rest is measured with the threshold where it compresses.
            EXPECT_EQ (measured["params"][0]["name"].toString(), "Threshold");
            EXPECT_TRUE (measured["params"][0]["does"].hasProperty ("dynamics_db"));
            const auto ratio = entryFor (measured, "Ratio");
            EXPECT_TRUE (ratio["measured_with"].toString().startsWith ("Threshold at "));
            EXPECT_TRUE (ratio["does"].hasProperty ("dynamics_db"));
            EXPECT_EQ (entryNames (measured).indexOf ("Attack") < entryNames (measured).indexOf ("Stereo Detection"), true);
        }
        else
        {
            EXPECT_EQ (toJsonText (entryFor (measured, "Master Gain")["does"]["level_db"]), "[-12.0, 0.0, 12.0]");
            EXPECT_TRUE (entryFor (measured, "Boost/Cut H")["does"]["tone_db"].hasProperty ("air"));
            EXPECT_EQ (entryFor (measured, "Frequency 2").isVoid(), true); // one shape: Frequency 1 stands for it
        }

        // The second describe answers from the store, unchanged.
        auto edited = juce::JSON::parse (file.loadFileAsString());
        edited.getDynamicObject()->setProperty ("seconds", 99.0);
        ASSERT_TRUE (file.replaceWithText (juce::JSON::toString (edited)));
        EXPECT_EQ ((double) scene.describe (id, ", \"probe\": true")["measured"]["seconds"], 99.0);
    }
}

TEST (ParameterProbe, ThePlanChoosesOneParameterPerShapeAndSkipsMachinery)
{
    std::vector<test::InProcessInstance::ParameterShape> shapes;
    for (const char* name : { "Threshold", "Bypass", "Oversampling", "Lookahead", "GUI Size", "Size GUI", "MIDI CC 7",
                              "" })
        shapes.push_back ({ name, 0 });
    static juce::StringArray bandNames;
    for (int band = 1; band <= 40; ++band)
        bandNames.add ("Band " + juce::String (band) + " Freq");
    for (const auto& name : bandNames)
        shapes.push_back ({ name.toRawUTF8(), 0 });
    shapes.push_back ({ "Mode", 12 });
    shapes.push_back ({ "Type", 8 });
    shapes.push_back ({ "Sw", 1 });
    test::InProcessInstance instance (shapes);

    const auto chosen = ProbePlan::chooseProbeParameters (instance, nullptr);
    juce::StringArray names;
    for (const int index : chosen)
        names.add (instance.getParameters()[index]->getName (128));
    EXPECT_EQ (names.joinIntoString (","), "Threshold,Size GUI,Band 1 Freq,Type");

    // At most the count asked for; later candidates are not considered.
    EXPECT_EQ (ProbePlan::chooseProbeParameters (instance, nullptr, 2).size(), 2u);

    auto& type = *instance.getParameters()[chosen.back()];
    const auto eight = ProbePlan::positionsOf (type, nullptr);
    ASSERT_EQ (eight.size(), 8u);
    EXPECT_FLOAT_EQ (eight[1], 1.0f / 7.0f);
    EXPECT_EQ (eight.back(), 1.0f);
    // A bare number scale gets five positions.
    EXPECT_EQ (ProbePlan::positionsOf (*instance.getParameters()[0], nullptr).size(), 5u);
}

TEST (ParameterProbe, TheCacheNameComesFromTheVersionAndNeverFromPathText)
{
    juce::PluginDescription d;
    d.name = "../../evil";
    d.pluginFormatName = "VST3";
    d.fileOrIdentifier = "/tmp/../../etc/passwd";
    d.version = "1.0/../../x";
    const auto name = ProbePlan::probeCacheName (d);
    EXPECT_TRUE (name.containsOnly ("0123456789abcdef")) << name;
    EXPECT_EQ (ProbePlan::probeCachePath (d).getFileName(), name + ".json");
    EXPECT_EQ (ProbePlan::probeCachePath (d).getParentDirectory().getFileName(), "Measured");

    auto other = d;
    other.version = "1.0.1";
    EXPECT_NE (ProbePlan::probeCacheName (other), name);
}
} // namespace morlex

namespace morlex
{
TEST (ParameterProbe, ThePlanOfARealPluginLeavesOutItsMetersRateAndProgramSelector)
{
    struct Case
    {
        const char* bundle;
        juce::StringArray leftOut;
    };
    const Case cases[] = {
        { "ZamCompX2.vst3", { "Buffer Size", "Sample Rate", "Current Program", "Gain Reduction", "Output Level" } },
        { "ZaMaximX2.vst3", { "Buffer Size", "Sample Rate", "Current Program", "Gain Reduction", "Output Level" } },
        { "ZaMultiCompX2.vst3", { "Sample Rate", "Current Program", "Output Left", "Output low", "Gain Reduction 1" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle);
        const auto bundle = test::systemPlugin (c.bundle);
        if (bundle.isEmpty())
            GTEST_SKIP() << "zam-plugins is not installed";
        auto instance = test::createPlugin (bundle);
        ASSERT_NE (instance, nullptr);
        juce::StringArray names, chosen;
        for (auto* parameter : instance->getParameters())
            names.add (parameter->getName (128));
        for (const int index : ProbePlan::chooseProbeParameters (*instance, nullptr, 1000))
            chosen.add (names[index]);
        for (const auto& name : c.leftOut)
        {
            EXPECT_TRUE (names.contains (name)) << name;
            EXPECT_FALSE (chosen.contains (name)) << name;
        }
        EXPECT_FALSE (chosen.isEmpty());
    }
}

/** Everything written to the process's standard error while it lives, read back at the end. */
struct StandardErrorCapture
{
    StandardErrorCapture()
    {
        std::fflush (stderr);
        saved = ::dup (2);
        const int fd = ::open (file.getFile().getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2 (fd, 2);
        ::close (fd);
    }

    juce::String finish()
    {
        std::fflush (stderr);
        ::dup2 (saved, 2);
        ::close (saved);
        return file.getFile().loadFileAsString();
    }

    juce::TemporaryFile file;
    int saved = -1;
};

class ZamProbe : public ::testing::TestWithParam<const char*>
{
};

TEST_P (ZamProbe, IsMeasuredAndStoredWithoutThePluginAsserting)
{
    const auto bundle = test::systemPlugin (GetParam());
    if (bundle.isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";

    // What the plug-in writes when the hosting layer merely loads it is not the probe's doing
    // (ZamAutoSat asserts on the empty state the framework hands its controller at every load).
    StandardErrorCapture loading;
    test::createPlugin (bundle);
    const auto whenLoaded = juce::StringArray::fromLines (loading.finish());

    test::ProbeScene scene;
    const auto id = scene.know (bundle);
    StandardErrorCapture errors;
    const auto measured = scene.describe (id, ", \"probe\": true")["measured"];
    const auto written = juce::StringArray::fromLines (errors.finish());

    ASSERT_TRUE (measured.isObject()) << toJsonText (measured);
    EXPECT_FALSE (measured.hasProperty ("not_measured")) << toJsonText (measured);
    for (const auto& line : written)
        EXPECT_TRUE (! line.containsIgnoreCase ("assert") || whenLoaded.contains (line)) << line;
    const auto description = *scene.catalogue.getKnownList().getTypeForFile (bundle);
    EXPECT_TRUE (ProbePlan::probeCachePath (description).existsAsFile());
    for (const auto& entry : *measured["params"].getArray())
        for (const auto* machinery : { "Sample Rate", "Buffer Size", "Current Program", "Gain Reduction", "Output Level" })
            EXPECT_NE (entry["name"].toString(), machinery);
}

INSTANTIATE_TEST_SUITE_P (EveryBundle, ZamProbe,
                          ::testing::Values ("ZaMaximX2.vst3", "ZaMultiComp.vst3", "ZaMultiCompX2.vst3", "ZamAutoSat.vst3",
                                             "ZamComp.vst3", "ZamCompX2.vst3", "ZamDelay.vst3", "ZamDynamicEQ.vst3",
                                             "ZamEQ2.vst3", "ZamGEQ31.vst3", "ZamGate.vst3", "ZamGateX2.vst3",
                                             "ZamGrains.vst3", "ZamHeadX2.vst3", "ZamPhono.vst3", "ZamTube.vst3",
                                             "ZamVerb.vst3"),
                          [] (const ::testing::TestParamInfo<const char*>& info)
                          { return juce::String (info.param).upToFirstOccurrenceOf (".", false, false).toStdString(); });
} // namespace morlex
