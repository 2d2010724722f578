#pragma once

#include "CatalogueScene.h"
#include "agent/ProbePlan.h"
#include "rack/platform/JsonText.h"

namespace morlex::test
{
/** A catalogue scene whose data folder (with its "Measured" folder) is its own. */
struct ProbeScene : CatalogueScene
{
    ScopedEnvironment dataDir { "MORLEX_DATA_DIR", data.get().getFullPathName() };

    /** With a counter that moves on by stepMs every time it is read; 0 keeps it still. */
    explicit ProbeScene (std::uint32_t stepMs = 0)
    {
        auto context = tools->context();
        context.clock = { [this] { return (std::int64_t) clock.ms; },
                          [this, stepMs] { return (std::uint32_t) (readings++ * stepMs); } };
        tools.reset();
        tools = std::make_unique<ToolDispatcher> (context);
    }

    juce::var describe (const juce::String& pluginId, const juce::String& more = {})
    {
        return succeed ("describe_plugin", "{\"plugin_id\": " + juce::JSON::toString (pluginId) + more + "}");
    }

    juce::File cacheFileOf (const char* bundle) const
    {
        return ProbePlan::probeCachePath (test::RackStateScene::description (bundle));
    }

    std::uint32_t readings = 0;
};
} // namespace morlex::test
