#pragma once

#include <juce_core/juce_core.h>

#include <exception>
#include <optional>

namespace morlex
{
/**
    Runs a call into a hosted plug-in, which may throw anything. Returns nothing when the call
    returned, else the text its exception carried ("" when it carried none). Message thread.
*/
template <typename Call>
std::optional<juce::String> callCatching (Call&& call)
{
    try
    {
        call();
        return std::nullopt;
    }
    catch (const std::exception& e)
    {
        return juce::String::fromUTF8 (e.what());
    }
    catch (...)
    {
        return juce::String();
    }
}

/** "<lead>: <what>", or the lead alone for an exception that carried no text. */
inline juce::String withThrowText (const juce::String& lead, const juce::String& what)
{
    return what.isEmpty() ? lead : lead + ": " + what;
}
} // namespace morlex
