#pragma once

#include "HubClient.h"
#include "support/ScratchSpace.h"
#include "surfaces/hub/SessionHub.h"

#include <memory>

namespace morlex::test
{
/** A tool result as a rack's handler gives it. */
inline juce::var toolResult (bool ok, const juce::var& value)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", ok);
    object->setProperty (ok ? "result" : "error", value);
    return juce::var (object);
}

/** A handler that answers "echo" with its rack's name and arguments, and every other tool as unknown. */
inline SessionHub::ToolHandler echoHandler (const juce::String& rack)
{
    return [rack] (const juce::String& tool, const juce::var& args, std::function<void (const juce::var&)> done,
                   std::function<bool()>)
    {
        JUCE_ASSERT_MESSAGE_THREAD
        if (tool != "echo")
        {
            done (toolResult (false, "unknown tool: " + tool));
            return;
        }
        auto* object = new juce::DynamicObject();
        object->setProperty ("rack", rack);
        object->setProperty ("args", args);
        done (toolResult (true, juce::var (object)));
    };
}

/** A hub of the test's own whose discovery file sits in a fresh folder. */
struct HubScene
{
    explicit HubScene (SessionHub::Settings settings = {}) : hub (std::make_unique<SessionHub> (settings)) {}

    ~HubScene()
    {
        for (const auto& id : ids)
            hub->unregisterInstance (id);
        hub.reset();
    }

    juce::String add (const juce::String& name, SessionHub::ToolHandler handler)
    {
        const auto id = hub->registerInstance (name, std::move (handler));
        ids.add (id);
        return id;
    }

    juce::String add (const juce::String& name) { return add (name, echoHandler (name)); }

    void remove (const juce::String& id)
    {
        ids.removeString (id);
        hub->unregisterInstance (id);
    }

    Discovery discovery() const { return Discovery::read (file); }

    std::unique_ptr<HubClient> client() const
    {
        const auto found = discovery();
        return std::make_unique<HubClient> (found.port, found.token);
    }

    TemporaryFolder folder;
    juce::File file = folder.get().getChildFile ("discovery").getChildFile ("hub.json");
    // Never the user's own data folder, whatever mode a test picks.
    ScopedEnvironment dataDir { "MORLEX_DATA_DIR", folder.get().getFullPathName() };
    ScopedEnvironment hubFile { "MORLEX_HUB_FILE", file.getFullPathName() };
    ScopedEnvironment hubDir { "MORLEX_HUB_DIR", std::nullopt };
    std::unique_ptr<SessionHub> hub;
    juce::StringArray ids;
};
} // namespace morlex::test
