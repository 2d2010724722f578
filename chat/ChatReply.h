#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** {"ok": true}, the conversation's answer to a page call it carried out. */
inline juce::var chatSuccess()
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", true);
    return juce::var (object);
}

/** {"ok": false, "error": text}, the conversation's answer to a page call it refused. */
inline juce::var chatRefusal (const juce::String& text)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", false);
    object->setProperty ("error", text);
    return juce::var (object);
}
} // namespace morlex
