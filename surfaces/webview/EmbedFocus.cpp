#include "surfaces/webview/EmbedFocus.h"

namespace morlex
{
namespace
{
// How often a focus given back is taken back while the activation settles.
constexpr int maxTakesBack = 3;
} // namespace

EmbedFocus::EmbedFocus (NativeWindow embedded) : focus (embedded), handle (focus.handle())
{
    JUCE_ASSERT_MESSAGE_THREAD
    was = focus.update();
    // The framework told the helper its window is active when it embedded it; say how it is.
    focus.tell (was.inTopLevel ? TopLevelFocus::Tell::windowActivate : TopLevelFocus::Tell::windowDeactivate);
    acted();
    if (handle >= 0)
        juce::LinuxEventLoop::registerFdCallback (handle, [this, stillHere = std::weak_ptr<bool> (alive)] (int)
        {
            if (stillHere.lock() != nullptr)
                focusMoved();
        });
}

EmbedFocus::~EmbedFocus()
{
    cancelPendingUpdate();
    if (handle >= 0)
        juce::LinuxEventLoop::unregisterFdCallback (handle);
}

void EmbedFocus::caretMoved (bool inTextField)
{
    if (caret && ! inTextField)
        caretWentAt = juce::jmax<juce::uint32> (1, juce::Time::getMillisecondCounter());
    caret = inTextField;
    if (caret && was.inTopLevel && ! was.inEmbedded)
    {
        focus.focusEmbedded();
        acted();
    }
}

void EmbedFocus::acted()
{
    // The server's answers to what was just sent may bring the events of the focus with them,
    // and the descriptor then no longer says they are there: they are read once more, soon.
    triggerAsyncUpdate();
}

void EmbedFocus::focusMoved()
{
    using Tell = TopLevelFocus::Tell;
    const auto now = focus.update();
    if (was.inTopLevel && ! now.inTopLevel)
    {
        // The page's text field loses the caret with the window.
        giveBack = caret
                   || (caretWentAt != 0 && juce::Time::getMillisecondCounter() - caretWentAt < (juce::uint32) caretGraceMs);
        focus.tell (Tell::focusOut);
        focus.tell (Tell::windowDeactivate);
        acted();
    }
    else if (! was.inTopLevel && now.inTopLevel)
    {
        focus.tell (Tell::windowActivate);
        if (giveBack && ! now.inEmbedded)
        {
            focus.focusEmbedded();
            givenBackAt = juce::jmax<juce::uint32> (1, juce::Time::getMillisecondCounter());
            takesBack = 0;
        }
        else if (now.inEmbedded)
        {
            focus.tell (Tell::focusIn);
        }
        giveBack = false;
        acted();
    }
    else if (now.inTopLevel && ! now.inEmbedded && givenBackAt != 0
             && juce::Time::getMillisecondCounter() - givenBackAt < (juce::uint32) settleMs && takesBack < maxTakesBack)
    {
        // The host moved the keys within its window right after it was activated: they go
        // back to the page, a few times at most; any later move is the user's, and stands.
        ++takesBack;
        focus.focusEmbedded();
        acted();
    }
    else if (now.inTopLevel && was.inEmbedded != now.inEmbedded)
    {
        focus.tell (now.inEmbedded ? Tell::focusIn : Tell::focusOut);
        acted();
    }
    if (givenBackAt != 0 && juce::Time::getMillisecondCounter() - givenBackAt >= (juce::uint32) settleMs)
    {
        givenBackAt = 0;
        takesBack = 0;
    }
    was = now;
}
} // namespace morlex
