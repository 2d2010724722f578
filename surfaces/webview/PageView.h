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

    /** A text field of the page has the caret, or no longer has it. */
    void setTextFieldFocused (bool focused) noexcept { textFieldFocused = focused; }
    bool hasTextFieldFocus() const noexcept { return textFieldFocused; }

private:
    std::unique_ptr<PageServer::Registration> registration;
    juce::String root;
    bool textFieldFocused = false;

    JUCE_DECLARE_NON_COPYABLE (PageView)
};
} // namespace morlex
