/*
 * Drives a real plug-in scan through the scan_plugins tool, with the bundled scanner and the
 * plug-ins installed on the machine, and is skipped where those are missing. It first scans a few
 * given ids, then rescans everything while polling the progress, and last pages and filters the
 * listing that the scans filled.
 */
#include "CatalogueScene.h"

#include "support/BundledScanner.h"

namespace morlex
{
using test::CatalogueScene;

TEST (ScanPlugins, AScanRunsInTheBackgroundAndTheListingPagesAndFilters)
{
    if (test::zamComp().isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";
    CatalogueScene scene;
    auto context = scene.tools->context();
    context.scannerPath = test::bundledScanner().getFullPathName();
    // The scanner path travels in the context, so the dispatcher has to be built anew; the old one
    // is destroyed first, so that two never share the scene.
    scene.tools.reset();
    scene.tools = std::make_unique<ToolDispatcher> (context);

    auto result = scene.succeed ("scan_plugins");
    EXPECT_EQ ((int) result["total"], 0);
    EXPECT_FALSE (result.hasProperty ("scan_started"));

    result = scene.succeed ("scan_plugins", R"({"ids": ["/usr/lib/vst3/ZamComp.vst3", "/nowhere/X.vst3", "rel/Y.vst3"]})");
    EXPECT_TRUE ((bool) result["scan_started"]);
    EXPECT_EQ (toJsonText (result["rejected_ids"]), R"(["/nowhere/X.vst3", "rel/Y.vst3"])");
    // This must follow while the scan above still runs; once the message loop has been pumped
    // until it ends, the call would start a scan instead.
    const auto second = scene.fail ("scan_plugins", R"({"rescan": true})");
    EXPECT_TRUE (second.startsWith ("scan already running (")) << second;
    ASSERT_TRUE (test::pumpUntil ([&] { return ! (bool) scene.tools->scanState()["running"]; }, 60000));

    result = scene.succeed ("scan_plugins", R"({"rescan": true, "full": true})");
    EXPECT_TRUE ((bool) result["scan_started"]);
    int lastDone = 0;
    // Sampled on each poll, because the final count alone could not show that the progress never
    // fell on the way.
    bool rose = true;
    ASSERT_TRUE (test::pumpUntil ([&] {
        const auto progress = scene.tools->scanProgress();
        rose = rose && (int) progress["done"] >= lastDone;
        lastDone = (int) progress["done"];
        return ! (bool) scene.tools->scanState()["running"];
    }, 120000));
    const auto progress = scene.tools->scanProgress();
    EXPECT_TRUE (rose);
    EXPECT_GE ((int) progress["total"], 17);
    EXPECT_EQ ((int) progress["done"], (int) progress["total"]);

    result = scene.succeed ("scan_plugins", R"({"limit": 5})");
    EXPECT_GE ((int) result["total"], 17);
    EXPECT_EQ (result["plugins"].size(), 5);
    EXPECT_EQ ((int) result["next_offset"], 5);
    EXPECT_FALSE ((bool) result["scan_in_progress"]);
    // Refers into result, so it has to be read before result is assigned again.
    const auto& first = result["plugins"][0];
    EXPECT_EQ (toJsonText (juce::var (first.getDynamicObject()->getProperties().getName (0).toString())), "\"id\"");
    EXPECT_EQ (first["status"].toString(), "ok");

    result = scene.succeed ("scan_plugins", R"({"query": "zamcomp", "category": "dynamics"})");
    EXPECT_GE ((int) result["total"], 1);
    for (const auto& plugin : *result["plugins"].getArray())
    {
        EXPECT_TRUE (plugin["name"].toString().containsIgnoreCase ("zamcomp"));
        EXPECT_EQ (plugin["category_guess"].toString(), "dynamics");
    }
    EXPECT_TRUE (result["next_offset"].isVoid());
    EXPECT_EQ (scene.fail ("scan_plugins", R"({"ids": []})"), "ids must be a non-empty array of plugin ids");
    EXPECT_EQ (scene.fail ("scan_plugins", R"({"ids": "x"})"), "ids must be an array of plugin ids");
    // Scanning fills the catalogue but does not change the rack, so the revision stays at 1.
    EXPECT_EQ (scene.revision(), 1);
}
} // namespace morlex
