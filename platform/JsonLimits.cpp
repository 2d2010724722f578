#include "platform/JsonLimits.h"

#include "platform/Utf8Text.h"

namespace morlex
{
bool JsonLimits::jsonDepthWithinLimit (const juce::String& text)
{
    int depth = 0;
    char quote = 0;

    for (auto* p = text.toRawUTF8(); *p != 0; ++p)
    {
        const char c = *p;

        if (quote != 0)
        {
            if (c == '\\')
            {
                if (*++p == 0)
                    break;
            }
            else if (c == quote)
            {
                quote = 0;
            }
            continue;
        }

        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '[' || c == '{')
        {
            if (++depth > maxJsonDepth)
                return false;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }

    return true;
}

juce::Result parseJsonLimited (const juce::String& text, juce::var& out)
{
    out = juce::var();

    if (! JsonLimits::jsonDepthWithinLimit (text))
        return juce::Result::fail ("JSON nested too deeply");

    juce::var parsed;
    const auto result = juce::JSON::parse (text, parsed);
    if (result.wasOk())
        out = std::move (parsed);
    return result;
}

juce::Result readJsonFile (const juce::File& file, std::size_t maxBytes, juce::var& out)
{
    out = juce::var();
    const auto text = readUtf8File (file, maxBytes);
    if (! text.has_value())
        return juce::Result::fail ("cannot read the file");
    return parseJsonLimited (*text, out);
}
} // namespace morlex
