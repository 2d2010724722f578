#include "surfaces/webview/VisibilityWatch.h"

namespace morlex
{
VisibilityWatch::VisibilityWatch (juce::Component& viewToWatch, Changed changed)
    : view (viewToWatch), onChange (std::move (changed))
{
    startTimer (intervalMs);
}

VisibilityWatch::~VisibilityWatch() { stopTimer(); }

void VisibilityWatch::check()
{
    JUCE_ASSERT_MESSAGE_THREAD
    // The peer's window is the one the host holds; a host may give the view another one.
    auto* peer = view.getPeer();
    const auto now = peer != nullptr && view.isShowing()
                     && windows.isShown ((NativeWindow) (juce::pointer_sized_uint) peer->getNativeHandle());
    if (now == shown)
        return;
    shown = now;
    onChange (shown);
}
} // namespace morlex
