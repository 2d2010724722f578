#pragma once

#include "surfaces/webview/PageOptions.h"
#include "surfaces/webview/PageServer.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

namespace morlex
{
/**
    The framework's web view showing one page that the page server serves under its own token,
    with the page's native functions and resources from its options. The framework's web view
    on this platform has neither; this class is the one place that adds them. Message thread.
*/
class PageView : public juce::WebBrowserComponent
{
public:
    explicit PageView (PageOptions options);
    ~PageView() override;

    /** True when the framework supports the options and the web view's libraries can be used;
        problem then says what is missing. */
    static bool areOptionsSupported (const PageOptions& options, juce::String& problem);

    /** The page's own address, the only one it is shown at; "" when the page could not be served. */
    juce::String getResourceProviderRoot() const;

    /** Ends the page's address at once: later requests are refused and calls still waiting are
        answered with the closed-window error. */
    void revoke();

    /** Takes the view out of its window and deletes it once the framework's web view is quiet.
        The framework's view must not be deleted while its helper process is telling it
        something (a load that finished, a navigation to decide): the message thread would
        wait for a thread that waits for the message thread. So a view that is still loading
        goes only after its load has ended and nothing came from its helper for a while.
        The page's address is revoked at once. Message thread. */
    static void retire (std::unique_ptr<PageView> view);

    /** A text field of the page has the caret, or no longer has it. */
    void setTextFieldFocused (bool focused) noexcept { textFieldFocused = focused; }
    bool hasTextFieldFocus() const noexcept { return textFieldFocused; }

    void pageFinishedLoading (const juce::String& url) override;
    bool pageLoadHadNetworkError (const juce::String& errorInfo) override;
    void windowCloseRequest() override;
    void newWindowAttemptingToLoad (const juce::String& newURL) override;

protected:
    /** Every call from the framework's view notes itself here. */
    void noteBrowserActivity() noexcept;

private:
    class Retirement;

    bool isQuiet (juce::uint32 nowMs) const noexcept;

    std::unique_ptr<PageServer::Registration> registration;
    juce::String root;
    bool textFieldFocused = false;
    bool loadEnded = false;
    juce::uint32 lastActivityMs = 0;
    juce::uint32 createdMs = 0;

    JUCE_DECLARE_NON_COPYABLE (PageView)
};
} // namespace morlex
