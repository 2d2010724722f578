// The web-view helper's socket carries whatever a crashing or misled helper (or the system
// loader on its standard error) writes: no bytes, in any split, may make the plug-in's
// reading of it misbehave, nor let it hold more than one bounded line.
#include "FuzzInput.h"
#include "surfaces/webview/WebViewProtocol.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    fuzz::onSmallStack ([&]
    {
        WebViewProtocol::LineReader reader;
        const auto* bytes = reinterpret_cast<const char*> (data);
        // The first byte picks the chunk size, as the socket splits what it carries.
        const std::size_t chunk = size > 0 ? 1 + data[0] % 97 : 1;
        for (std::size_t at = 0; at < size; at += chunk)
        {
            reader.feed (bytes + at, std::min (chunk, size - at));
            while (auto line = reader.next())
            {
                if (line->size() > WebViewProtocol::maxLineBytes)
                    std::abort();
                const auto message = WebViewProtocol::parse (*line);
                if (message.kind == WebViewProtocol::Kind::window)
                    WebViewProtocol::windowId (message.text);
                if (WebViewProtocol::line (message.kind, message.text).size() > WebViewProtocol::maxLineBytes)
                    std::abort();
            }
        }
    });
    return 0;
}
