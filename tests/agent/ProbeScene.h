#pragma once

#include "CatalogueScene.h"
#include "agent/tools/ProbePlan.h"
#include "measure/capture/ShadowRender.h"
#include "platform/JsonText.h"

#include <atomic>
#include <memory>

namespace morlex::test
{
/** A catalogue scene whose data folder (with its "Measured" folder) is its own. */
struct ProbeScene : CatalogueScene
{
    ScopedEnvironment dataDir { "MORLEX_DATA_DIR", data.get().getFullPathName() };

    enum class Renderer
    {
        none,
        capture // probes wait in the capture queue and run on the capture worker
    };

    std::unique_ptr<ShadowRender> renderer;

    /**
        With a counter that moves on by stepMs every readsPerStep times it is read; a stepMs of 0
        keeps it still. A probe reads it once per block it renders, so time runs with the audio.
    */
    explicit ProbeScene (std::uint32_t stepMs = 0, Renderer withRenderer = Renderer::none, std::uint32_t readsPerStep = 1)
    {
        auto context = tools->context();
        if (withRenderer == Renderer::capture)
        {
            renderer = std::make_unique<ShadowRender> (formatManager());
            context.shadowRender = renderer.get();
        }
        context.clock = { [this] { return (std::int64_t) clock.ms; },
                          [this, stepMs, readsPerStep] { return (std::uint32_t) (readings++ * stepMs / readsPerStep); } };
        tools.reset();
        tools = std::make_unique<ToolDispatcher> (context);
    }

    ~ProbeScene()
    {
        tools.reset(); // before the renderer it queues on
    }

    juce::var describe (const juce::String& pluginId, const juce::String& more = {})
    {
        return succeed ("describe_plugin", "{\"plugin_id\": " + juce::JSON::toString (pluginId) + more + "}");
    }

    juce::File cacheFileOf (const char* bundle) const
    {
        return ProbePlan::probeCachePath (test::RackStateScene::description (bundle));
    }

    std::atomic<std::uint32_t> readings { 0 }; // read on the capture worker too
};
} // namespace morlex::test
