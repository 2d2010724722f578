#pragma once

#include "agent/ActivityLog.h"
#include "agent/ToolDispatcher.h"
#include "rack/state/RackStateScene.h"
#include "platform/JsonText.h"
#include "rack/state/SessionState.h"
#include "rack/state/UndoHistory.h"
#include "rack/chain/InputHistory.h"

#include <memory>

namespace morlex::test
{
/** A prepared chain of hosted plug-ins with its history, activity log and tool dispatcher. */
struct AgentScene : RackStateScene
{
    enum class Session
    {
        none,
        kept
    };

    UndoHistory history { chain };
    ActivityLog activity;
    InputHistory inputHistory;
    std::unique_ptr<SessionState> session;
    std::unique_ptr<ToolDispatcher> tools;
    int changes = 0;

    explicit AgentScene (Session withSession = Session::none)
    {
        if (withSession == Session::kept)
            session = std::make_unique<SessionState> (chain, history, SessionState::Hooks {});
        RackContext context;
        context.formatManager = &formatManager();
        context.chain = &chain;
        context.history = &history;
        context.session = session.get();
        context.onChanged = [this] { ++changes; };
        context.activity = &activity;
        context.inputHistory = &inputHistory;
        tools = std::make_unique<ToolDispatcher> (context);
    }

    ~AgentScene() { tools.reset(); }

    /** Calls a tool with arguments written as JSON text. */
    juce::var call (const juce::String& tool, const juce::String& argsJson = "{}")
    {
        return tools->call (tool, juce::JSON::parse (argsJson));
    }

    /** The result member of a call that must succeed. */
    juce::var succeed (const juce::String& tool, const juce::String& argsJson = "{}")
    {
        const auto answer = call (tool, argsJson);
        EXPECT_TRUE ((bool) answer["ok"]) << tool << " " << argsJson << ": " << toJsonText (answer);
        return answer["result"];
    }

    /** The error text of a call that must fail. */
    juce::String fail (const juce::String& tool, const juce::String& argsJson = "{}")
    {
        const auto answer = call (tool, argsJson);
        EXPECT_FALSE ((bool) answer["ok"]) << tool << " " << argsJson << ": " << toJsonText (answer);
        return answer["error"].toString();
    }

    std::int64_t revision() const { return tools->getRevision(); }

    juce::StringArray activityTexts() const
    {
        juce::StringArray texts;
        for (const auto& entry : activity.getEntries())
            texts.add (entry.label);
        return texts;
    }
};

/** The ZamCompX2 bundle of Debian's zam-plugins; tests that need it skip when it is missing. */
inline juce::String zamComp() { return systemPlugin ("ZamCompX2.vst3"); }
} // namespace morlex::test
