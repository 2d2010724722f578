#pragma once

#include "measure/capture/ShadowRender.h"
#include "support/HostedPlugins.h"

#include <memory>

namespace morlex::test
{
/**
    A capture rendered through the renderer as the tools start one, and waited for on the
    message thread: the result, or void with the error. hook is applied to the copy for this
    render only. A renderer that goes while the render is waited for leaves void.
*/
inline juce::var renderNow (ShadowRender& render, RackChain& live, const Clip& clip, juce::String& error,
                            ShadowRender::OverrideHook hook = {})
{
    struct Answer
    {
        bool done = false;
        juce::var result;
        juce::String error;
    };
    auto answer = std::make_shared<Answer>();
    if (! render.start (live, clip, [answer] (const juce::var& result, const juce::String& text)
                        {
                            answer->done = true;
                            answer->result = result;
                            answer->error = text;
                        },
                        error, {}, {}, std::move (hook)))
        return {};
    if (! pumpUntil ([answer] { return answer->done; }, 60000))
    {
        error = "the render did not end";
        return {};
    }
    error = answer->error;
    return answer->result;
}
} // namespace morlex::test
