#pragma once

#include "platform/ShownWindowCheck.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace morlex
{
/**
    Watches whether a view can be seen, and says so each time that changes: the view and its
    parents are visible, and its window and every window holding it (the host's top-level above
    all) are mapped and not minimised. Hosts hide and minimise their plug-in windows without
    telling the plug-in, so it is asked a few times a second. The view owns the watch. Message
    thread.
*/
class VisibilityWatch final : private juce::Timer
{
public:
    using Changed = std::function<void (bool shown)>;

    static constexpr int intervalMs = 250;

    /** Starts out taking the view as shown. */
    VisibilityWatch (juce::Component& view, Changed changed);
    ~VisibilityWatch() override;

    bool isShown() const noexcept { return shown; }

    /** Asks now, and calls back if the answer changed. */
    void check();

private:
    void timerCallback() override { check(); }

    juce::Component& view;
    Changed onChange;
    ShownWindowCheck windows;
    bool shown = true;

    JUCE_DECLARE_NON_COPYABLE (VisibilityWatch)
};
} // namespace morlex
