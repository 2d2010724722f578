#pragma once

#include "surfaces/webview/HelperProcesses.h"
#include "surfaces/webview/PageOptions.h"
#include "surfaces/webview/PageServer.h"
#include "surfaces/webview/VisibilityWatch.h"
#include "surfaces/webview/WebViewProtocol.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace morlex
{
class EmbedFocus;

/**
    The web view of one page that the page server serves under its own token, with the page's
    native functions and resources from its options. WebKitGTK runs in the web-view helper
    program (morlex_webview), never in the host: this view starts it, hands it the page's
    address, and embeds the X window it answers with. Opening, closing and the plug-in's
    unloading never wait for the helper or for WebKit: closing asks the helper to quit and
    leaves the rest to HelperProcesses. Message thread.
*/
class PageView final : public juce::Component
{
public:
    /** What keeps the page from showing: the web view cannot be used here (WebKitGTK or
        the helper is missing), or its helper kept ending. */
    enum class Cause
    {
        notInstalled,
        ended
    };

    /** Why the page cannot be shown. Called at most once, on the message thread, as the
        view's last act: it may delete the view. */
    using CannotShow = std::function<void (Cause cause, const juce::String& problem)>;

    /** How long a closed view's helper gets to quit by itself before it is killed. */
    static constexpr int quitGraceMs = 1000;
    /** How long a helper gets to show its window before the view gives up on it. */
    static constexpr int answerLimitMs = 20000;
    /** A helper that ends, or whose web process ends, is started anew this many times, the
        pause before each try growing from the first; then the view gives up. */
    static constexpr int restartTries = 3;
    static constexpr int firstRestartPauseMs = 250;
    /** A helper that showed its window this long ago has used none of the tries. */
    static constexpr int steadyAfterMs = 30000;

    explicit PageView (PageOptions options);
    ~PageView() override;

    /** Serves the page and starts the helper; returns at once. A failure says why nothing can
        be shown; later failures go to cannotShow. */
    juce::Result open (CannotShow cannotShow);

    /** The page's own address, the only one it is shown at; "" when the page could not be served. */
    juce::String getResourceProviderRoot() const;

    /** Ends the page's address at once: later requests are refused and calls still waiting are
        answered with the closed-window error. */
    void revoke();

    /** True once the helper's window is embedded. */
    bool showsHelperWindow() const noexcept { return embed != nullptr; }

    /** The helper's process id while it runs, else 0. */
    int helperProcessId() const;

    /** True once the helper that runs now has said the page loaded. */
    bool pageLoaded() const noexcept { return loaded; }

    /** A text field of the page has the caret, or no longer has it. */
    void setTextFieldFocused (bool focused);
    bool hasTextFieldFocus() const noexcept { return textFieldFocused; }

    void resized() override;

private:
    class AnswerLimit;

    juce::Result startHelper();
    void heard (const HelperProcesses::Event& event);
    void helperSaid (const WebViewProtocol::Message& message);
    void helperEnded (const juce::String& problem);
    void restartHelper();
    void giveUp (Cause cause, const juce::String& problem);
    void endHelper();

    std::unique_ptr<PageServer::Registration> registration;
    juce::String root;
    PageOptions pageOptions;
    HelperProcesses::Id helper = 0;
    std::unique_ptr<juce::XEmbedComponent> embed;
    std::unique_ptr<EmbedFocus> embedFocus; // while embedded
    unsigned long embeddedWindow = 0;
    std::unique_ptr<AnswerLimit> answerLimit;
    std::unique_ptr<VisibilityWatch> visibility; // tells the helper when its page cannot be seen
    CannotShow onCannotShow;
    juce::String lastWords; // the helper's last line outside the protocol, for the reason of its end
    int restartsUsed = 0;
    bool loaded = false;
    juce::uint32 shownAt = 0; // when the helper's window was embedded, 0: not yet
    std::uint64_t generation = 0; // which start the events in flight belong to
    bool textFieldFocused = false;

    JUCE_DECLARE_NON_COPYABLE (PageView)
};
} // namespace morlex
