#include "chat/ToolPolicy.h"

#include "agent/ToolArgs.h"
#include "agent/ToolSchema.h"
#include "agent/ToolTable.h"
#include "platform/JsonLimits.h"

namespace morlex
{
namespace
{
    /** Whether the user must agree first: always, or for a plug-in loaded with force: true. */
    bool needsApproval (const juce::String& tool, const juce::var& args)
    {
        const auto* row = findTool (tool);
        if (row == nullptr)
            return false;
        return row->approval == Approval::always || (row->approval == Approval::whenForced && argIsTrue (args, "force"));
    }

    const juce::var* findSchemaEntry (const juce::var& schema, const juce::String& tool)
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
    if (needsApproval (tool, args))
        return toolRefusal ("approval_required");

    juce::var given;
    if (schemaText.isNotEmpty())
        parseJsonLimited (schemaText, given);
    const auto& schema = schemaText.isEmpty() ? ToolSchema::json() : given;
    const auto* entry = findSchemaEntry (schema, tool);
    if (entry == nullptr)
        return toolRefusal ("unsupported_tool");

    const auto properties = entry->getProperty ("input_schema", {}).getProperty ("properties", {});
    // The schema's mutates says the tool may change something lasting (for scan_plugins, measure
    // and save_rack_preset something besides the rack); the AI must give such a tool the
    // expect_revision it takes. The revision is read as the dispatcher reads it, so that what
    // passes here is what it checks.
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
