#include "chat/ToolPolicy.h"

#include "agent/ToolArgs.h"
#include "agent/ToolSchema.h"
#include "platform/JsonLimits.h"


namespace morlex
{
namespace
{
    /** Tools that load a plug-in, for which force: true needs the user's consent first. */
    bool loadsPlugin (const juce::String& tool)
    {
        return tool == "load_plugin" || tool == "describe_plugin" || tool == "list_presets";
    }

    const juce::var* findTool (const juce::var& schema, const juce::String& tool)
    {
        if (const auto* tools = schema.getProperty ("tools", {}).getArray())
            for (const auto& entry : *tools)
                if (entry.getProperty ("name", {}).toString() == tool)
                    return &entry;
        return nullptr;
    }
} // namespace

juce::var toolRefusal (const juce::String& code)
{
    auto* result = new juce::DynamicObject();
    result->setProperty ("ok", false);
    result->setProperty ("error", code);
    return juce::var (result);
}

juce::var toolPolicyError (const juce::String& tool, const juce::var& args, const juce::String& schemaText)
{
    if (args.getDynamicObject() == nullptr)
        return toolRefusal ("invalid_arguments");
    if (tool == "save_rack_preset")
        return toolRefusal ("approval_required");
    if (loadsPlugin (tool) && argIsTrue (args, "force"))
        return toolRefusal ("approval_required");

    juce::var given;
    if (schemaText.isNotEmpty())
        parseJsonLimited (schemaText, given);
    const auto& schema = schemaText.isEmpty() ? ToolSchema::json() : given;
    const auto* entry = findTool (schema, tool);
    if (entry == nullptr)
        return toolRefusal ("unsupported_tool");

    const auto properties = entry->getProperty ("input_schema", {}).getProperty ("properties", {});
    // The revision is read as the dispatcher reads it, so that what passes here is what it checks.
    if ((bool) entry->getProperty ("mutates", false) && properties.hasProperty ("expect_revision")
        && getCounterArg (args, "expect_revision").kind != CounterArg::Kind::given)
        return toolRefusal ("revision_required");
    return {};
}

juce::var toolPolicyError (const juce::String& tool, const juce::var& args)
{
    return toolPolicyError (tool, args, {});
}
} // namespace morlex
