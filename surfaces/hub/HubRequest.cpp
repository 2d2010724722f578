#include "surfaces/hub/HubRequest.h"

#include "platform/JsonKeys.h"
#include "platform/JsonLimits.h"
#include "platform/JsonText.h"
#include "platform/Utf8Text.h"

#include <mutex>

namespace morlex
{
namespace
{
/** Looked up once: a lookup by text takes the framework's process-wide string pool lock. */
struct RequestKeys
{
    const juce::Identifier id { "id" }, token { "token" }, tool { "tool" }, instance { "instance" }, args { "args" };

    static const RequestKeys& get()
    {
        static const RequestKeys keys;
        return keys;
    }
};

/** The framework's parser puts every member name into its process-wide string pool under a
    lock that hands itself to its waiters in turn (priority inheritance), so clients that parse
    at once queue on it, a thread switch per name. The usual short request is parsed by one
    client thread at a time, and the pool's lock then seldom has a waiter; a long one does not
    hold the others up. */
constexpr std::size_t shortRequestBytes = 8192;
std::mutex shortParses;

juce::Result parseRequest (const juce::String& line, std::size_t size, juce::var& parsed)
{
    if (size > shortRequestBytes)
        return parseJsonLimited (line, parsed);
    const std::lock_guard<std::mutex> hold (shortParses);
    return parseJsonLimited (line, parsed);
}
} // namespace

HubRequest HubRequest::read (const void* bytes, std::size_t size)
{
    // Checked UTF-8: the framework's reader of UTF-8 misreads some broken sequences.
    const auto line = utf8Text (bytes, size);
    HubRequest request;
    juce::var parsed;
    if (parseRequest (line, size, parsed).failed())
    {
        request.kind = JsonLimits::jsonDepthWithinLimit (line) ? Kind::invalid : Kind::tooDeep;
        return request;
    }
    // The framework counts arrays as objects; a request is a JSON object proper.
    if (parsed.getDynamicObject() == nullptr || parsed.isArray())
        return request;

    const auto& keys = RequestKeys::get();
    request.kind = Kind::request;
    if (parsed.hasProperty (keys.id))
        request.id = parsed[keys.id];
    request.token = jsonString (parsed[keys.token]);
    request.tool = jsonString (parsed[keys.tool]);
    request.instance = jsonString (parsed[keys.instance]);
    request.args = parsed.getProperty (keys.args, juce::var());
    return request;
}

juce::var HubRequest::reply (bool ok, const juce::var& value) const
{
    const auto& keys = JsonKeys::get();
    auto* object = new juce::DynamicObject();
    object->setProperty (RequestKeys::get().id, id);
    object->setProperty (keys.ok, ok);
    object->setProperty (ok ? keys.result : keys.error, value);
    return juce::var (object);
}

std::string HubRequest::replyLine (bool ok, const juce::var& value) const { return toJsonBytes (reply (ok, value)); }

std::string HubRequest::replyLine (const std::string& resultJson) const
{
    // The members and separators as the writer puts them out for reply (true, result).
    const auto idJson = toJsonBytes (id);
    std::string line;
    line.reserve (resultJson.size() + idJson.size() + 40);
    line.append ("{\"id\": ").append (idJson).append (", \"ok\": true, \"result\": ").append (resultJson).append ("}");
    return line;
}
} // namespace morlex

