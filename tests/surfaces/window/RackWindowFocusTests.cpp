#include "DisplayWithWindowManager.h"
#include "EditorScene.h"
#include "support/HostDisplay.h"
#include "support/HostedPlugins.h"
#include "support/ScratchSpace.h"
#include "surfaces/webview/EmbedFocus.h"

#include <gtest/gtest.h>

// Last: Xlib's macros would break the headers above.
#include "XWindowTree.h"

namespace morlex
{
namespace
{
/** Set in the process that runs the test on its own display. */
constexpr const char* ownDisplayVariable = "HALVARDIN_FOCUS_TEST_DISPLAY";

/** A plain top-level window of the X server's own, as a host makes one. */
Window plainWindow (Display* display)
{
    const auto window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 600, 500, 0, 0, 0);
    XMapWindow (display, window);
    XSync (display, False);
    return window;
}

Window focusNow (Display* display) { return test::focusedWindow (display); }

/** True when the focus is on a window inside the ancestor (not on the ancestor itself). */
bool focusInside (Display* display, Window ancestor)
{
    auto window = focusNow (display);
    if (window == ancestor)
        return false;
    for (int depth = 0; depth < 64 && window > PointerRoot; ++depth, window = test::parentWindow (display, window))
        if (window == ancestor)
            return true;
    return false;
}
/** True when the messages hold the expected ones in that order (the framework's own embedding
    sends some of them too). */
bool inOrder (const juce::String& messages, const juce::String& expected)
{
    auto sent = juce::StringArray::fromTokens (messages, " ", "");
    int from = 0;
    for (const auto& message : juce::StringArray::fromTokens (expected, " ", ""))
    {
        from = sent.indexOf (message, false, from);
        if (from < 0)
            return false;
        ++from;
    }
    return true;
}
} // namespace

TEST (RackWindowFocus, TheHelperHearsItsTopLevelGoAndComeBackAndACaretInThePageGetsTheKeysBack)
{
    // The test moves the X focus, which any other test's window on the same display can take:
    // it runs again in a process of its own, on a display of its own.
    if (std::getenv (ownDisplayVariable) == nullptr)
    {
        if (! test::DisplayWithWindowManager::canRun())
            GTEST_SKIP() << "needs Xvfb";
        const test::DisplayWithWindowManager screen (test::DisplayWithWindowManager::Manager::none);
        ASSERT_TRUE (screen.display().isNotEmpty()) << "the display did not start";
        ChildProcessRunner run;
        ASSERT_TRUE (run.start ({ "/usr/bin/env", "DISPLAY=" + screen.display(), juce::String (ownDisplayVariable) + "=1",
                                  juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                  "--gtest_filter=RackWindowFocus.TheHelperHearsItsTopLevelGoAndComeBackAndACaretInThePageGetsTheKeysBack" },
                                ChildProcessRunner::Output::capture)
                        .wasOk());
        const auto exit = run.waitForExit (240000);
        if (! exit.has_value())
            run.kill();
        EXPECT_TRUE (exit.has_value() && exit->how == ChildProcessRunner::Exit::How::exited && exit->code == 0)
            << run.capturedOutput();
        return;
    }

    const test::HostDisplay hostDisplay;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";
    Display* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);
    const test::TemporaryFolder folder;
    const auto xembedLog = folder.get().getChildFile ("xembed.log");
    const test::ScopedEnvironment program ("MORLEX_WEBVIEW_PATH", juce::String (HALVARDIN_FAKE_WEBVIEW));
    const test::ScopedEnvironment mode ("HALVARDIN_FAKE_WEBVIEW", juce::String ("window"));
    const test::ScopedEnvironment log ("HALVARDIN_FAKE_WEBVIEW_XEMBED_LOG", xembedLog.getFullPathName());
    int seen = 0;
    // The XEmbed messages the helper was sent since the last look.
    const auto sentSince = [&]
    {
        test::pumpMessages (300);
        juce::StringArray lines;
        lines.addLines (xembedLog.loadFileAsString());
        lines.removeEmptyStrings();
        juce::StringArray fresh;
        for (int i = seen; i < lines.size(); ++i)
            fresh.add (lines[i].fromFirstOccurrenceOf ("xembed ", false, false));
        seen = lines.size();
        return fresh.joinIntoString (" ");
    };

    // No window manager: the test moves the focus itself, as one would.
    const auto host = plainWindow (display);
    const auto other = plainWindow (display);
    test::EditorScene scene;
    scene.editor->setTopLeftPosition (0, 0);
    scene.editor->addToDesktop (0, reinterpret_cast<void*> ((juce::pointer_sized_int) host));
    scene.editor->setVisible (true);
    auto* page = scene.editor->page();
    ASSERT_NE (page, nullptr);
    ASSERT_TRUE (test::pumpUntil ([&] { return page->showsHelperWindow(); }, 10000));
    const auto editorWindow = (Window) (juce::pointer_sized_int) scene.editor->getPeer()->getNativeHandle();
    XSetInputFocus (display, host, RevertToParent, CurrentTime);
    XSync (display, False);
    sentSince();

    // The page's text field takes the caret: the helper's window gets the keys.
    scene.call ("typing", { true });
    ASSERT_TRUE (test::pumpUntil ([&] { return focusInside (display, editorWindow); }, 2000));
    const auto focused = sentSince();
    EXPECT_TRUE (inOrder (focused, "4")) << focused;

    struct Step
    {
        const char* what;
        Window focus;
        const char* sent;    // XEmbed messages the helper is sent, in order
        bool keysInPage;
    };
    const Step steps[] = {
        { "another window is activated", other, "5 2", false },  // focus out, window deactivated
        { "the host's window is activated again", host, "1 4", true }, // window activated, focus in
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        XSetInputFocus (display, step.focus, RevertToParent, CurrentTime);
        XSync (display, False);
        if (step.focus == other)
            scene.call ("typing", { false }); // as the page says once its window has no focus
        const auto sent = sentSince();
        EXPECT_TRUE (inOrder (sent, step.sent)) << sent;
        EXPECT_EQ (focusInside (display, editorWindow), step.keysInPage);
    }

    // Without a caret in the page when the window went, the keys stay with the host.
    scene.call ("typing", { false });
    test::pumpMessages (EmbedFocus::caretGraceMs + 100);
    XSetInputFocus (display, host, RevertToParent, CurrentTime);
    XSync (display, False);
    sentSince();
    XSetInputFocus (display, other, RevertToParent, CurrentTime);
    XSync (display, False);
    const auto away = sentSince();
    EXPECT_TRUE (inOrder (away, "5 2")) << away;
    XSetInputFocus (display, host, RevertToParent, CurrentTime);
    XSync (display, False);
    EXPECT_EQ (sentSince(), "1");
    EXPECT_EQ (focusNow (display), host);

    scene.editor.reset();
    XDestroyWindow (display, other);
    XDestroyWindow (display, host);
    XCloseDisplay (display);
}
} // namespace morlex
