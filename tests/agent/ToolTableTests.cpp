/*
 * Compares the table of tool rows with the schema in both directions and pins down how a call's
 * arguments decide what it does to the rack. The first test goes from schema to row, collecting
 * names, and then from row to schema using those names, so its second loop needs the first. The
 * second test covers decisions that hang on arguments, for chain_edit and measure.
 */
#include "agent/ToolDispatcher.h"
#include "agent/ToolSchema.h"
#include "agent/ToolTable.h"

#include <gtest/gtest.h>

namespace morlex
{
TEST (ToolTable, ReadsAsTheSchemaDescribesEveryToolAndNamesWhereChangingSomethingIsNotChangingTheRack)
{
    const auto* described = ToolSchema::json()["tools"].getArray();
    ASSERT_NE (described, nullptr);

    // Every tool of the schema has its row, with the schema's flags.
    juce::StringArray schemaNames;
    for (const auto& tool : *described)
    {
        const auto name = tool["name"].toString();
        SCOPED_TRACE (name);
        schemaNames.add (name);
        const auto* row = findTool (name);
        ASSERT_NE (row, nullptr);
        EXPECT_NE (row->window, Window::itsOwn);
        EXPECT_EQ ((bool) tool["mutates"], row->effects == Effects::lasting);
        EXPECT_EQ (tool["input_schema"]["properties"].hasProperty ("expect_revision"), row->revision == Revision::checked);
    }

    // Every row but the window's own is in the schema; what may change the rack has lasting effects.
    juce::StringArray lastingBesidesTheRack;
    for (const auto& row : toolRows())
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (schemaNames.contains (row.name), row.window != Window::itsOwn);
        // Looking the name up has to lead back to this very row, so two rows with one name would
        // fail here.
        EXPECT_EQ (findTool (row.name), &row);
        // The change is worked out from the arguments, so the probe carries two members that make
        // chain_edit change the rack; with empty arguments it would report none and skip the
        // checks below.
        const auto change = row.change (juce::JSON::parse (R"({"pan": 0, "move": 1})"));
        if (change != RackChange::none)
        {
            EXPECT_EQ (row.effects, Effects::lasting);
            EXPECT_NE (row.lines, nullptr) << "a change of the rack leaves activity lines";
        }
        else if (row.effects == Effects::lasting && schemaNames.contains (row.name))
        {
            lastingBesidesTheRack.add (row.name);
        }
    }
    EXPECT_EQ (lastingBesidesTheRack.joinIntoString (","), "scan_plugins,measure,save_rack_preset");
    EXPECT_EQ (findTool ("Set_params"), nullptr);
    EXPECT_EQ (rackChangeOf ("nothing_such", juce::JSON::parse ("{}")), RackChange::none);
}

TEST (ToolTable, AChainEditChangesTheRackOnlyForTheMembersThatChangeItAndAMeasureOfTheCaptureReadsItsOfLoosely)
{
    struct Case
    {
        const char* args;
        RackChange change;
    };
    // Where members of both kinds are given, replaces wins: pan with bypass adjusts, pan with
    // unload_slot replaces. Arguments that are not an object, such as [1], count as no change.
    const Case cases[] = {
        { R"({"output_gain_db": -3})", RackChange::adjusts },  { R"({"pan": 0.5, "bypass": {}})", RackChange::adjusts },
        { R"({"move": {"from": 0, "to": 1}})", RackChange::replaces }, { R"({"pan": 0.5, "unload_slot": 1})", RackChange::replaces },
        { R"({"rack_bypass": true})", RackChange::none },       { "{}", RackChange::none },
        { "[1]", RackChange::none },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        EXPECT_EQ (rackChangeOf ("chain_edit", juce::JSON::parse (c.args)), c.change);
    }

    // The value is matched without regard to case or to spaces around it, and a missing value does
    // not count as the capture.
    EXPECT_TRUE (ToolDispatcher::isCaptureMeasure ("measure", juce::JSON::parse (R"({"of": " Capture "})")));
    EXPECT_FALSE (ToolDispatcher::isCaptureMeasure ("measure", juce::JSON::parse (R"({"of": "live"})")));
    EXPECT_FALSE (ToolDispatcher::isCaptureMeasure ("measure", juce::JSON::parse (R"({})")));
    EXPECT_EQ (findTool ("measure")->capture, Capture::ofCapture);
}
} // namespace morlex
