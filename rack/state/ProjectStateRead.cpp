// Reading a project state back: the restore path's side of the document, apart from the
// writing side so that it can be taken alone (its fuzz target needs nothing of the chain).
#include "rack/state/ProjectState.h"

#include "platform/JsonLimits.h"
#include "platform/Utf8Text.h"

#include <cstring>

namespace morlex
{
juce::String ProjectState::textFromBytes (const juce::MemoryBlock& bytes)
{
    // Checked UTF-8, as every reader of outside bytes reads them (the framework's check takes
    // surrogates and overlong forms); a zero byte ends the stored text, a leading mark goes.
    const auto* data = static_cast<const char*> (bytes.getData());
    const bool marked = bytes.getSize() >= 3 && std::memcmp (data, "\xef\xbb\xbf", 3) == 0;
    return marked ? utf8Text (data + 3, bytes.getSize() - 3) : utf8Text (data, bytes.getSize());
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
