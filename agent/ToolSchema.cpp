// The embedded tool schema, handed out as the text it was written as.
#include "agent/ToolDispatcher.h"

#include "platform/JsonLimits.h"

#include <cstddef>

namespace morlex::ToolSchemaBytes
{
extern const unsigned char data[];
extern const std::size_t size;
} // namespace morlex::ToolSchemaBytes

namespace morlex
{
juce::String ToolDispatcher::schema()
{
    static const juce::String text = juce::String::fromUTF8 (reinterpret_cast<const char*> (ToolSchemaBytes::data),
                                                             (int) ToolSchemaBytes::size);
    return text;
}

const juce::var& ToolDispatcher::schemaJson()
{
    static const juce::var parsed = []
    {
        juce::var value;
        parseJsonLimited (schema(), value);
        return value;
    }();
    return parsed;
}
} // namespace morlex
