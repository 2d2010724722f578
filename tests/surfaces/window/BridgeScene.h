#pragma once

#include "agent/ActivityLog.h"
#include "agent/ToolDispatcher.h"
#include "rack/chain/RackChain.h"
#include "rack/state/UndoHistory.h"
#include "surfaces/window/UiBridge.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace morlex::test
{
/** A bridge over an empty chain and a dispatcher of its own, with the hooks a test gives it. */
struct BridgeScene
{
    explicit BridgeScene (UiBridge::Hooks hooks = {})
    {
        RackContext context;
        context.formatManager = &formats;
        context.chain = &chain;
        context.history = &history;
        context.activity = &activity;
        tools = std::make_unique<ToolDispatcher> (std::move (context));
        bridge = std::make_unique<UiBridge> (tools.get(), &chain, std::move (hooks));
    }

    juce::AudioPluginFormatManager formats;
    RackChain chain { formats };
    UndoHistory history { chain };
    ActivityLog activity;
    std::unique_ptr<ToolDispatcher> tools;
    std::unique_ptr<UiBridge> bridge;
};

inline juce::String jsonText (const juce::var& value) { return juce::JSON::toString (value, true); }
} // namespace morlex::test
