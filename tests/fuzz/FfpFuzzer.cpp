// Malformed FabFilter presets and state blobs must never make the parser or the rebuild misbehave.
#include "FuzzInput.h"
#include "catalogue/FfpPreset.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    const fuzz::PresetAndState input (data, size);
    FfpPreset preset;
    if (! preset.parse (input.preset))
        preset.values = { 0.5f };
    if (const auto* blob = findFfbsBlob (input.chunks, preset.id))
        makeStateBlob (*blob, preset, "name");
    for (const auto& chunk : input.chunks)
        makeStateBlob (chunk, preset, preset.id);
    blobHoldsValues (input.chunks, "IComponent", preset);
    return 0;
}
