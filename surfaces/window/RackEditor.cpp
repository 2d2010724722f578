/*
 * Fills the rack's window with a web page, or with a message and a Try again button when the page
 * cannot run. The page calls native functions registered in webOptions; most go straight to the
 * host's UiBridge, others to methods here that work the comparison, clipboard and preferences
 * through EditorHost. While a comparison has taken undo steps back, compareHold remembers them,
 * and they are redone when the rack asks or the window closes. Exactly one of singlePage and
 * fallback is normally set, and an empty singlePage is what allows a retry. The page's own files
 * are served from data built into the program.
 */
#include "surfaces/window/RackEditor.h"

#include "agent/ToolResult.h"
#include "surfaces/window/UiBridge.h"

#include <HalvardinPageFiles.h>

#include <cmath>

namespace morlex
{
namespace
{
const juce::Colour background { 0xff17181c };

// The var shares ownership of the object by reference count, so the bare new is not leaked, and
// callers may add more properties through getDynamicObject.
juce::var okAnswer()
{
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("ok", true);
    return juce::var (answer);
}

// Lets the page leave out trailing arguments. The default stands in only for a missing one: a void
// value that was passed comes through as it is.
juce::var argumentOr (const RackEditor::Arguments& args, int index, const juce::var& otherwise)
{
    return index < args.size() ? args.getReference (index) : otherwise;
}

// Copies the bytes, so the returned resource owns its data independently of the source array.
std::optional<PageResource> copyOf (const void* data, int size, const juce::String& mimeType)
{
    const auto* bytes = static_cast<const std::byte*> (data);
    return PageResource { std::vector<std::byte> (bytes, bytes + size), mimeType };
}
} // namespace

//==============================================================================
RackEditor::RackEditor (juce::AudioProcessor& processor, EditorHost& rackHost)
    : juce::AudioProcessorEditor (processor), host (rackHost)
{
    // Comes before setSize, so the page or the fallback already exists when the first resized lays
    // it out.
    openPage();

    setResizable (true, true);
    setResizeLimits (520, 420, 1400, 1200);

    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    // Without a display there is no user area, and initialBounds falls back on fixed figures.
    const auto bounds = initialBounds (display != nullptr ? std::optional (display->userArea) : std::nullopt);
    setSize (bounds.getWidth(), bounds.getHeight());
    // Last, because from here the rack may call holdsSteps and putStepsBack on this window.
    host.setComparison (this);
}

RackEditor::~RackEditor()
{
    // First of all: the page's address stops answering, so nothing of the page reaches a
    // window that is going.
    if (singlePage != nullptr)
        singlePage->revoke();

    // Done while this window still exists, so the plug-in windows lose it as owner before it is
    // destroyed and can stay open.
    host.detachHostedEditors();
    // A comparison the page left on ends with the window.
    host.setRackBypassed (false);
    // Back to 0 dB, so no comparison gain stays on a rack that nobody is comparing any more.
    setCompareTrim (0.0f, false);
    // Needs the host and its bridge, and must come before the comparison is unregistered: until
    // then the rack can still ask for the steps. After the next call it no longer holds a pointer
    // to this window.
    putComparedStepsBack();
    host.setComparison (nullptr);

    // The children go here, before the base class destructor takes the component apart.
    fallback.reset();
    singlePage.reset();
}

void RackEditor::openPage()
{
    // Runs from the constructor and again from Try again, so it first clears whatever the last
    // failure put up.
    JUCE_ASSERT_MESSAGE_THREAD
    if (fallback != nullptr)
    {
        removeChildComponent (fallback.get());
        fallback.reset();
    }
    if (tryAgain != nullptr)
    {
        removeChildComponent (tryAgain.get());
        tryAgain.reset();
    }
    // The page comes when the helper has shown it; opening never waits for it.
    auto view = std::make_unique<PageView> (webOptions());
    // The callback can come long after this call, when the web view ends for good; the safe
    // pointer makes it do nothing once the window has gone.
    const auto opened = view->open ([safe = juce::Component::SafePointer<RackEditor> (this)] (PageView::Cause cause, const juce::String& problem)
                                    {
                                        if (safe != nullptr)
                                            safe->showFallback (cause, problem);
                                    });
    if (opened.wasOk())
    {
        // Stored only after a successful start, so a null singlePage keeps meaning that no page is
        // running.
        singlePage = std::move (view);
        addAndMakeVisible (*singlePage);
        // On a retry the window already has its size and JUCE would not lay out the new child by
        // itself.
        resized();
    }
    else
    {
        // A start that fails at once is shown as a missing WebKitGTK; a view that ends later
        // reports its own cause through the callback.
        showFallback (PageView::Cause::notInstalled, opened.getErrorMessage());
    }
}

void RackEditor::showFallback (PageView::Cause cause, const juce::String& problem)
{
    JUCE_ASSERT_MESSAGE_THREAD
    juce::Logger::writeToLog (cause == PageView::Cause::notInstalled
                                  ? "[Halvardin] no usable WebKitGTK: the window shows how to get one (" + problem + ")"
                                  : "[Halvardin] the window's web view kept ending: the window offers to try again (" + problem + ")");
    // Removed before the label goes up, which also opens the way for Try again, since that acts
    // only while singlePage is null.
    if (singlePage != nullptr)
    {
        removeChildComponent (singlePage.get());
        singlePage.reset();
    }
    fallback = std::make_unique<juce::Label>();
    fallback->setText (fallbackText (cause), juce::dontSendNotification);
    fallback->setJustificationType (juce::Justification::centred);
    fallback->setColour (juce::Label::textColourId, juce::Colours::white);
    fallback->setFont (juce::Font (16.0f));
    addAndMakeVisible (*fallback);
    tryAgain = std::make_unique<juce::TextButton> ("Try again");
    // Later: the click that calls this must not delete its own button on the way.
    tryAgain->onClick = [safe = juce::Component::SafePointer<RackEditor> (this)]
    {
        juce::MessageManager::callAsync ([safe]
        {
            // Two quick clicks queue two calls. If the first one starts a page, the second finds
            // singlePage set and does nothing.
            if (safe != nullptr && safe->singlePage == nullptr)
                safe->openPage();
        });
    };
    addAndMakeVisible (*tryAgain);
    resized();
}

// Redoes, in order, the steps a comparison took back. The list is asked for once, with the
// revision as it stands before the first redo moves it.
void RackEditor::putComparedStepsBack()
{
    for (const auto& step : compareHold.stepsToPutBack (host.rackRevision()))
    {
        auto* args = new juce::DynamicObject();
        // A known step is sent along as expect_step to tie the redo to that step; a void one is
        // redone without the condition.
        if (! step.isVoid())
            args->setProperty ("expect_step", step);
        const auto result = host.uiBridge().callFromWindow ("redo", juce::var (args));
        if (! result.isObject() || ! (bool) result["ok"])
        {
            juce::Logger::writeToLog ("[Halvardin] the rack could not be put back from a comparison: "
                                      + result["error"].toString());
            // Later steps build on this one, so after a failure the rest are not tried.
            break;
        }
    }
    // Also reached after a failure: the hold is dropped either way, so the same steps are not
    // tried again at the next save or on closing.
    compareHold.letGo();
}

// The current revision goes in so that compareHold can tell whether the rack has moved since the
// steps were taken back.
bool RackEditor::holdsSteps() { return compareHold.holdsSteps (host.rackRevision()); }

void RackEditor::putStepsBack() { putComparedStepsBack(); }

void RackEditor::paint (juce::Graphics& g) { g.fillAll (background); }

// Also called by hand after the children change, so each child may be missing. In a window 1100 by
// 760 the button lands at x 480, y 454: centred at y 364, then moved down by 90.
void RackEditor::resized()
{
    if (singlePage != nullptr)
        singlePage->setBounds (getLocalBounds());
    if (fallback != nullptr)
    {
        auto area = getLocalBounds().reduced (40);
        fallback->setBounds (area.withSize (juce::jmax (0, area.getWidth()), juce::jmax (0, area.getHeight())));
    }
    // Below the centred text, which takes a few lines.
    if (tryAgain != nullptr)
        tryAgain->setBounds (getLocalBounds().withSizeKeepingCentre (140, 32).translated (0, 90));
}

juce::String RackEditor::fallbackText (PageView::Cause cause)
{
    if (cause == PageView::Cause::ended)
        return juce::String ("This window's web view stopped, and starting it again did not help.") + "\n\n"
               + "Press Try again, or close this window and open it again. Your rack keeps working meanwhile.";
    return juce::String ("Halvardin needs WebKitGTK to show this window.") + "\n\n"
           + "Install it with your system's package manager (on Debian and Ubuntu the package "
             "libwebkit2gtk-4.0-37), then press Try again. Your rack keeps working meanwhile.";
}

// Leaves a margin of 80 by 140 around the window, then clamps. A user area of 1366 by 728 gives
// 1100 by 588; one of 500 by 500 gives the minimum, 520 by 420, which matches the constructor's
// resize limits. With no display, 1180 by 900 works out at the largest opening size, 1100 by 760.
// Only the size is used, not the position.
juce::Rectangle<int> RackEditor::initialBounds (std::optional<juce::Rectangle<int>> userArea)
{
    const auto width = userArea.has_value() ? userArea->getWidth() : 1180;
    const auto height = userArea.has_value() ? userArea->getHeight() : 900;
    return { juce::jlimit (520, 1100, width - 80), juce::jlimit (420, 760, height - 140) };
}

//==============================================================================
PageOptions RackEditor::webOptions()
{
    // Bound by reference into the functions below, so the bridge has to outlive the page and any
    // call still on its way. Functions that need only the rack use fromPage, those that need this
    // window use fromEditor, and tool calls use fromPageLater because their answer comes
    // afterwards.
    auto& bridge = host.uiBridge();
    return PageOptions {}
        .withNativeIntegrationEnabled()
        .withNativeFunction ("state", fromPage ([&bridge] (const Arguments& args)
                                                { return bridge.state (argumentOr (args, 0, {})); }))
        .withNativeFunction ("call", fromPageLater ([] (RackEditor& editor, const Arguments& args, auto completion, auto stillWanted)
                                                    { editor.callFromPage (args, std::move (completion), std::move (stillWanted)); }))
        .withNativeFunction ("setName", fromPage ([&bridge] (const Arguments& args)
                                                  { return bridge.setName (argumentOr (args, 0, "").toString()); }))
        .withNativeFunction ("openEditor", fromPage ([&bridge] (const Arguments& args)
                                                     { return bridge.openEditor (slotArgument (args)); }))
        .withNativeFunction ("closeEditor", fromPage ([&bridge] (const Arguments& args)
                                                      { return bridge.closeEditor (slotArgument (args)); }))
        .withNativeFunction ("chatSend", fromPage ([&bridge] (const Arguments& args)
                                                   { return bridge.chatSend (argumentOr (args, 0, "").toString()); }))
        .withNativeFunction ("copyDiagnostics", fromEditor ([] (RackEditor& editor, const Arguments&) { return editor.copyDiagnostics(); }))
        .withNativeFunction ("compareTrim", fromEditor ([] (RackEditor& editor, const Arguments& args) { return editor.compareTrim (args); }))
        .withNativeFunction ("compareDuck", fromEditor ([] (RackEditor& editor, const Arguments& args) { return editor.compareDuck (args); }))
        .withNativeFunction ("matchLoudness", fromEditor ([] (RackEditor& editor, const Arguments& args) { return editor.matchLoudness (args); }))
        .withNativeFunction ("typing", [safe = juce::Component::SafePointer<RackEditor> (this)] (const Arguments& args,
                                                                                                PageOptions::NativeFunctionCompletion completion)
                             {
                                 // The completion is called on both paths, so the page gets an
                                 // answer even when the window has gone.
                                 if (safe != nullptr)
                                     safe->typing (args, completion);
                                 else
                                     completion (juce::var());
                             })
        .withNativeFunction ("chatStop", fromPage ([&bridge] (const Arguments&) { return bridge.chatStop(); }))
        .withNativeFunction ("chatNew", fromPage ([&bridge] (const Arguments&) { return bridge.chatNew(); }))
        .withNativeFunction ("chatOpen", fromPage ([&bridge] (const Arguments& args)
                                                   { return bridge.chatOpen (argumentOr (args, 0, "").toString()); }))
        .withNativeFunction ("chatDiagnostics", fromPage ([&bridge] (const Arguments&) { return bridge.chatDiagnostics(); }))
        .withNativeFunction ("draft", fromPage ([&rack = host] (const Arguments& args) { return draft (rack, args); }))
        .withResourceProvider ([] (const juce::String& path) { return serveResource (path); });
}

// Wraps a body that works on the rack alone. It runs even if the window has gone, so a rename sent
// just before closing still takes effect; only the answer is dropped.
PageOptions::NativeFunction RackEditor::fromPage (Body body)
{
    return [safe = juce::Component::SafePointer<RackEditor> (this), body = std::move (body)] (
               const Arguments& args, PageOptions::NativeFunctionCompletion completion)
    {
        const auto page = std::move (completion);
        // The body needs only the rack, which outlives the window; the answer needs the window.
        const auto result = body (args);
        // Checked after the body, because the body itself may lead to the window being closed.
        if (safe != nullptr)
            page (result);
    };
}

// Wraps a body that uses the window, so the window is checked twice: before the body, which would
// otherwise use a dead object, and after it, since the body may have ended the window.
PageOptions::NativeFunction RackEditor::fromEditor (EditorBody body)
{
    return [safe = juce::Component::SafePointer<RackEditor> (this), body = std::move (body)] (
               const Arguments& args, PageOptions::NativeFunctionCompletion completion)
    {
        // A call that comes after the window has gone touches nothing of it, and nobody is answered.
        if (safe == nullptr)
            return;
        const auto page = std::move (completion);
        const auto result = body (*safe, args);
        if (safe != nullptr)
            page (result);
    };
}

// Wraps a body that answers later. The body receives a completion that falls silent once the
// window has gone, and a test it can pass on to find out whether the answer is still wanted.
PageOptions::NativeFunction RackEditor::fromPageLater (LaterBody body)
{
    return [safe = juce::Component::SafePointer<RackEditor> (this), body = std::move (body)] (
               const Arguments& args, PageOptions::NativeFunctionCompletion completion)
    {
        if (safe == nullptr)
            return;
        std::function<bool()> stillWanted = [safe] { return safe != nullptr; };
        // Takes its own copy of stillWanted, which has to happen before the original is moved into
        // the body below.
        PageOptions::NativeFunctionCompletion wrapped = [stillWanted, page = std::move (completion)] (juce::var result)
        {
            if (stillWanted())
                page (result);
        };
        body (*safe, args, std::move (wrapped), std::move (stillWanted));
    };
}

// Runs one tool for the page and keeps compareHold informed on both sides of the call, since an
// undo or redo made from the page is what changes the steps held.
void RackEditor::callFromPage (const Arguments& args, PageOptions::NativeFunctionCompletion completion,
                               std::function<bool()> stillWanted)
{
    const auto tool = argumentOr (args, 0, "").toString();
    const auto toolArgs = args.size() >= 2 ? args.getReference (1) : juce::var();
    // Noted before the call starts, because the rack can ask holdsSteps while the tool is still
    // running.
    compareHold.noteStarting (tool);
    host.uiBridge().callFromWindowAsync (
        tool, toolArgs,
        [safe = juce::Component::SafePointer<RackEditor> (this), tool, toolArgs, page = std::move (completion)] (
            const juce::var& result)
        {
            // Recorded before the page hears the result, so a call the page makes in reply meets
            // an up-to-date hold.
            if (safe != nullptr)
                safe->compareHold.noteCall (tool, toolArgs, result);
            page (result);
        },
        std::move (stillWanted));
}

//==============================================================================
int RackEditor::slotArgument (const Arguments& args)
{
    // No argument means no slot, and -1 is outside every chain.
    if (args.isEmpty())
        return -1;
    const auto value = (double) args.getReference (0);
    if (! std::isfinite (value))
        return 0;
    // Clamped before the cast, because converting a double outside the range of int is undefined.
    // 2.6 becomes slot 3, and 1e12 becomes the largest int.
    return (int) std::round (juce::jlimit ((double) std::numeric_limits<int>::min(),
                                           (double) std::numeric_limits<int>::max(), value));
}

// Counts line ends, plus one for a last line that has none. "a\r\nb" gives 2: the pair counts once
// and b is left open. "a\n" gives 1, and "\n\n" gives 2. Working on raw UTF-8 is fine here,
// because the bytes of CR and LF do not occur inside longer characters.
int RackEditor::countLines (const juce::String& text)
{
    if (text.isEmpty())
        return 0;
    int lines = 0;
    const auto* p = text.toRawUTF8();
    bool open = false;
    for (; *p != 0; ++p)
    {
        if (*p == '\r' || *p == '\n')
        {
            ++lines;
            open = false;
            // Steps over the LF of a CRLF pair, so the pair counts as one line end; the loop's own
            // increment then moves past it.
            if (*p == '\r' && p[1] == '\n')
                ++p;
        }
        else
        {
            open = true;
        }
    }
    return lines + (open ? 1 : 0);
}

juce::var RackEditor::copyDiagnostics()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto text = host.diagnosticsReport();
    // Without a display there is no clipboard, and the framework would hand the X calls a null display.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        return ToolResult::error ("the diagnostics could not be put on the clipboard");
    // Replaces whatever the user had on the clipboard, and only an exact match on reading back
    // counts as success.
    juce::SystemClipboard::copyTextToClipboard (text);
    // The framework does not say whether the clipboard took the text; reading it back does.
    if (juce::SystemClipboard::getTextFromClipboard() != text)
        return ToolResult::error ("the diagnostics could not be put on the clipboard");
    auto answer = okAnswer();
    // The page gets the number of lines copied rather than the text itself.
    answer.getDynamicObject()->setProperty ("lines", countLines (text));
    return answer;
}

