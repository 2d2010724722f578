/*
 * Checks that the chat's policy check and the dispatcher's counter reader accept the same
 * spellings of expect_revision, by running each sample value through both.
 */
#include "agent/ToolArgs.h"
#include "chat/ToolPolicy.h"
#include "platform/JsonText.h"

#include <gtest/gtest.h>

namespace morlex
{
TEST (ToolPolicy, ReadsTheRevisionOfAChangeAsTheDispatcherReadsIt)
{
    // What the chat lets through is what the dispatcher checks: one reading of the member.
    struct Case
    {
        const char* expectRevision;
        bool passes;
    };
    // Whole numbers from zero up pass, written as 3, 3.0 or the text "3". 9007199254740993 is 2^53
    // + 1, which a double cannot hold exactly, and it must still pass.
    const Case cases[] = {
        { "3", true },     { "0", true },     { "\"3\"", true },  { "3.0", true },       { "9007199254740993", true },
        { "-1", false },   { "2.5", false },  { "\"x\"", false }, { "true", false },     { "null", false },
        { "[3]", false },  { "{}", false },   { "1e30", false },  { "\"-2\"", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expectRevision);
        // The value is spliced in as raw JSON, so "\"3\"" arrives as a string and null as a null
        // member, not as a missing one.
        const auto args = juce::JSON::parse (R"({"pan": 0.5, "expect_revision": )" + juce::String (c.expectRevision) + "}");
        const auto refusal = toolPolicyError ("chain_edit", args);
        EXPECT_EQ (refusal.isVoid(), c.passes) << toJsonText (refusal);
        if (! c.passes)
        {
            EXPECT_EQ (refusal["error"].toString(), "revision_required");
        }
        EXPECT_EQ (getCounterArg (args, "expect_revision").kind == CounterArg::Kind::given, c.passes);
    }
    // Leaving the member out gets the same refusal as a bad value.
    EXPECT_EQ (toolPolicyError ("chain_edit", juce::JSON::parse (R"({"pan": 0.5})"))["error"].toString(), "revision_required");
}
} // namespace morlex
