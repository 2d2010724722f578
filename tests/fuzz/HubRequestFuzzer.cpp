// Any program of this computer may connect to the hub and send it lines: no line may make the
// reading of a request, or the reply built from it, misbehave, however deep or large, and no
// reply may carry what a strict reader refuses.
#include "FuzzInput.h"
#include "platform/JsonText.h"
#include "platform/Utf8Text.h"
#include "surfaces/hub/HubRequest.h"

namespace
{
/** True when every escaped surrogate of the writer's text stands in a whole pair. */
bool surrogatesPaired (const std::string& text)
{
    const auto unitAt = [&] (std::size_t i) { return i + 6 <= text.size() && text[i] == '\\' && text[i + 1] == 'u'
                                                         ? std::stoi (text.substr (i + 2, 4), nullptr, 16) : -1; };
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\\')
            continue;
        const int unit = unitAt (i);
        if (unit >= 0xdc00 && unit <= 0xdfff)
            return false;
        if (unit >= 0xd800 && unit <= 0xdbff)
        {
            const int low = unitAt (i + 6);
            if (low < 0xdc00 || low > 0xdfff)
                return false;
            i += 6;
        }
        i += unit >= 0 ? 5 : 1; // past the escape, or past the escaped character
    }
    return true;
}

bool wellFormed (const juce::String& text) { return morlex::isUtf8Text (text.toRawUTF8(), text.getNumBytesAsUTF8()); }
} // namespace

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
            const auto line = toJsonBytes (reply);
            if (line.empty() || line.back() != '}' || ! surrogatesPaired (line))
                __builtin_trap();
            if (! wellFormed (request.token) || ! wellFormed (request.tool) || ! wellFormed (request.instance))
                __builtin_trap();
            start = i + 1;
        }
    });
    return 0;
}
