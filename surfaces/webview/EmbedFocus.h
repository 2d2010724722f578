#pragma once

#include "platform/TopLevelFocus.h"

#include <juce_events/juce_events.h>

#include <memory>

namespace morlex
{
/**
    The XEmbed focus protocol, both ways, for the helper's window that a page view embeds.
    The framework's embedding tells the helper once that its window is active, and gives it
    the keys only when the helper asks, so a host's top-level that loses the focus and gets
    it back (its title bar, Alt+Tab, the window manager) would leave the page with a caret
    while the keys go to the host. This follows the focus of the top-level that holds the
    view: when it goes, the helper hears that its window is inactive and without the focus;
    when it comes back and a text field of the page held the caret when it went, the helper's
    window gets the keys again. A text field that takes the caret gets the keys as well: the
    framework gives them to the helper's window only while the host's window holds them
    itself. Owned by the page view while the helper's window is embedded. Message thread.
*/
class EmbedFocus final : private juce::AsyncUpdater
{
public:
    // message thread
    explicit EmbedFocus (NativeWindow embedded);
    ~EmbedFocus() override;

    /** A text field of the page has the caret now, or no longer: while its top-level is
        active, the page then has the keys, wherever the pointer is. */
    void caretMoved (bool inTextField);

    /** After the window manager activates a window, the host may move the focus within it
        for a moment; a focus given back is taken back within this time. */
    static constexpr int settleMs = 300;
    /** The page's word that its caret went may come just before the news that its top-level
        went, which took it: a caret that went this shortly before still counts. */
    static constexpr int caretGraceMs = 500;

private:
    void focusMoved();
    void acted();
    void handleAsyncUpdate() override { focusMoved(); }

    TopLevelFocus focus;
    bool caret = false;
    juce::uint32 caretWentAt = 0; // when the caret last went, 0: never
    TopLevelFocus::State was;
    bool giveBack = false; // the page had the keys when its top-level went
    juce::uint32 givenBackAt = 0; // 0: no activation is settling
    int takesBack = 0;
    int handle = -1;
    // The event loop calls a copy of its callback, which may run after this has gone (another
    // callback of the same round may delete it): the copy asks this first.
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE (EmbedFocus)
};
} // namespace morlex
