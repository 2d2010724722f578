#include "surfaces/webview/PageView.h"

#include "surfaces/webview/WebViewAvailability.h"

#include <vector>

namespace morlex
{
namespace
{
constexpr juce::uint32 quietMs = 500;
// A helper that never ends its load is not waited for past this.
constexpr juce::uint32 longestWaitMs = 15000;
} // namespace

/** The views that left their windows and wait to be deleted; one per process, on the message thread. */
class PageView::Retirement final : private juce::Timer, public juce::DeletedAtShutdown
{
public:
    static Retirement& instance()
    {
        if (current == nullptr)
            current = new Retirement();
        return *current;
    }

    void add (std::unique_ptr<PageView> view)
    {
        views.push_back (std::move (view));
        if (! isTimerRunning())
            startTimer (100);
    }

    ~Retirement() override
    {
        // The framework shuts down: views still loading get a short while to end their load,
        // as their deletion would otherwise wait for a message that is never delivered.
        const auto until = juce::Time::getMillisecondCounter() + 2000;
        while (! views.empty() && juce::Time::getMillisecondCounter() < until)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
            timerCallback();
        }
        // A view still busy with its helper is left as it is rather than risk waiting for ever
        // at shutdown; its helper ends when this process closes its end of their pipe.
        for (auto& view : views)
            view.release();
        views.clear();
        current = nullptr;
    }

private:
    void timerCallback() override
    {
        const auto now = juce::Time::getMillisecondCounter();
        for (auto it = views.begin(); it != views.end();)
            it = (*it)->isQuiet (now) ? views.erase (it) : it + 1;
        if (views.empty())
            stopTimer();
    }

    static inline Retirement* current = nullptr;
    std::vector<std::unique_ptr<PageView>> views;
};

PageView::PageView (PageOptions options) : juce::WebBrowserComponent (juce::WebBrowserComponent::Options {})
{
    createdMs = lastActivityMs = juce::Time::getMillisecondCounter();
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

void PageView::retire (std::unique_ptr<PageView> view)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (view == nullptr)
        return;
    view->revoke();
    view->setVisible (false);
    if (auto* parent = view->getParentComponent())
        parent->removeChildComponent (view.get());
    Retirement::instance().add (std::move (view));
}

void PageView::pageFinishedLoading (const juce::String&)
{
    loadEnded = true;
    noteBrowserActivity();
}

bool PageView::pageLoadHadNetworkError (const juce::String&)
{
    // No error page: it would be one more navigation, and the view accepts only the page's own address.
    loadEnded = true;
    noteBrowserActivity();
    return false;
}

void PageView::windowCloseRequest() { noteBrowserActivity(); }

void PageView::newWindowAttemptingToLoad (const juce::String&) { noteBrowserActivity(); }

void PageView::noteBrowserActivity() noexcept { lastActivityMs = juce::Time::getMillisecondCounter(); }

bool PageView::isQuiet (juce::uint32 nowMs) const noexcept
{
    if (nowMs - createdMs >= longestWaitMs)
        return true;
    return loadEnded && nowMs - lastActivityMs >= quietMs;
}
} // namespace morlex
