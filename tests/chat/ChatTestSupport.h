#pragma once

#include "agent/ActivityLog.h"
#include "chat/ChatSession.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace morlex::test
{
/** An engine of the tests: it keeps what it was sent and plays the events a test gives it. */
class ScriptedEngine final : public ChatEngine
{
public:
    struct Sent
    {
        juce::String text, sessionId;
    };

    /** What the test keeps seeing after the session owns the engine. */
    struct Record
    {
        std::vector<Sent> sent;
        int cancels = 0;
        bool destroyed = false;
        EventCallback onEvent; // the callback of the newest turn, kept also after a cancel
    };

    explicit ScriptedEngine (std::shared_ptr<Record> shared, bool hosted = true) : record (std::move (shared)), hostedEngine (hosted) {}
    ~ScriptedEngine() override { record->destroyed = true; }

    void send (const juce::String& text, const juce::String& sessionId, EventCallback onEvent) override
    {
        record->sent.push_back ({ text, sessionId });
        record->onEvent = std::move (onEvent);
    }

    void cancel() override { ++record->cancels; }
    bool isHosted() const override { return hostedEngine; }
    bool reconfigure (const ChatConfig&) override { return false; }

private:
    std::shared_ptr<Record> record;
    const bool hostedEngine;
};

inline ChatEvent textEvent (const juce::String& text) { return { ChatEvent::Kind::text, text, {}, ChatErrorKind::none, {}, {}, {} }; }
inline ChatEvent statusEvent (const juce::String& phase) { return { ChatEvent::Kind::status, phase, {}, ChatErrorKind::none, {}, {}, {} }; }

inline ChatEvent doneEvent (const juce::String& sessionId = {}, juce::var changes = {}, juce::var measured = {},
                            const juce::String& verification = {})
{
    return { ChatEvent::Kind::done, {}, sessionId, ChatErrorKind::none, std::move (changes), std::move (measured), verification };
}

inline ChatEvent errorEvent (ChatErrorKind kind, const juce::String& text = "engine trouble", const juce::String& sessionId = {})
{
    return { ChatEvent::Kind::error, text, sessionId, kind, {}, {}, {} };
}

/**
    A conversation over a scripted engine and an activity log, with its chat log in a folder of
    its own and a clock that moves one millisecond per reading.
*/
struct ChatScene
{
    TemporaryFolder logs;
    ScopedEnvironment logDir { "MORLEX_CHAT_LOG_DIR", logs.get().getFullPathName() };
    std::shared_ptr<ScriptedEngine::Record> engine = std::make_shared<ScriptedEngine::Record>();
    ActivityLog activity;
    int changes = 0;
    std::int64_t now = 1700000000000;
    std::unique_ptr<ChatSession> session;

    explicit ChatScene (bool withEngine = true, bool hosted = true)
    {
        session = std::make_unique<ChatSession> (withEngine ? std::make_unique<ScriptedEngine> (engine, hosted) : nullptr,
                                                 &activity, [this] { ++changes; }, [this] { return now++; });
    }

    ChatSession& chat() { return *session; }

    /** Plays an event into the newest turn, as the engine's posted message does. */
    void play (const ChatEvent& event)
    {
        ASSERT_TRUE (engine->onEvent != nullptr);
        engine->onEvent (event);
    }

    /** Sends a text and checks that it was taken. */
    void say (const juce::String& text)
    {
        const auto reply = chat().send (text);
        ASSERT_TRUE ((bool) reply["ok"]) << reply["error"].toString();
    }

    /** One whole turn: the user's text, the answer and the end. */
    void exchange (const juce::String& text, const juce::String& answer, const juce::String& sessionId = "s-1")
    {
        say (text);
        play (textEvent (answer));
        play (doneEvent (sessionId));
    }

    juce::var messages() { return chat().state()["messages"]; }

    /** The messages as "role: text" lines, oldest first. */
    juce::StringArray lines()
    {
        juce::StringArray result;
        if (auto* list = messages().getArray())
            for (const auto& message : *list)
                result.add (message["role"].toString() + ": " + message["text"].toString());
        return result;
    }

    juce::StringArray chatLogLines() const
    {
        juce::StringArray result;
        for (const auto& entry : juce::RangedDirectoryIterator (logs.get(), false, "chat-*.log"))
            result.addLines (entry.getFile().loadFileAsString());
        result.removeEmptyStrings();
        for (auto& line : result)
            line = line.fromFirstOccurrenceOf ("\t", false, false);
        return result;
    }
};

inline juce::String json (const juce::var& value) { return juce::JSON::toString (value, true); }
} // namespace morlex::test
