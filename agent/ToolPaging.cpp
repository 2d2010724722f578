/*
 * Cuts listings into pages: read must accept a call's limit and offset before answer slices the
 * already filtered items with them, since answer checks neither field.
 */
#include "agent/ToolPaging.h"

#include "agent/ToolArgs.h"

namespace morlex
{
juce::String ToolPage::read (const juce::var& args)
{
    // Back to the defaults first, so a page that is read twice keeps nothing of the earlier call.
    limit = defaultLimit;
    offset = 0;
    if (args.hasProperty ("limit") && ! (getIntArg (args, "limit", limit) && limit >= 1 && limit <= maxLimit))
        return "limit must be an integer 1-" + juce::String (maxLimit);
    if (args.hasProperty ("offset") && ! (getIntArg (args, "offset", offset) && offset >= 0))
        return "offset must be an integer 0 or greater";
    return {};
}

void ToolPage::answer (juce::DynamicObject& result, const juce::Identifier& name, const juce::Array<juce::var>& items) const
{
    const int total = items.size();
    // An offset past the end gives an empty page. With 120 items, offset 100 and limit 50 give
    // items 100 to 119 and a null next_offset.
    const int first = juce::jmin (offset, total);
    const int end = juce::jmin (total, first + limit);

    juce::Array<juce::var> page;
    page.ensureStorageAllocated (end - first);
    for (int i = first; i < end; ++i)
        page.add (items.getReference (i));

    result.setProperty (name, page);
    result.setProperty ("total", total);
    result.setProperty ("next_offset", end < total ? juce::var (end) : juce::var());
}

juce::String queryArg (const juce::var& args)
{
    juce::String query;
    getStringArg (args, "query", query);
    return query.trim().toLowerCase();
}
} // namespace morlex
