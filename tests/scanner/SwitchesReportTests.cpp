/*
 * Checks when a list of switch texts counts as names, through a table of lists fed to
 * textsAreNamed, and which members makeSwitchesReport returns for a plug-in that does not load.
 */
#include "FixturePaths.h"
#include "scanner/SwitchesReport.h"
#include "support/HostedPlugins.h"
#include "support/MemberNames.h"

#include <gtest/gtest.h>

namespace morlex
{
TEST (SwitchesReport, TextsAreNamedOnlyWhenDistinctNonBlankAndNotJustTheirPositions)
{
    struct Case
    {
        juce::StringArray texts;
        bool named;
    };
    // Positions count from 0, so "0", "1" is not named but "1", "2" is. One text that differs from
    // its position is enough, as Max does at 2; case alone does not make texts distinct.
    const Case cases[] = {
        { { "Off", "On" }, true },
        { { "0", "1" }, false },
        { { "1", "2" }, true },
        { { "On", "on" }, false },
        { { "A", "   " }, false },
        { { "Solo" }, false },
        { {}, false },
        { { " 0 ", "1", "Max" }, true },
        { { "Low", "High", "low" }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.texts.joinIntoString ("|"));
        juce::Array<juce::var> texts;
        for (const auto& text : c.texts)
            texts.add (text);
        EXPECT_EQ (textsAreNamed (texts), c.named);
    }
    EXPECT_FALSE (textsAreNamed (juce::var ("Off")));
}

TEST (SwitchesReport, APluginThatCannotBeCreatedGetsItsIdentityAndTheReason)
{
    auto description = test::describePlugin (fixtures::kFxSwitches);
    ASSERT_TRUE (description.has_value());
    // The description is read from the real bundle first, so name and manufacturer stay filled in
    // while creation fails on the path.
    description->fileOrIdentifier = "/nonexistent/FxSwitches.vst3";

    auto* format = test::formatManager().getFormat (0);
    const auto report = makeSwitchesReport (*format, *description);

    EXPECT_EQ (test::memberNames (report).joinIntoString (","), "plugin_id,name,manufacturer,format,error");
    EXPECT_EQ (report["plugin_id"].toString(), "/nonexistent/FxSwitches.vst3");
    EXPECT_EQ (report["manufacturer"].toString(), "Halvardin Fixtures");
}
} // namespace morlex
