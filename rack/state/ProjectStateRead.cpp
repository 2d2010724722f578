// Reading a project state back: the restore path's side of the document, apart from the
// writing side so that it can be taken alone (its fuzz target needs nothing of the chain).
#include "rack/state/ProjectState.h"

#include "platform/JsonLimits.h"

namespace morlex
{
juce::String ProjectState::textFromBytes (const juce::MemoryBlock& bytes)
{
    // Conversion stops at the first zero character, which ends the stored text.
    return juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize());
}

bool ProjectState::readDocument (const juce::String& text, juce::var& document, juce::String& error)
{
    document = juce::var();

    juce::var parsed;
    if (parseJsonLimited (text, parsed).failed() || ! parsed.isObject() || ! parsed.hasProperty ("version")
        || (int) parsed["version"] < 1)
    {
        error = "state is not Halvardin JSON";
        return false;
    }

    if (const int version = parsed["version"]; version > 2)
    {
        error = "state was saved by a newer Halvardin (version " + juce::String (version) + ")";
        return false;
    }

    if (! parsed["slots"].isArray())
    {
        error = "state has no slot list";
        return false;
    }

    document = std::move (parsed);
    return true;
}
} // namespace morlex
