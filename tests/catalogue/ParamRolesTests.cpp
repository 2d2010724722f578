/*
 * Checks that parameterRole maps a parameter's name and unit text to a single role word, or to an
 * empty string when no role or more than one fits. One test feeds it fixed pairs of name and text.
 * The other hosts a real compressor, builds the same kind of text from each parameter's label and
 * range ends, and skips when that plug-in cannot be hosted.
 */
#include "catalogue/ParamAccess.h"
#include "catalogue/ParamRoles.h"
#include "Hosting.h"
#include "support/JucePrinters.h"

#include <gtest/gtest.h>

namespace morlex
{
TEST (ParamRoles, OneRoleOnlyWhenExactlyOneApplies)
{
    // Each row is a name, a unit text and the expected role. The unit text is a bare unit or a
    // unit followed by the texts of the range's ends, and it can change the answer: "Gain" has the
    // role gain in dB but none in %.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        { "Attack", "ms", "attack" },
        { "Attack Time", "ms 0.1 ms 100 ms", "attack" },
        { "Output Gain", "dB -24.0 dB 24.0 dB", "output_gain" },
        { "Out", "dB -24.0 dB 24.0 dB", "output_gain" },
        { "Output", "% 0 % 100 %", "" },
        { "Makeup", "dB", "output_gain" },
        { "Gain", "dB", "gain" },
        { "Gain", "% 0 % 100 %", "" },
        { "Input Gain", "dB", "gain" },
        { "Low Cut", "Hz 20.0 Hz 20.0 kHz", "frequency" },
        { "Release", "ms 1 Hz 5 Hz", "release" },
        { "Release Freq", "Hz", "" },
        { "Attack/Release", "ms", "" },
        { "Dry/Wet", "", "mix" },
        { "Wet Level", "dB", "mix" },
        { "Pre-Delay", "ms", "predelay" },
        { "PreDelay", "ms", "predelay" },
        { "Pre Gain", "dB", "gain" },
        { "Band {n} Q", "", "q" },
        { "BAND {N} Q", "", "q" },
        { "Thresh", "dB", "threshold" },
        { "Decay Time (s)", "s", "decay" },
        { "Room.Size", "", "size" },
        { "Drive", "dB", "drive" },
        { "Bandwidth 1", "", "q" },
        { "Bypass", "", "bypass" },
        { "Enabled", "", "enable" },
        { "Oversample", "", "oversampling" },
        { "Cutoff", "", "frequency" },
        { "Ratio", ":1", "ratio" },
        { "Character", "", "" },
        { "Gainful", "dB", "" }, // tokens, not substrings
    };
    for (const auto& [name, unit, role] : cases)
    {
        SCOPED_TRACE (name);
        EXPECT_EQ (parameterRole (name, unit), role);
    }
}

TEST (ParamRoles, RealCompressorParametersGetTheirRolesFromNameAndTexts)
{
    auto comp = test::hostSystemPlugin ("ZamComp.vst3");
    if (comp == nullptr)
        GTEST_SKIP() << "zam-plugins is not installed";

    juce::StringPairArray roles;
    // Label, minimum and maximum joined by spaces have the shape of "ms 0.1 ms 100 ms" in the
    // table above. The name is the key, so a repeated name keeps its last role.
    for (const auto& info : ParamAccess::describeAll (*comp, nullptr))
        roles.set (info.name, parameterRole (info.name, info.label + " " + info.minText + " " + info.maxText));
    // StringPairArray gives an empty string for a key it lacks, so a parameter the plug-in does
    // not expose fails here as well.
    EXPECT_EQ (roles["Attack"], "attack");
    EXPECT_EQ (roles["Release"], "release");
    EXPECT_EQ (roles["Threshold"], "threshold");
    EXPECT_EQ (roles["Ratio"], "ratio");
    EXPECT_EQ (roles["Makeup"], "output_gain");
    EXPECT_EQ (roles["Output Level"], "output_gain");
    EXPECT_EQ (roles["Knee"], "");
}
} // namespace morlex
