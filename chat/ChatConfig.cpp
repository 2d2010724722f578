/*
 * Turns chat.json into a ChatConfig: it finds the file, reads it within a size limit, parses it
 * and hands the document to the reader of the engine it names. The first problem ends the work and
 * goes into lastError, while fields filled before it keep their values, so a caller has to look at
 * lastError before using the record. The hosted reader strips the endpoint's trailing slashes
 * before hostedEndpointAllowed judges it; the claude-code reader requires its files to exist.
 * Nothing is kept between calls.
 */
#include "chat/ChatConfig.h"

#include "platform/DataDirectory.h"
#include "platform/JsonLimits.h"
#include "platform/JsonText.h"
#include "platform/FileReading.h"

namespace morlex
{
namespace
{
constexpr int maxTokenLength = 4096;

bool hasRefusedCharacter (const juce::String& text, const char* refused)
{
    return text.containsAnyOf (refused);
}

/** A member as text: strings as they are, numbers and booleans written out, anything else empty. */
juce::String textOf (const juce::var& document, const char* key) { return jsonScalarText (document.getProperty (key, {})); }

/** The scheme and the host of an absolute URL ("scheme://host[:port][/path]"); empty parts when it is none. */
void splitUrl (const juce::String& url, juce::String& scheme, juce::String& host)
{
    // Cleared first, so an early return leaves both parts empty, which hostedEndpointAllowed takes
    // as a refusal.
    scheme = {};
    host = {};
    const int schemeEnd = url.indexOf ("://");
    if (schemeEnd <= 0)
        return;

    const auto candidate = url.substring (0, schemeEnd);
    if (! juce::CharacterFunctions::isLetter (candidate[0])
        || ! candidate.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-."))
        return;

    // Lower case here lets "HTTPS" pass the plain comparison later; the host keeps its case.
    scheme = candidate.toLowerCase();
    const auto rest = url.substring (schemeEnd + 3);
    // "host:8443/v1" gives the authority "host:8443" and then the host "host". A bracketed IPv6
    // literal has colons of its own, so it is cut after its "]" instead.
    const auto authority = rest.upToFirstOccurrenceOf ("/", false, false);
    if (authority.startsWithChar ('['))
        host = authority.upToFirstOccurrenceOf ("]", true, false);
    else
        host = authority.upToFirstOccurrenceOf (":", false, false);
    // Without a "]" the whole authority comes back, so a lone "[" would otherwise count as a host.
    if (host == "[")
        host = {};
}

/** Reads one path key of a claude-code configuration; false with the problem when it is unusable. */
bool readPath (const juce::var& document, const char* key, juce::String& path, juce::String& problem)
{
    // An object or an array under the key also reads as empty, and is therefore reported as
    // missing.
    const auto value = textOf (document, key);
    if (value.isEmpty())
    {
        problem = juce::String (key) + " is missing";
        return false;
    }
    if (! juce::File::isAbsolutePath (value))
    {
        problem = juce::String (key) + " is not an absolute path (\"" + value + "\")";
        return false;
    }
    path = juce::File (value).getFullPathName();
    return true;
}

void readHosted (const juce::var& document, const juce::String& location, ChatConfig& config)
{
    auto endpoint = textOf (document, "endpoint");
    // A loop, because several slashes may follow one another: "host/v1//" becomes "host/v1".
    while (endpoint.endsWithChar ('/'))
        endpoint = endpoint.dropLastCharacters (1);
    config.endpoint = endpoint;
    config.accessToken = textOf (document, "access_token");
    // Only a JSON true switches this on; the text "true" or the number 1 leaves it off.
    const auto allow = document.getProperty ("allow_local_http", {});
    config.allowLocalHttp = allow.isBool() && (bool) allow;

    if (! hostedEndpointAllowed (config.endpoint, config.allowLocalHttp))
    {
        config.lastError = "hosted endpoint requires HTTPS (explicit loopback HTTP is development-only)";
        return;
    }

    // The message never quotes the token: it is a secret even when it is malformed.
    const auto& token = config.accessToken;
    // A token of 4096 characters passes and one of 4097 does not. Line breaks are refused because
    // one would end the header line that carries the token.
    if (token.isEmpty() || token.length() > maxTokenLength || hasRefusedCharacter (token, "\r\n\t "))
        config.lastError = "access_token in " + location
                           + " is missing or invalid (1 to 4096 characters without spaces, tabs or line breaks)";
}

void readClaudeCode (const juce::var& document, const juce::String& location, ChatConfig& config)
{
    juce::String problem;
    // The keys are read left to right and the first bad one stops the chain, so problem describes
    // that key alone.
    if (! readPath (document, "claude", config.claude, problem) || ! readPath (document, "node", config.node, problem)
        || ! readPath (document, "mcp_entry", config.mcpEntry, problem))
    {
        config.lastError = problem + ", in " + location;
        return;
    }

    for (const auto* program : { &config.claude, &config.node })
        if (! juce::File (*program).existsAsFile())
        {
            config.lastError = *program + " is not a program this computer can run";
            return;
        }

    if (! juce::File (config.mcpEntry).existsAsFile())
    {
        config.lastError = config.mcpEntry + " does not exist";
        return;
    }

    // An empty model is accepted and passed on as it is; only effort has a default.
    config.model = textOf (document, "model");
    config.effort = textOf (document, "effort");
    if (config.effort.isEmpty())
        config.effort = "medium";
}
} // namespace

juce::File chatConfigPath()
{
    const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("MORLEX_CHAT_CONFIG", {});
    if (fromEnvironment.isEmpty())
        return DataDirectory::get().getChildFile ("chat.json");
    if (juce::File::isAbsolutePath (fromEnvironment))
        return juce::File (fromEnvironment);
    // A relative path does not fall back to the default file: loadChatConfig recognises the empty
    // file and reports the variable.
    return {};
}

bool hostedEndpointAllowed (const juce::String& endpoint, bool allowLocalHttp)
{
    // splitUrl ends the authority at "/" only, so a "?", "#" or "@" before it would end up inside
    // the host.
    if (endpoint.isEmpty() || hasRefusedCharacter (endpoint, "\r\n\t @?#"))
        return false;

    juce::String scheme, host;
    splitUrl (endpoint, scheme, host);
    if (host.isEmpty())
        return false;
    if (scheme == "https")
        return true;
    // The port is already cut off, so any port will do, but other loopback spellings such as
    // "localhost" are refused.
    return allowLocalHttp && scheme == "http" && host == "127.0.0.1";
}

ChatConfig loadChatConfig()
{
    ChatConfig config;
    const auto file = chatConfigPath();
    if (file == juce::File())
    {
        config.lastError = "MORLEX_CHAT_CONFIG is not an absolute path";
        return config;
    }

    const auto location = file.getFullPathName();
    if (! file.existsAsFile())
    {
        config.lastError = "no chat configuration at " + location;
        return config;
    }

    // A FIFO or a device in its place is never opened: reading it could hold the message thread.
    juce::MemoryBlock bytes;
    const auto read = readRegularFile (file, (std::size_t) maxChatConfigBytes, bytes);
    if (read == FileRead::tooLarge)
    {
        config.lastError = location + " is larger than 256 KiB and was not read";
        return config;
    }

    juce::var document;
    // The text is parsed only when the read succeeded, since the condition below tests that first.
    const auto text = juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize());
    // The framework counts arrays as objects too; a configuration is a JSON object only.
    if (read != FileRead::ok || parseJsonLimited (text, document).failed() || document.getDynamicObject() == nullptr)
    {
        config.lastError = location + " is not readable JSON";
        return config;
    }

    // The name must match exactly, including case. A missing engine arrives here as empty text and
    // ends as an unknown engine.
    config.engine = textOf (document, "engine");
    if (config.engine == "hosted")
        readHosted (document, location, config);
    else if (config.engine == "claude-code")
        readClaudeCode (document, location, config);
    else
        config.lastError = "unknown engine \"" + config.engine + "\" in " + location;
    return config;
}
} // namespace morlex
