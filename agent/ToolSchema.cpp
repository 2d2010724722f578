// The embedded tool schema, handed out as the text it was written as.
#include "agent/ToolSchema.h"

#include "platform/JsonLimits.h"

#include <cstddef>

namespace morlex::ToolSchemaBytes
{
extern const unsigned char data[];
extern const std::size_t size;
} // namespace morlex::ToolSchemaBytes

namespace morlex
{
juce::String ToolSchema::text()
{
    static const juce::String written = juce::String::fromUTF8 (reinterpret_cast<const char*> (ToolSchemaBytes::data),
                                                             (int) ToolSchemaBytes::size);
    return written;
}

const juce::var& ToolSchema::json()
{
    static const juce::var parsed = []
    {
        juce::var value;
        parseJsonLimited (text(), value);
        return value;
    }();
    return parsed;
}
} // namespace morlex
