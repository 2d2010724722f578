#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace morlex
{
/** One file the page asks for: its bytes and the MIME type they are served with. */
struct PageResource
{
    std::vector<std::byte> data;
    juce::String mimeType;
};

/**
    What a page of the rack's window is given: its resources and its native functions. The web
    view layer serves the one and carries the page's calls to the other; nothing else of the
    plug-in reaches the page.
*/
class PageOptions final
{
public:
    /** Answers one call of the page; called once, now or later, on the message thread. */
    using NativeFunctionCompletion = std::function<void (juce::var)>;
    /** Runs on the message thread with the page's arguments in the order the page passed them. */
    using NativeFunction = std::function<void (const juce::Array<juce::var>&, NativeFunctionCompletion)>;
    /** Given the requested path with its leading "/"; any thread. No value: not found. */
    using ResourceProvider = std::function<std::optional<PageResource> (const juce::String& path)>;

    struct Native
    {
        juce::String name;
        NativeFunction function;
    };

    [[nodiscard]] PageOptions withNativeIntegrationEnabled() const
    {
        auto copy = *this;
        copy.integration = true;
        return copy;
    }

    [[nodiscard]] PageOptions withNativeFunction (const juce::String& name, NativeFunction function) const
    {
        auto copy = *this;
        copy.natives.push_back ({ name, std::move (function) });
        return copy;
    }

    [[nodiscard]] PageOptions withResourceProvider (ResourceProvider provider) const
    {
        auto copy = *this;
        copy.resources = std::move (provider);
        return copy;
    }

    bool nativeIntegrationEnabled() const noexcept { return integration; }
    const std::vector<Native>& nativeFunctions() const noexcept { return natives; }
    const ResourceProvider& resourceProvider() const noexcept { return resources; }

private:
    bool integration = false;
    std::vector<Native> natives;
    ResourceProvider resources;
};
} // namespace morlex
