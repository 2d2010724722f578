// Any program of this computer may connect to the hub and send it lines: no line may make the
// reading of a request, or the reply built from it, misbehave, however deep or large.
#include "FuzzInput.h"
#include "platform/JsonText.h"
#include "surfaces/hub/HubRequest.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    fuzz::onSmallStack ([&]
    {
        // One request per line, as the connection frames them.
        std::size_t start = 0;
        for (std::size_t i = 0; i <= size; ++i)
        {
            if (i < size && data[i] != '\n')
                continue;
            const auto request = HubRequest::read (data + start, i - start);
            const auto reply = request.reply (request.kind == HubRequest::Kind::request, request.args);
            if (! toJsonText (reply).endsWith ("}"))
                __builtin_trap();
            start = i + 1;
        }
    });
    return 0;
}