// The single way to the host's trim from here, so the host gets a finite value from -12 to 12 dB.
// NaN and infinity become 0, as clamping alone would not deal with NaN. A request for 20 is
// applied and returned as 12.
float RackEditor::setCompareTrim (float dB, bool keepWhileRackOff)
{
    const auto applied = std::isfinite (dB) ? juce::jlimit (-12.0f, 12.0f, dB) : 0.0f;
    host.setCompareTrim (applied, keepWhileRackOff);
    return applied;
}

// Takes the trim, the keep rule and optionally the bypass, so the page can switch sides and level
// in one call.
juce::var RackEditor::compareTrim (const Arguments& args)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto dB = (float) (double) argumentOr (args, 0, 0.0);
    const auto keep = (bool) argumentOr (args, 1, false);
    const auto applied = setCompareTrim (dB, keep);
    auto answer = ToolResult::ok ((double) applied);
    // Only a real boolean switches the bypass; a missing or other value leaves it alone. The trim
    // is already stored by then, so the side being switched to does not start with the old one.
    if (args.size() >= 3 && args.getReference (2).isBool())
        host.setRackBypassed ((bool) args.getReference (2));
    // Read back from the host, so the page learns the actual state even when it did not ask for a
    // change.
    answer.getDynamicObject()->setProperty ("rack_bypassed", host.isRackBypassed());
    return answer;
}

