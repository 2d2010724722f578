// Malformed NKS containers and program files must never make the payload walk or the state search misbehave.
#include "FuzzInput.h"
#include "catalogue/EmbeddedState.h"
#include "catalogue/PresetBytes.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    const fuzz::PresetAndState input (data, size);
    const auto payload = nksPluginChunk (input.preset);
    if (const auto found = findEmbeddedState (input.chunks, payload))
        PresetBytes::slice (payload, found->offset, found->length);
    return 0;
}
