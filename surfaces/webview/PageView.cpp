#include "surfaces/webview/PageView.h"

#include "surfaces/webview/WebViewAvailability.h"

namespace morlex
{
PageView::PageView (PageOptions options) : juce::WebBrowserComponent (juce::WebBrowserComponent::Options {})
{
    juce::String error;
    registration = PageServer::registerPage (std::move (options), error);
    if (registration != nullptr)
        root = registration->rootUrl();
    else
        juce::Logger::writeToLog ("[RackEditor] the page cannot be shown: " + error);
}

PageView::~PageView() { revoke(); }

bool PageView::areOptionsSupported (const PageOptions& options, juce::String& problem)
{
    juce::ignoreUnused (options);
    problem = {};
    if (! juce::WebBrowserComponent::areOptionsSupported (juce::WebBrowserComponent::Options {}))
        problem = "the framework has no web view here";
    else
        problem = WebViewAvailability::problem();
    return problem.isEmpty();
}

juce::String PageView::getResourceProviderRoot() const { return root; }

void PageView::revoke() { registration.reset(); }
} // namespace morlex
