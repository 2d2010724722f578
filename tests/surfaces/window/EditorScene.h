#pragma once

#include "BridgeScene.h"
#include "fixtures/PassThroughProcessor.h"
#include "surfaces/window/EditorHost.h"
#include "surfaces/window/RackEditor.h"

#include <memory>
#include <optional>

namespace morlex::test
{
/** The rack as the window sees it, with the switches the window holds laid open for checks. */
class FakeEditorHost final : public EditorHost
{
public:
    explicit FakeEditorHost (UiBridge::Hooks hooks = {}) : scene (std::move (hooks)) {}

    UiBridge& uiBridge() override { return *scene.bridge; }
    juce::String diagnosticsReport() override { return report; }
    void detachHostedEditors() override { ++detached; }
    std::int64_t rackRevision() const override { return revision; }
    bool isRackBypassed() const override { return bypassed; }
    bool setRackBypassed (bool on) override { return std::exchange (bypassed, on); }
    void setCompareTrim (float dB, bool keep) override { trim = { dB, keep }; }
    void setCompareDuck (bool down, std::uint32_t) override { dipped = down; }
    void setComparison (Comparison* windowComparison) override { comparison = windowComparison; }
    void keepDraft (const juce::String& text) override { draft = text; }
    juce::String keptDraft() const override { return draft; }

    BridgeScene scene;
    juce::String report;
    int detached = 0;
    std::int64_t revision = 1;
    bool bypassed = false;
    std::optional<std::pair<float, bool>> trim;
    bool dipped = false;
    Comparison* comparison = nullptr;
    juce::String draft;
};

/** A window over a fake host, and a way to call its natives as the page does. */
struct EditorScene
{
    explicit EditorScene (UiBridge::Hooks hooks = {})
        : host (std::move (hooks)), editor (std::make_unique<RackEditor> (processor, host))
    {
    }

    ~EditorScene() { editor.reset(); }

    /** Calls the native as the page would; the answer, or none when it was dropped. */
    static std::optional<juce::var> callNative (const PageOptions& options, const juce::String& name,
                                                const juce::Array<juce::var>& args)
    {
        std::optional<juce::var> answer;
        for (const auto& native : options.nativeFunctions())
            if (native.name == name)
                native.function (args, [&answer] (juce::var result) { answer = result; });
        return answer;
    }

    std::optional<juce::var> call (const juce::String& name, const juce::Array<juce::var>& args = {})
    {
        return callNative (editor->webOptions(), name, args);
    }

    fixtures::PassThroughProcessor processor { "Rack" };
    FakeEditorHost host;
    std::unique_ptr<RackEditor> editor;
};
} // namespace morlex::test
