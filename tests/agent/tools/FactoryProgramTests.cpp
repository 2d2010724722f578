// Factory programs of real plug-ins (Debian's zam-plugins) hosted through the framework's VST3
// layer, as a host hosts them: what load_preset answers must be what the rack plays.
#include "agent/AgentScene.h"
#include "rack/state/SessionScene.h"

#include "catalogue/ParamAccess.h"
#include "platform/JsonText.h"

#include <cmath>

namespace morlex
{
using test::AgentScene;

namespace
{
/** The last of a few blocks of a fixed input, every slot reset first, so two chains with the
    same settings render the same samples whatever each heard before. */
juce::AudioBuffer<float> renderFresh (test::RackStateScene& scene)
{
    for (int i = 0; i < scene.chain.size(); ++i)
        if (auto* instance = scene.chain.processorAt (i))
            instance->reset();
    return scene.render();
}

float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    float largest = 0.0f;
    for (int c = 0; c < juce::jmin (a.getNumChannels(), b.getNumChannels()); ++c)
        for (int i = 0; i < juce::jmin (a.getNumSamples(), b.getNumSamples()); ++i)
            largest = juce::jmax (largest, std::abs (a.getSample (c, i) - b.getSample (c, i)));
    return largest;
}

/** Every setting of the slot as set_params takes it back: {"#<index>": "norm:<value>"}. */
juce::var settingsOf (AgentScene& scene)
{
    auto* values = new juce::DynamicObject();
    const auto rows = scene.succeed ("get_params", R"({"slot": 0})")["params"];
    for (const auto& row : *rows.getArray())
        values->setProperty ("#" + row["index"].toString(), "norm:" + juce::String ((double) row["normalized"], 7));
    return juce::var (values);
}
} // namespace

TEST (FactoryPrograms, ALoadedProgramSoundsAsItsValuesDoAfterASaveAndUntilItIsUndone)
{
    struct Case
    {
        const char* bundle;
        const char* program;
    };
    const Case cases[] = { { "ZaMultiCompX2.vst3", "Presence" }, { "ZamEQ2.vst3", "CarvedBass" }, { "ZamCompX2.vst3", "PoppySnare" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle);
        const auto bundle = test::systemPlugin (c.bundle);
        if (bundle.isEmpty())
            GTEST_SKIP() << "zam-plugins is not installed";

        AgentScene scene (AgentScene::Session::kept);
        scene.add (bundle.toRawUTF8());
        const auto before = renderFresh (scene);

        const auto loaded = scene.succeed ("load_preset", juce::String ("{\"slot\": 0, \"preset\": \"") + c.program + "\"}");
        EXPECT_GT ((int) loaded["changed_count"], 1) << toJsonText (loaded);
        const auto heard = renderFresh (scene);
        EXPECT_GT (largestDifference (heard, before), 0.001f) << "the program is not heard";

        // A fresh instance given the program's values by set_params plays the same samples.
        AgentScene fresh;
        fresh.add (bundle.toRawUTF8());
        auto* args = new juce::DynamicObject();
        args->setProperty ("slot", 0);
        args->setProperty ("params", settingsOf (scene));
        const auto set = fresh.tools->call ("set_params", juce::var (args));
        ASSERT_TRUE ((bool) set["ok"]) << toJsonText (set);
        EXPECT_LE (largestDifference (renderFresh (fresh), heard), 1e-6f);

        // The saved project restores the program's sound under its name.
        scene.session->rebuild (nullptr);
        juce::MemoryBlock saved;
        scene.session->getState (saved);
        test::SessionScene restored;
        restored.restore (saved);
        ASSERT_EQ (restored.chain.size(), 1);
        EXPECT_EQ (restored.chain.slotInfos()[0].presetName, c.program);
        // Its program selector reads the program the slot names, not the first one.
        auto* selector = ParamAccess::findParameterByName (*restored.chain.processorAt (0), "Current Program");
        ASSERT_NE (selector, nullptr);
        EXPECT_EQ (selector->getText (selector->getValue(), 64), c.program);
        EXPECT_LE (largestDifference (renderFresh (restored), heard), 1e-6f);

        scene.succeed ("undo");
        EXPECT_LE (largestDifference (renderFresh (scene), before), 1e-6f);
    }
}

TEST (FactoryPrograms, AProgramAfterSetParamsReplacesTheValuesThatWereSet)
{
    // The values a program loads reach the sound, not only what get_params reads.
    const auto bundle = test::systemPlugin ("ZamCompX2.vst3");
    if (bundle.isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";

    AgentScene reference;
    reference.add (bundle.toRawUTF8());
    reference.succeed ("load_preset", R"({"slot": 0, "preset": "Zero"})");
    const auto zero = renderFresh (reference);

    AgentScene scene;
    scene.add (bundle.toRawUTF8());
    scene.succeed ("set_params", R"({"slot": 0, "params": {"Threshold": "-30", "Makeup": "12", "Ratio": "8"}})");
    EXPECT_GT (largestDifference (renderFresh (scene), zero), 0.001f);
    scene.succeed ("load_preset", R"({"slot": 0, "preset": "Zero"})");
    EXPECT_LE (largestDifference (renderFresh (scene), zero), 1e-6f);
}
} // namespace morlex
