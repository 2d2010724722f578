#include "chat/ChatSession.h"

namespace morlex
{
namespace
{
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* result = new juce::DynamicObject();
    for (const auto& [key, value] : members)
        result->setProperty (key, value);
    return juce::var (result);
}
} // namespace

ChatSession::ChatSession (std::unique_ptr<ChatEngine> chatEngine, ActivityLog* activityLog, std::function<void()> changedCallback)
    : engine (std::move (chatEngine)), activity (activityLog), onChanged (std::move (changedCallback))
{
}

ChatSession::~ChatSession()
{
    // The engine goes first: its turns are cancelled and joined before anything they use.
    engine.reset();
}

juce::var ChatSession::notAvailable() const
{
    return object ({ { "ok", false }, { "error", "the chat is not available for this rack" } });
}

juce::var ChatSession::state() const
{
    juce::Array<juce::var> lines;
    for (const auto& note : noteLines)
        lines.add (object ({ { "role", "note" }, { "text", note } }));
    return object ({ { "available", engine != nullptr }, { "busy", busy }, { "notes", lines } });
}

juce::var ChatSession::send (const juce::String& text)
{
    juce::ignoreUnused (text);
    return notAvailable();
}

juce::var ChatSession::stop()
{
    if (busy && engine != nullptr)
        engine->cancel();
    busy = false;
    return object ({ { "ok", true } });
}

juce::var ChatSession::newConversation() { return notAvailable(); }

juce::var ChatSession::openConversation (const juce::String& id)
{
    juce::ignoreUnused (id);
    return notAvailable();
}

juce::var ChatSession::diagnostics() const { return notAvailable(); }

void ChatSession::stopBecauseRackChanged()
{
    if (! busy)
        return;
    if (engine != nullptr)
        engine->cancel();
    busy = false;
    addNote ("stopped: the rack changed");
}

void ChatSession::addNote (const juce::String& text)
{
    noteLines.add (text);
    changed();
}

void ChatSession::mirrorActivity (bool notify)
{
    juce::ignoreUnused (notify, activity);
}

juce::var ChatSession::save() const
{
    // Until conversations are kept here, a restored one goes back out exactly as it came in.
    return restored;
}

void ChatSession::restore (const juce::var& saved)
{
    restored = saved;
}

void ChatSession::changed()
{
    if (onChanged)
        onChanged();
}
} // namespace morlex