juce::var RackEditor::compareDuck (const Arguments& args)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto down = (bool) argumentOr (args, 0, false);
    // The time stamp lets the rack lift a dip by itself if the page never sends the call that ends
    // it.
    host.setCompareDuck (down, juce::Time::getMillisecondCounter());
    // compareHold is told as well, so its picture of the comparison includes whether the output is
    // dipped.
    compareHold.setDipped (down);
    return okAnswer();
}

// Reads and writes through one function: a boolean argument sets the preference, and the answer
// carries the value now in force either way.
juce::var RackEditor::matchLoudness (const Arguments& args)
{
    if (! args.isEmpty() && args.getReference (0).isBool())
        matchLoudnessPreference().store ((bool) args.getReference (0));
    return ToolResult::ok (matchLoudnessPreference().load());
}

// The page reports whether one of its text fields has the focus, and the page view is told. While
// the fallback is showing there is no view to tell, but the call is still answered.
void RackEditor::typing (const Arguments& args, const PageOptions::NativeFunctionCompletion& completion)
{
    if (singlePage != nullptr)
        singlePage->setTextFieldFocused ((bool) argumentOr (args, 0, false));
    completion (juce::var());
}

// Static and handed the rack, because it runs through fromPage and so must not depend on the
// window. An empty string is text too, and replaces what was kept.
juce::var RackEditor::draft (EditorHost& rack, const Arguments& args)
{
    // Only text is kept; without one the page asks for what is kept.
    if (! args.isEmpty() && args.getReference (0).isString())
        rack.keepDraft (args.getReference (0).toString());
    return ToolResult::ok (rack.keptDraft());
}

