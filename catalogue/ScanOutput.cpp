/*
 * Turns the scanner's result file into plug-in descriptions in two steps: bounded bytes to text,
 * then text to one description per usable line, in file order.
 */
#include "catalogue/ScanOutput.h"

#include "platform/FileReading.h"
#include "platform/Utf8Text.h"
#include "platform/XmlLimits.h"

namespace morlex::ScanOutput
{
juce::String readResultFile (const juce::File& file)
{
    juce::MemoryBlock bytes;
    // An oversized file gives its beginning instead of failing, so the last line may be cut short.
    if (readRegularFile (file, maxResultBytes, bytes, Oversize::takeStart) != FileRead::ok)
        return {};
    return utf8Text (bytes.getData(), bytes.getSize());
}

std::vector<juce::PluginDescription> descriptions (const juce::String& output)
{
    std::vector<juce::PluginDescription> found;
    for (const auto& line : juce::StringArray::fromLines (output))
    {
        if (line.trim().isEmpty())
            continue;
        juce::PluginDescription description;
        // A fresh description per line keeps a failed load from leaking values into the next.
        if (const auto xml = parseXmlLimited (line); xml != nullptr && description.loadFromXml (*xml))
            found.push_back (std::move (description));
    }
    return found;
}
} // namespace morlex::ScanOutput
