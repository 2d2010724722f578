/*
 * Reads the attributes of a preset's root element as normalised parameter values. readXmlPreset
 * loads the file and passes its text to readXmlPresetText, which keeps the attributes that
 * parseDecimal accepts. An empty map is no proof of failure, since a preset without numeric
 * attributes gives one too; error tells the two apart.
 */
#include "catalogue/XmlPreset.h"
#include "catalogue/PresetBytes.h"
#include "catalogue/StateChunks.h"
#include "platform/FileReading.h"
#include "platform/XmlLimits.h"

namespace morlex
{
std::map<juce::String, float> readXmlPreset (const juce::File& file, juce::String& error)
{
    if (! isRegularFile (file))
    {
        error = "preset file not found";
        return {};
    }
    const auto bytes = readPresetBytes (file);
    // No bytes from a file that has a size means that reading failed.
    if (bytes.isEmpty() && file.getSize() > 0)
    {
        error = "cannot read preset file";
        return {};
    }
    return readXmlPresetText (PresetBytes::asText (bytes), error);
}

std::map<juce::String, float> readXmlPresetText (const juce::String& text, juce::String& error)
{
    std::map<juce::String, float> values;
    // Only the root's attributes are values, so its children are never parsed: a file of deeply
    // nested elements cannot take the parser's recursion down with it.
    const auto xml = parseXmlLimited (text, { (std::size_t) maxPresetFileBytes, XmlReadLimits().maxDepth }, XmlScope::outerElementOnly);
    if (xml == nullptr)
    {
        error = "preset file is not XML";
        return values;
    }
    error = {};
    for (int i = 0; i < xml->getNumAttributes(); ++i)
    {
        const auto name = xml->getAttributeName (i);
        if (name == "pluginVersion" || name == "presetName")
            continue;
        double value = 0.0;
        // Attributes that are not numbers are skipped without an error; "1.5" is stored as 1 and
        // "-0.2" as 0.
        if (parseDecimal (xml->getAttributeValue (i), value))
            values[name] = juce::jlimit (0.0f, 1.0f, (float) value);
    }
    return values;
}

bool parseDecimal (const juce::String& text, double& value)
{
    const auto trimmed = text.trim();
    auto p = trimmed.getCharPointer();
    const auto digits = [&p]
    {
        int count = 0;
        while (*p >= '0' && *p <= '9')
            ++p, ++count;
        return count;
    };

    if (*p == '+' || *p == '-')
        ++p;
    // Digits on both sides of the point are counted together, so "5." and ".5" pass and "." fails.
    int mantissa = digits();
    if (*p == '.')
    {
        ++p;
        mantissa += digits();
    }
    if (mantissa == 0)
        return false;
    if (*p == 'e' || *p == 'E')
    {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        if (digits() == 0)
            return false;
    }
    // getDoubleValue would read "0.5abc" as 0.5, so anything left over rejects the text.
    if (! p.isEmpty())
        return false;
    value = trimmed.getDoubleValue();
    return true;
}
} // namespace morlex
