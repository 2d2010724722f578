// Malformed Waves presets and XPst chunks must never make the matching or the block replacement misbehave.
#include "FuzzInput.h"
#include "catalogue/PresetBytes.h"
#include "catalogue/WavesPreset.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    const fuzz::PresetAndState input (data, size);
    const auto text = PresetBytes::asText (input.preset);
    const auto parameters = realWorldParameters (text);
    if (const auto* chunk = findXpstChunk (input.chunks, text))
        replaceRealWorldParameters (*chunk, parameters);
    for (const auto& chunk : input.chunks)
        replaceRealWorldParameters (chunk, parameters);
    return 0;
}
