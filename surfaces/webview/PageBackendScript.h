#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

namespace morlex
{
/**
    The script that gives a served page its bridge, window.__JUCE__.backend, carried over the
    page server: the page's "__juce__invoke" events go out as one POST each to
    "__juce__/invoke" under the page's own address, and the answers come back from a long
    poll of "__juce__/events" as the events the page listens for ("__juce__complete").
    The script itself is surfaces/webview/backend.js, carried as a resource.
*/
struct PageBackendScript
{
    /** The page with the script put ahead of every script of its own: right after the
        opening head tag, or in front of everything when there is none. */
    static std::vector<std::byte> injectInto (const std::vector<std::byte>& html);
};
} // namespace morlex
