// scan_plugins answering from a 1,000-entry catalogue with a query and a page: the listing the
// window's plug-in picker and the AI ask for while the user waits.
#include "agent/ToolDispatcher.h"
#include "catalogue/PluginScanner.h"
#include "rack/chain/RackChain.h"
#include "rack/state/UndoHistory.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

namespace
{
// Fills a synthetic catalogue in a scratch folder, wires it into a dispatcher through RackContext
// and times repeated calls of one tool. The library may run this function several times while it
// settles the iteration count; the setup is then repeated but stays outside the timed loop.
void scanPluginsListing (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    const auto folder = juce::File::createTempFile ("catalogue-bench");
    // createTempFile only picks an unused name, so the folder has to be made here.
    folder.createDirectory();
    {
        // The inner scope destroys the catalogue, and the objects pointing to it, before the
        // folder is deleted.
        morlex::PluginScanner catalogue (formats, folder);
        const char* words[] = { "Comp", "EQ", "Verb", "Delay", "Limiter", "Tape", "Imager", "Gate" };
        for (int i = 0; i < 1000; ++i)
        {
            juce::PluginDescription d;
            d.name = juce::String ("Bench ") + words[i % 8] + " " + juce::String (i);
            d.manufacturerName = "Vendor " + juce::String (i % 40);
            d.pluginFormatName = "VST3";
            d.category = "Fx";
            d.fileOrIdentifier = "/bench/Plugin" + juce::String (i) + ".vst3";
            // Path and ids differ for each i, because KnownPluginList replaces an entry it takes
            // for a duplicate instead of adding one.
            d.uniqueId = d.deprecatedUid = i + 1;
            catalogue.getKnownList().addType (d);
        }
        morlex::RackChain chain (formats);
        morlex::UndoHistory history (chain);
        morlex::RackContext context;
        context.formatManager = &formats;
        context.catalogue = &catalogue;
        context.chain = &chain;
        context.history = &history;
        morlex::ToolDispatcher tools (context);
        // Every eighth name holds "Comp", 125 of the 1,000, so offset 50 with limit 50 falls
        // inside those entries.
        const auto args = juce::JSON::parse (R"({"query": "comp", "limit": 50, "offset": 50})");

        int listed = 0;
        for (auto _ : state)
        {
            const auto answer = tools.call ("scan_plugins", args);
            listed = answer["result"]["plugins"].size();
            benchmark::DoNotOptimize (listed);
        }
        // Asked again after the loop, so reading the total adds nothing to the measured time.
        state.counters["total"] = (double) tools.call ("scan_plugins", args)["result"]["total"];
        state.counters["page"] = listed;
    }
    folder.deleteRecursively();
}
BENCHMARK (scanPluginsListing)->Unit (benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
