#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

namespace morlex
{
/**
    One request line of a hub client as the hub reads it: the nesting check before the parser,
    then the members. Only a JSON string is text: a token, tool or instance of any other type
    reads as "". Outside input from any local program; pure, any thread.
*/
struct HubRequest
{
    enum class Kind
    {
        request,  // a JSON object
        invalid,  // not JSON, or JSON that is not an object
        tooDeep   // nested deeper than the limit: never handed to the parser
    };

    Kind kind = Kind::invalid;
    juce::var id { 0 };  // copied into the reply; 0 when absent
    juce::String token;
    juce::String tool;
    juce::String instance; // empty: the rack that registered first
    juce::var args;        // void when absent

    /** Reads one line's bytes, without its line feed; any bytes at all. */
    static HubRequest read (const void* bytes, std::size_t size);

    /** The reply line's value: {"id", "ok", "result" or "error"}. */
    juce::var reply (bool ok, const juce::var& value) const;

    /** The reply as its line's JSON text, without the line feed. */
    std::string replyLine (bool ok, const juce::var& value) const;

    /** The line of a successful reply whose result is already JSON text, as replyLine (true,
        result) writes it. */
    std::string replyLine (const std::string& resultJson) const;
};
} // namespace morlex
