// A plug-in running inside the scanner can write anything into the result the plug-in reads
// back: no output may make its reading misbehave.
#include "FuzzInput.h"
#include "catalogue/ScanOutput.h"
#include "platform/Utf8Text.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    fuzz::onSmallStack ([&] { ScanOutput::descriptions (utf8Text (data, size)); });
    return 0;
}
