#include "surfaces/hub/HubRequest.h"

#include "platform/JsonLimits.h"
#include "platform/JsonText.h"
#include "platform/Utf8Text.h"

namespace morlex
{
HubRequest HubRequest::read (const void* bytes, std::size_t size)
{
    // Checked UTF-8: the framework's reader of UTF-8 misreads some broken sequences.
    const auto line = utf8Text (bytes, size);
    HubRequest request;
    juce::var parsed;
    if (parseJsonLimited (line, parsed).failed())
    {
        request.kind = JsonLimits::jsonDepthWithinLimit (line) ? Kind::invalid : Kind::tooDeep;
        return request;
    }
    // The framework counts arrays as objects; a request is a JSON object proper.
    if (parsed.getDynamicObject() == nullptr || parsed.isArray())
        return request;

    request.kind = Kind::request;
    if (parsed.hasProperty ("id"))
        request.id = parsed["id"];
    request.token = jsonString (parsed["token"]);
    request.tool = jsonString (parsed["tool"]);
    request.instance = jsonString (parsed["instance"]);
    request.args = parsed.getProperty ("args", juce::var());
    return request;
}

juce::var HubRequest::reply (bool ok, const juce::var& value) const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("id", id);
    object->setProperty ("ok", ok);
    object->setProperty (ok ? "result" : "error", value);
    return juce::var (object);
}
} // namespace morlex
