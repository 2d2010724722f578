// Malformed preset texts and bank chunks must never make the search or the rebuild misbehave.
#include "FuzzInput.h"
#include "catalogue/BankChunk.h"
#include "catalogue/PresetBytes.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    const fuzz::PresetAndState input (data, size);
    const auto text = PresetBytes::upToFirstZero (input.preset);
    if (const auto bank = findBankChunk (input.chunks, text))
        rebuildBankChunk (*bank->chunk, bank->offset, text);
    return 0;
}
