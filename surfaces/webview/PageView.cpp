#include "surfaces/webview/PageView.h"

#include "platform/ProcessIdentity.h"
#include "platform/X11Errors.h"
#include "surfaces/webview/EmbedFocus.h"
#include "surfaces/webview/WebViewHelperExecutable.h"

#include <vector>

namespace morlex
{
namespace
{
/**
    The framework's XEmbedComponent posts calls to itself by its raw address when its client
    window moves, so one that leaves a view is deleted only after the messages posted before
    it have run, or at the framework's shutdown, ahead of the X display it needs. Message thread.
*/
class EmbedGraveyard final : public juce::DeletedAtShutdown
{
public:
    static void bury (std::unique_ptr<juce::XEmbedComponent> embed)
    {
        if (embed == nullptr)
            return;
        if (current == nullptr)
            current = new EmbedGraveyard();
        current->embeds.push_back (std::move (embed));
        // Messages run in order: the one posted for each burial deletes the oldest.
        juce::MessageManager::callAsync ([]
        {
            if (current != nullptr && ! current->embeds.empty())
                current->embeds.erase (current->embeds.begin());
        });
    }

    ~EmbedGraveyard() override
    {
        embeds.clear();
        current = nullptr;
    }

private:
    static inline EmbedGraveyard* current = nullptr;
    std::vector<std::unique_ptr<juce::XEmbedComponent>> embeds;
};

bool hasDisplay() { return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr; }
} // namespace

/** Gives up on a helper that never shows its window: the window then says what to do. */
class PageView::AnswerLimit final : private juce::Timer
{
public:
    explicit AnswerLimit (PageView& viewToWatch) : view (viewToWatch) { startTimer (answerLimitMs); }

private:
    void timerCallback() override
    {
        stopTimer();
        view.giveUp (Cause::ended, "the web view helper showed no window within " + juce::String (answerLimitMs / 1000) + " s");
    }

    PageView& view;
};

PageView::PageView (PageOptions options) : pageOptions (std::move (options)) {}

PageView::~PageView()
{
    revoke();
    endHelper();
}

juce::Result PageView::open (CannotShow cannotShow)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! hasDisplay())
        return juce::Result::fail ("there is no X display");

    juce::String error;
    registration = PageServer::registerPage (pageOptions, error);
    if (registration == nullptr)
        return juce::Result::fail ("the page cannot be served: " + error);
    root = registration->rootUrl();

    if (const auto started = startHelper(); started.failed())
    {
        revoke();
        return started;
    }
    onCannotShow = std::move (cannotShow);
    return juce::Result::ok();
}

juce::Result PageView::startHelper()
{
    // The events come on the helpers' thread; only the message thread touches the view. Those
    // of an earlier helper that are still on their way are no news to this one.
    const auto start = ++generation;
    HelperProcesses::Listener listener = [safe = juce::Component::SafePointer<PageView> (this), start] (const HelperProcesses::Event& event)
    {
        juce::MessageManager::callAsync ([safe, start, event]
        {
            if (safe != nullptr && safe->generation == start)
                safe->heard (event);
        });
    };
    std::string failure;
    const auto program = webViewHelperExecutable().getFullPathName().toStdString();
    lastWords.clear();
    shownAt = 0;
    loaded = false;
    helper = HelperProcesses::instance().start (program, { "--parent", std::to_string (currentProcessId()) }, std::move (listener), failure);
    if (helper == 0)
        return juce::Result::fail (juce::String (failure));
    // The address goes over the socket, where no other user of the computer can read its token.
    HelperProcesses::instance().send (helper, WebViewProtocol::line (WebViewProtocol::Kind::load, root.toStdString()));
    answerLimit = std::make_unique<AnswerLimit> (*this);
    return juce::Result::ok();
}

juce::String PageView::getResourceProviderRoot() const { return root; }

void PageView::revoke() { registration.reset(); }

int PageView::helperProcessId() const { return helper != 0 ? HelperProcesses::instance().processId (helper) : 0; }

void PageView::setTextFieldFocused (bool focused)
{
    textFieldFocused = focused;
    if (embedFocus != nullptr)
        embedFocus->caretMoved (focused);
}

void PageView::resized()
{
    if (embed != nullptr)
        embed->setBounds (getLocalBounds());
}

void PageView::heard (const HelperProcesses::Event& event)
{
    // What was on its way when the helper was let go is no news: it would embed a window into
    // a view that has given up, or give up twice.
    if (helper == 0)
        return;
    if (event.type == HelperProcesses::Event::Type::line)
    {
        helperSaid (WebViewProtocol::parse (event.text));
        return;
    }
    helper = 0;
    const auto why = lastWords.isNotEmpty() ? lastWords + " (" + juce::String (event.text) + ")"
                                            : juce::String (event.text);
    // The system loader's own exit code: a library the helper needs is not installed.
    if (event.text == "exit code 127")
        giveUp (Cause::notInstalled, "the web view helper ended: " + why);
    else
        helperEnded ("the web view helper ended: " + why);
}

