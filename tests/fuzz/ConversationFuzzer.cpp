// A saved conversation comes back from the host with the project: no saved form may make its
// restore misbehave or leave the conversation beyond its limits.
#include "FuzzInput.h"
#include "chat/ChatSession.h"
#include "platform/JsonLimits.h"
#include "platform/JsonText.h"
#include "platform/Utf8Text.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    fuzz::onSmallStack ([&]
    {
        juce::var saved;
        if (parseJsonLimited (utf8Text (data, size), saved).failed())
            return;

        ChatSession chat (nullptr, nullptr, [] {}, [] { return (std::int64_t) 1700000000000; });
        chat.restore (saved);
        const auto state = chat.state();
        const auto* messages = state["messages"].getArray();
        if (messages == nullptr || messages->size() > ChatSession::maxMessages
            || state["conversations"].size() > ChatSession::maxArchived)
            __builtin_trap();
        for (const auto& message : *messages)
            if (! message["text"].isString() || message["text"].toString().length() > ChatSession::maxMessageChars + 1)
                __builtin_trap();

        // What it saves comes back again.
        const auto resaved = chat.save();
        toJsonText (resaved);
        chat.restore (resaved);
        toJsonText (chat.state());
    });
    return 0;
}
