/*
 * Walks a call's arguments depth first and stops at the first thing that is too long, too many or
 * too deep. Each container is measured before its contents are visited, so an oversized one costs
 * no walk. The path grows with the descent and lets the refusal name the exact member.
 */
#include "agent/ArgumentBounds.h"

namespace morlex
{
namespace
{
/** The length of a text, counted only up to limit + 1 characters, so a huge one costs no more. */
int boundedLength (const juce::String& text, int limit)
{
    int count = 0;
    // A name of 5000 characters with limit 256 stops the count at 257, which is enough to be over
    // the limit.
    for (auto p = text.getCharPointer(); ! p.isEmpty() && count <= limit; ++p)
        ++count;
    return count;
}

juce::String where (const juce::String& path) { return path.isEmpty() ? juce::String ("the arguments") : path; }

juce::String check (const juce::var& value, const juce::String& path, int depth)
{
    if (value.isString())
    {
        if (boundedLength (value.toString(), ArgumentBounds::maxTextChars) > ArgumentBounds::maxTextChars)
            return where (path) + " is longer than " + juce::String (ArgumentBounds::maxTextChars) + " characters";
        return {};
    }

    const auto* array = value.getArray();
    auto* object = value.getDynamicObject();
    // Numbers, booleans and void end here, before the depth test, so a plain value inside the
    // deepest allowed container passes.
    if (array == nullptr && object == nullptr)
        return {};
    // The arguments themselves are depth 0, so a container at depth 8 passes and one at depth 9 is
    // refused. This also bounds the recursion.
    if (depth > ArgumentBounds::maxDepth)
        return where (path) + " is nested more than " + juce::String (ArgumentBounds::maxDepth) + " levels deep";

    if (array != nullptr)
    {
        if (array->size() > ArgumentBounds::maxItems)
            return where (path) + " has more than " + juce::String (ArgumentBounds::maxItems)
                   + " items; split the call into smaller ones";
        for (int i = 0; i < array->size(); ++i)
            if (auto refused = check (array->getReference (i), path + "[" + juce::String (i) + "]", depth + 1); refused.isNotEmpty())
                return refused;
        return {};
    }

    const auto& members = object->getProperties();
    if (members.size() > ArgumentBounds::maxMembers)
        return where (path) + " has more than " + juce::String (ArgumentBounds::maxMembers)
               + " members; split the call into smaller ones";
    for (int i = 0; i < members.size(); ++i)
    {
        const auto name = members.getName (i).toString();
        // The name is measured before it joins the path, so an overlong one never ends up in the
        // message.
        if (boundedLength (name, ArgumentBounds::maxKeyChars) > ArgumentBounds::maxKeyChars)
            return "a member name in " + where (path) + " is longer than " + juce::String (ArgumentBounds::maxKeyChars)
                   + " characters";
        // Member "value" of item 2 in "changes" gets the path "changes[2].value".
        const auto inner = path.isEmpty() ? name : path + "." + name;
        if (auto refused = check (members.getValueAt (i), inner, depth + 1); refused.isNotEmpty())
            return refused;
    }
    return {};
}
} // namespace

juce::String ArgumentBounds::refusal (const juce::var& args) { return check (args, {}, 0); }
} // namespace morlex