void PageView::helperSaid (const WebViewProtocol::Message& message)
{
    using Kind = WebViewProtocol::Kind;
    switch (message.kind)
    {
        case Kind::window:
            if (const auto id = WebViewProtocol::windowId (message.text); id.has_value() && embed == nullptr)
            {
                answerLimit.reset();
                shownAt = juce::jmax<juce::uint32> (1, juce::Time::getMillisecondCounter());
                embeddedWindow = *id;
                // The helper may have died since it named its window: the server's complaints
                // about a window that is gone are no news, and must not reach the host.
                ignoringXErrorsAbout (embeddedWindow, [this, id]
                {
                    embed = std::make_unique<juce::XEmbedComponent> (*id, true, false);
                    addAndMakeVisible (*embed);
                    embed->setBounds (getLocalBounds());
                    // A round trip on the framework's connection: the answers to the requests
                    // above, errors included, arrive now, while they are ignored.
                    juce::ignoreUnused (juce::Desktop::getMousePosition());
                });
                visibility = std::make_unique<VisibilityWatch> (*this, [this] (bool shown)
                {
                    HelperProcesses::instance().send (helper, WebViewProtocol::line (shown ? Kind::show : Kind::hide));
                });
                embedFocus = std::make_unique<EmbedFocus> (embeddedWindow);
                embedFocus->caretMoved (textFieldFocused);
            }
            break;
        case Kind::unavailable:
            giveUp (Cause::notInstalled, juce::String::fromUTF8 (message.text.c_str()));
            break;
        case Kind::failed:
            // Its web process ended, or it cannot go on: it ends now, and a new one may do better.
            helperEnded ("the web view helper failed: " + juce::String::fromUTF8 (message.text.c_str()));
            break;
        case Kind::loadFailed:
            // No error page and no retry: the page server is this process, so a failed load
            // means the window is closing or the server refused it, and the log says which.
            juce::Logger::writeToLog ("[RackEditor] the page did not load: " + juce::String::fromUTF8 (message.text.c_str()));
            break;
        case Kind::other:
            lastWords = juce::String::fromUTF8 (message.text.c_str()).substring (0, 300);
            break;
        case Kind::loaded:
            loaded = true;
            break;
        case Kind::load:
        case Kind::quit:
        case Kind::hide:
        case Kind::show:
            break;
    }
}

void PageView::helperEnded (const juce::String& problem)
{
    // A helper that showed the page for a good while ended by some outside cause (a kill, the
    // system running short): it gets all its tries again.
    if (shownAt != 0 && juce::Time::getMillisecondCounter() - shownAt >= (juce::uint32) steadyAfterMs)
        restartsUsed = 0;
    if (restartsUsed >= restartTries)
    {
        giveUp (Cause::ended, problem);
        return;
    }
    answerLimit.reset();
    endHelper();
    // Growing pauses: a helper that ends at once cannot keep the computer busy.
    auto pause = firstRestartPauseMs;
    for (int i = 0; i < restartsUsed; ++i)
        pause *= 3;
    ++restartsUsed;
    juce::Logger::writeToLog ("[RackEditor] " + problem + "; a new one starts in " + juce::String (pause) + " ms (try "
                              + juce::String (restartsUsed) + " of " + juce::String (restartTries) + ")");
    juce::Timer::callAfterDelay (pause, [safe = juce::Component::SafePointer<PageView> (this), start = generation]
    {
        if (safe != nullptr && safe->generation == start)
            safe->restartHelper();
    });
}

void PageView::restartHelper()
{
    if (registration == nullptr || helper != 0 || onCannotShow == nullptr)
        return;
    if (const auto started = startHelper(); started.failed())
        giveUp (Cause::notInstalled, started.getErrorMessage());
}

void PageView::giveUp (Cause cause, const juce::String& problem)
{
    answerLimit.reset();
    endHelper();
    ++generation; // a restart that is due is no longer wanted
    if (auto callback = std::move (onCannotShow))
    {
        onCannotShow = nullptr;
        // The last act: the owner may delete this view now.
        callback (cause, problem);
    }
}

void PageView::endHelper()
{
    visibility.reset();
    embedFocus.reset();
    if (embed != nullptr)
    {
        // The window goes back to the helper before it is told to quit, while it still exists;
        // a helper that crashed took it with it, and the server's complaints are no news.
        ignoringXErrorsAbout (embeddedWindow, [this] { embed->removeClient(); });
        removeChildComponent (embed.get());
        EmbedGraveyard::bury (std::move (embed));
    }
    if (helper != 0)
    {
        auto& processes = HelperProcesses::instance();
        processes.send (helper, WebViewProtocol::line (WebViewProtocol::Kind::quit));
        processes.stop (helper, std::chrono::milliseconds (quitGraceMs));
        helper = 0;
    }
}
} // namespace morlex
