// Malformed XML presets must never make their reading misbehave.
#include "FuzzInput.h"
#include "catalogue/PresetBytes.h"
#include "catalogue/XmlPreset.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    fuzz::onSmallStack ([&]
    {
        const auto text = PresetBytes::asText (juce::MemoryBlock (data, size));
        juce::String error;
        readXmlPresetText (text, error);
        // The decimal parser gets the same text even when the XML was refused. Both results are
        // ignored: only a crash or a sanitizer report fails the run.
        double value = 0.0;
        parseDecimal (text, value);
    });
    return 0;
}
