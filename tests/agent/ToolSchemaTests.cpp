/*
 * Holds the text that ToolSchema gives out to a fixed table of sixteen tools, both as raw lines
 * and as parsed JSON. Line ends are checked first, then the text is parsed, and the parsed tools
 * and split lines are walked with one index, so the order of the tools is part of what is checked.
 * In the same loop a scene calls the tool by name, which ties the schema to the dispatcher.
 */
#include "AgentScene.h"
#include "agent/ToolSchema.h"
#include "support/MemberNames.h"

namespace morlex
{
TEST (ToolSchema, NamesTheSixteenToolsInOrderEachOnThreeLines)
{
    const auto text = ToolSchema::text();
    EXPECT_EQ (text, ToolSchema::text());
    EXPECT_TRUE (text.endsWith ("}\r\n"));
    // With the CR LF pairs taken out, a CR or LF that is left stood alone, so these two checks
    // fail on mixed line ends.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\r'));

    juce::var document;
    ASSERT_TRUE (juce::JSON::parse (text, document).wasOk());
    EXPECT_EQ ((int) document["version"], 1);

    struct Tool
    {
        const char* name;
        const char* title;
        bool mutates, destructive, idempotent;
    };
    const Tool expected[] = {
        { "scan_plugins", "Scan plugins", true, false, false },
        { "list_presets", "List presets", false, false, true },
        { "describe_plugin", "Describe plugin", false, false, true },
        { "load_plugin", "Load plugin", true, true, false },
        { "load_preset", "Load preset", true, false, true },
        { "audition_presets", "Audition presets", false, false, true },
        { "get_params", "Get parameters", false, false, true },
        { "set_params", "Set parameters", true, false, true },
        { "chain_state", "Rack chain state", false, false, true },
        { "chain_edit", "Edit the rack chain", true, true, false },
        { "measure", "Measure input and output", true, false, false },
        { "save_rack_preset", "Save rack preset", true, true, true },
        { "undo", "Undo last change", true, true, false },
        { "redo", "Redo last undone change", true, true, false },
        { "list_rack_presets", "List rack presets", false, false, true },
        { "load_rack_preset", "Load rack preset", true, true, true },
    };
    const auto* tools = document["tools"].getArray();
    ASSERT_NE (tools, nullptr);
    // The loop below indexes the parsed array and the expected table side by side up to 16, so a
    // wrong size has to end the test here.
    ASSERT_EQ (tools->size(), 16);

    const auto lines = juce::StringArray::fromTokens (text, "\n", "");
    // Three opening lines, 16 * 3 = 48 tool lines, two closing lines and the empty token make 54.
    EXPECT_EQ (lines.size(), 3 + 16 * 3 + 2 + 1); // the last CR LF leaves one empty token

    juce::StringArray withRevision;
    test::AgentScene scene;
    for (int i = 0; i < 16; ++i)
    {
        const auto& tool = tools->getReference (i);
        const auto& want = expected[i];
        SCOPED_TRACE (want.name);
        EXPECT_EQ (test::memberNames (tool).joinIntoString (","), "name,title,mutates,destructive,idempotent,description,input_schema");
        EXPECT_EQ (tool["name"].toString(), want.name);
        EXPECT_EQ (tool["title"].toString(), want.title);
        EXPECT_EQ ((bool) tool["mutates"], want.mutates);
        EXPECT_EQ ((bool) tool["destructive"], want.destructive);
        EXPECT_EQ ((bool) tool["idempotent"], want.idempotent);

        EXPECT_TRUE (lines[3 + i * 3].startsWith ("    {\"name\": \"" + juce::String (want.name) + "\""));
        EXPECT_TRUE (lines[4 + i * 3].startsWith ("      \"description\": "));
        EXPECT_TRUE (lines[5 + i * 3].startsWith ("      \"input_schema\": {\"type\": \"object\""));

        const auto& input = tool["input_schema"];
        EXPECT_EQ (input["type"].toString(), "object");
        EXPECT_TRUE (input["properties"].isObject());
        // The default of true makes a schema that leaves additionalProperties out fail, as well as
        // one that allows them.
        EXPECT_FALSE ((bool) input.getProperty ("additionalProperties", true));
        if (input["properties"].hasProperty ("expect_revision"))
            withRevision.add (want.name);

        // Every tool of the schema has its place in the dispatcher.
        EXPECT_FALSE (scene.call (want.name, R"({"slot": 99})")["error"].toString().startsWith ("unknown tool"));
    }
    EXPECT_EQ (withRevision.joinIntoString (","), "load_plugin,load_preset,set_params,chain_edit,undo,redo");
    // Shows that the dispatcher does answer with the prefix looked for in the loop; if its wording
    // changed, the loop's check would pass even for a tool it does not know.
    EXPECT_EQ (scene.fail ("list_cards"), "unknown tool: list_cards");
}
} // namespace morlex
