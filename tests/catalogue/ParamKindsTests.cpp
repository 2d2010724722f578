#include "Hosting.h"

#include "FixturePaths.h"
#include "catalogue/ParamAccess.h"
#include "catalogue/ParamKinds.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
/** The names of the instance's parameters of one kind, joined by ", ". */
juce::String namesOfKind (juce::AudioPluginInstance& instance, ParamKinds::Kind kind)
{
    const auto kinds = ParamKinds::of (instance);
    juce::StringArray names;
    for (int i = 0; i < instance.getParameters().size(); ++i)
        if (ParamKinds::at (kinds, i) == kind)
            names.add (instance.getParameters()[i]->getName (128));
    return names.joinIntoString (", ");
}
} // namespace

TEST (ParamKinds, RealPluginsTellTheirMetersRateAndProgramSelectorApartFromTheirSettings)
{
    // ZaMultiCompX2's gain reductions are automatable, but flagged read-only by the plug-in.
    struct Case
    {
        const char* bundle;
        const char* readOnly;
        const char* program;
    };
    const Case cases[] = {
        { "ZamCompX2.vst3", "Buffer Size, Sample Rate, Gain Reduction, Output Level", "Current Program" },
        { "ZaMultiCompX2.vst3",
          "Buffer Size, Sample Rate, Output Left, Output Right, Output low, Output medium, Output high, Gain Reduction 1, "
          "Gain Reduction 2, Gain Reduction 3",
          "Current Program" },
        { "ZaMaximX2.vst3", "Buffer Size, Sample Rate, Latency, Gain Reduction, Output Level", "Current Program" },
        { "ZamEQ2.vst3", "Buffer Size, Sample Rate", "Current Program" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle);
        auto instance = test::hostSystemPlugin (c.bundle);
        if (instance == nullptr)
            GTEST_SKIP() << "zam-plugins is not installed";
        EXPECT_EQ (namesOfKind (*instance, ParamKinds::Kind::readOnly), c.readOnly);
        EXPECT_EQ (namesOfKind (*instance, ParamKinds::Kind::program), c.program);
        EXPECT_EQ (namesOfKind (*instance, ParamKinds::Kind::bypass), "");
        // Asked again, the kinds come from what was read the first time.
        EXPECT_EQ (namesOfKind (*instance, ParamKinds::Kind::readOnly), c.readOnly);
    }
}

TEST (ParamKinds, WithoutFlagsTheFrameworksMarksDecide)
{
    // The fixture's controller tells no flags apart from its component: its meter is read-only
    // by its category, and everything else a setting.
    auto instance = test::host (fixtures::kFxGain);
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (namesOfKind (*instance, ParamKinds::Kind::program), "");
    const auto kinds = ParamKinds::of (*instance);
    for (int i = 0; i < instance->getParameters().size(); ++i)
    {
        auto& parameter = *instance->getParameters()[i];
        const bool readOnly = ParamKinds::at (kinds, i) == ParamKinds::Kind::readOnly;
        EXPECT_EQ (readOnly, ParamAccess::isReadOnly (parameter, nullptr, i)) << parameter.getName (64);
    }
    EXPECT_EQ (ParamKinds::at (kinds, -1), ParamKinds::Kind::setting);

    // The framework's wrapper names its program selector and gives it a step per program.
    auto presets = test::host (fixtures::kFxFfbs);
    ASSERT_NE (presets, nullptr);
    EXPECT_EQ (namesOfKind (*presets, ParamKinds::Kind::program), "Program");
    EXPECT_EQ (namesOfKind (*presets, ParamKinds::Kind::bypass), "Bypass");
    EXPECT_EQ (ParamKinds::at (kinds, 1000), ParamKinds::Kind::setting);
}
} // namespace morlex