std::atomic<bool>& RackEditor::matchLoudnessPreference() noexcept
{
    // One value for the whole process, shared by every rack window in it. It starts as true each
    // time the process starts and is not stored here.
    static std::atomic<bool> preference { true };
    return preference;
}

//==============================================================================
std::optional<PageResource> RackEditor::serveResource (const juce::String& path)
{
    // Only names of the page's own files: the path is compared, never opened.
    if (! path.startsWithChar ('/'))
        return std::nullopt;
    // "/" becomes index.html and "/app.js" becomes app.js. The name must then match a built-in
    // file exactly, including case.
    const auto name = path == "/" ? juce::String ("index.html") : path.substring (1);
    for (const auto& file : pageFiles)
        if (name == file.name)
            return copyOf (*file.data, file.size, mimeTypeFor (name));
    // An empty result means the page has no such file.
    return std::nullopt;
}

// Goes by the ending alone and ignores case, so LOGO.PNG gives image/png. The order of the table
// does not matter: a name ending in .woff2 does not also end in .woff, nor .html in .htm.
juce::String RackEditor::mimeTypeFor (const juce::String& fileName)
{
    static const std::pair<const char*, const char*> table[] = {
        { ".html", "text/html;charset=utf-8" },       { ".htm", "text/html;charset=utf-8" },
        { ".css", "text/css;charset=utf-8" },         { ".js", "text/javascript;charset=utf-8" },
        { ".json", "application/json;charset=utf-8" }, { ".svg", "image/svg+xml;charset=utf-8" },
        { ".txt", "text/plain;charset=utf-8" },       { ".png", "image/png" },
        { ".jpg", "image/jpeg" },                     { ".jpeg", "image/jpeg" },
        { ".gif", "image/gif" },                      { ".webp", "image/webp" },
        { ".ico", "image/x-icon" },                   { ".woff2", "font/woff2" },
        { ".woff", "font/woff" },                     { ".ttf", "font/ttf" },
        { ".otf", "font/otf" },
    };
    for (const auto& [suffix, type] : table)
        if (fileName.endsWithIgnoreCase (suffix))
            return type;
    // The generic binary type, for a file whose ending is not in the table.
    return "application/octet-stream";
}
} // namespace morlex
