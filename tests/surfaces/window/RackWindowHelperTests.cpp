#include "EditorScene.h"
#include "support/HostDisplay.h"
#include "support/HostedPlugins.h"
#include "support/LogCapture.h"
#include "support/ProcessExists.h"
#include "support/ScratchSpace.h"
#include "surfaces/webview/HelperProcesses.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <fcntl.h>
#include <unistd.h>

namespace morlex
{
namespace
{
// Polled through pumpUntil after a window closes, because closing does not wait for the helper to
// end.
bool helpersGone() { return HelperProcesses::instance().count() == 0; }

/** The stand-in helper that shows a window of its own and logs every line it is sent. */
struct WindowHelperWithLog
{
    // The order of the members matters: logFile is built from folder, and log from logFile.
    // Destruction runs the other way, so the variables go before the folder they point into.
    const test::TemporaryFolder folder;
    const juce::File logFile = folder.get().getChildFile ("helper.log");
    const test::ScopedEnvironment program { "MORLEX_WEBVIEW_PATH", juce::String (HALVARDIN_FAKE_WEBVIEW) };
    const test::ScopedEnvironment mode { "HALVARDIN_FAKE_WEBVIEW", juce::String ("window") };
    const test::ScopedEnvironment log { "HALVARDIN_FAKE_WEBVIEW_LOG", logFile.getFullPathName() };
};

} // namespace

// Opens a fresh editor for each way a helper can fail and waits for the fallback label. The text
// on screen depends only on the cause, while the exact reason is looked for in the log.
TEST (RackWindowLifetime, AHelperThatCannotShowThePageLeavesTheFallbackAndSaysWhy)
{
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";

    using Cause = PageView::Cause;
    struct Row
    {
        const char* mode;
        const char* program; // null: the stand-in helper
        // A part of the log text, not a whole line, so one failure can be checked by several rows:
        // the two "loader" rows look for the loader's message and for the exit code.
        const char* reason;
        Cause cause;
    };
    const Row rows[] = {
        { "", "/nonexistent/morlex_webview", "(/nonexistent/morlex_webview cannot start: No such file or directory)", Cause::notInstalled },
        { "unavailable", nullptr, "(libwebkit2gtk-4.0.so.37 lacks webkit_settings_new)", Cause::notInstalled },
        { "loader", nullptr, "error while loading shared libraries: libwebkit2gtk-4.0.so.37: cannot open shared object file", Cause::notInstalled },
        { "loader", nullptr, "(exit code 127)", Cause::notInstalled },
        { "crash", nullptr, "the web view helper ended: killed by signal 6", Cause::ended },
    };
    for (const auto& row : rows)
    {
        // The reason is part of the trace because two rows share the mode "loader" and the mode
        // alone would not tell them apart.
        SCOPED_TRACE (juce::String (row.mode) + " " + row.reason);
        // A capture of its own for each row, so that a reason logged for an earlier row cannot
        // satisfy this one.
        const test::LogCapture log;
        const test::ScopedEnvironment program ("MORLEX_WEBVIEW_PATH", juce::String (row.program != nullptr ? row.program : HALVARDIN_FAKE_WEBVIEW));
        const test::ScopedEnvironment mode ("HALVARDIN_FAKE_WEBVIEW", juce::String (row.mode));
        test::EditorScene scene;
        // The limit has to cover the "crash" row too, where the helper is started several more
        // times, with growing pauses, before the label appears.
        ASSERT_TRUE (test::pumpUntil ([&] { return scene.editor->label() != nullptr; }, 15000));
        EXPECT_EQ (scene.editor->page(), nullptr);
        EXPECT_EQ (scene.editor->label()->getText(), RackEditor::fallbackText (row.cause));
        // The label keeps 40 pixels free on each side: in an editor of 1100 by 760 it would be
        // 1020 by 680, placed at 40, 40.
        EXPECT_EQ (scene.editor->label()->getBounds(), scene.editor->getLocalBounds().reduced (40));
        ASSERT_NE (scene.editor->tryAgainButton(), nullptr);
        EXPECT_TRUE (scene.editor->tryAgainButton()->isVisible());
        const auto lines = log.lines().joinIntoString ("\n");
        // A helper that cannot run here and one that keeps ending are logged under different
        // headlines, so a cause sorted wrongly fails here even if the reason text is right.
        EXPECT_TRUE (lines.contains (row.cause == Cause::notInstalled
                                         ? "[Halvardin] no usable WebKitGTK: the window shows how to get one ("
                                         : "[Halvardin] the window's web view kept ending: the window offers to try again ("))
            << lines;
        EXPECT_TRUE (lines.contains (row.reason)) << lines;
        EXPECT_TRUE (test::pumpUntil (helpersGone, 5000));
    }
}

// Counts the helper's starts in its log while it crashes each time, then lets it work and presses
// the button of the fallback.
TEST (RackWindowLifetime, AHelperThatEndsAtOnceIsStartedAgainAFewTimesBeforeTheFallbackWhichTriesAgain)
{
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";
    const test::TemporaryFolder folder;
    const auto logFile = folder.get().getChildFile ("helper.log");
    const test::ScopedEnvironment program ("MORLEX_WEBVIEW_PATH", juce::String (HALVARDIN_FAKE_WEBVIEW));
    // Optional, so that the helper's mode can be changed halfway through while the program and log
    // settings stay in place.
    std::optional<test::ScopedEnvironment> mode;
    mode.emplace ("HALVARDIN_FAKE_WEBVIEW", juce::String ("crash"));
    const test::ScopedEnvironment log ("HALVARDIN_FAKE_WEBVIEW_LOG", logFile.getFullPathName());
    // Reads the log file afresh on each call and counts the lines that are exactly "start".
    const auto starts = [&]
    {
        juce::StringArray lines;
        lines.addLines (logFile.loadFileAsString());
        return (int) std::count (lines.begin(), lines.end(), juce::String ("start"));
    };

    test::EditorScene scene;
    const auto opened = juce::Time::getMillisecondCounter();
    // Each start but the last is followed by a pause, and the fallback shows only after the last.
    int pausesMs = 0;
    // Each pause is three times the one before. With a first pause of p and three tries the sum
    // would be p + 3p + 9p = 13p.
    for (int i = 0, pause = PageView::firstRestartPauseMs; i < PageView::restartTries; ++i, pause *= 3)
        pausesMs += pause;
    ASSERT_TRUE (test::pumpUntil ([&] { return scene.editor->label() != nullptr; }, 15000));
    // The first start is not a retry, hence the one added to the number of tries.
    EXPECT_EQ (starts(), 1 + PageView::restartTries);
    // Only a lower bound: starting the helper and noticing its end take time on top of the pauses.
    EXPECT_GE ((int) (juce::Time::getMillisecondCounter() - opened), pausesMs);
    EXPECT_EQ (scene.editor->label()->getText(), RackEditor::fallbackText (PageView::Cause::ended));
    test::pumpMessages (3 * pausesMs / 2);
    EXPECT_EQ (starts(), 1 + PageView::restartTries) << "no helper starts once the fallback shows";

    // "Try again" shows the page, without reopening the window, once the helper can.
    mode.reset();
    mode.emplace ("HALVARDIN_FAKE_WEBVIEW", juce::String ("window"));
    ASSERT_NE (scene.editor->tryAgainButton(), nullptr);
    scene.editor->tryAgainButton()->triggerClick();
    // The page is asked for anew on each look, since there is none while the fallback shows and
    // the click has to bring one.
    ASSERT_TRUE (test::pumpUntil ([&] { return scene.editor->page() != nullptr && scene.editor->page()->showsHelperWindow(); }, 10000));
    EXPECT_EQ (scene.editor->label(), nullptr);
    EXPECT_EQ (scene.editor->tryAgainButton(), nullptr);
    scene.editor.reset();
    EXPECT_TRUE (test::pumpUntil (helpersGone, 5000));
}

// Follows one helper from start to end and compares its whole log, so an extra, missing or
// reordered line fails the test.
TEST (RackWindowLifetime, TheHelpersWindowIsEmbeddedAndItsHelperQuitsWhenTheWindowCloses)
{
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";
    const WindowHelperWithLog stand;
    const auto& logFile = stand.logFile;
    // A descriptor of the host's own that a helper must not get.
    const int hostsOwn = ::open ("/dev/null", O_RDONLY);

    test::EditorScene scene;
    auto* page = scene.editor->page();
    ASSERT_NE (page, nullptr);
    EXPECT_EQ (scene.editor->label(), nullptr);
    ASSERT_TRUE (test::pumpUntil ([&] { return page->showsHelperWindow(); }, 10000));
    EXPECT_EQ (page->getBounds(), scene.editor->getLocalBounds());
    // The process id and the address are copied now, because the page is gone once the editor is
    // reset and both are still needed for the checks after it.
    const auto helper = page->helperProcessId();
    EXPECT_TRUE (test::processExists (helper));
    const auto root = page->getResourceProviderRoot();
    EXPECT_TRUE (root.startsWith ("http://127.0.0.1:"));

    scene.editor.reset();
    EXPECT_TRUE (test::pumpUntil (helpersGone, 5000));
    EXPECT_FALSE (test::processExists (helper));
    ::close (hostsOwn);

    juce::StringArray lines;
    lines.addLines (logFile.loadFileAsString());
    lines.removeEmptyStrings();
    // The descriptor opened above is still open when the helper starts and has no close-on-exec
    // flag, so a leak would add its number to the "fds" line. The parent id is that of this test
    // process, which plays the host.
    EXPECT_EQ (lines.joinIntoString ("\n"), "fds 0 1 2\n"
                                            "args --parent " + juce::String ((int) ::getpid()) + "\n"
                                            "own group\n"
                                            "load " + root + "\n"
                                            "quit\n"
                                            "bye");
}

// Hides and shows the window in the ways a host or window manager can, and checks that the helper
// hears of each change once.
TEST (RackWindowLifetime, TheHelperIsToldWhenTheWindowCanNoLongerBeSeenAndWhenItCanAgain)
{
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";
    const WindowHelperWithLog stand;
    const auto& logFile = stand.logFile;

    // The host's top-level, a plain X window, holds the editor as a DAW holds a plug-in's view.
    Display* x = XOpenDisplay (nullptr);
    ASSERT_NE (x, nullptr);
    const Window top = XCreateSimpleWindow (x, DefaultRootWindow (x), 0, 0, 1100, 760, 0, 0, 0);
    XMapWindow (x, top);
    XSync (x, False);
    // Held by pointer so that the editor can be destroyed before the X window it sits in.
    auto scene = std::make_unique<test::EditorScene>();
    auto& editor = *scene->editor;
    editor.setVisible (true);
    editor.addToDesktop (0, (void*) top);
    ASSERT_NE (editor.page(), nullptr);
    ASSERT_TRUE (test::pumpUntil ([&] { return editor.page()->showsHelperWindow(); }, 10000));

    // What the helper was sent after the page's address.
    const auto told = [&logFile]
    {
        juce::StringArray lines;
        lines.addLines (logFile.loadFileAsString());
        lines.removeEmptyStrings();
        juce::StringArray after;
        // Walks back from the end to the latest "load" line and inserts at the front, which keeps
        // the order of sending: after "load", "hide", "show" the result is "hide,show".
        for (int i = lines.size(); --i >= 0 && ! lines[i].startsWith ("load ");)
            after.insert (0, lines[i]);
        return after.joinIntoString (",");
    };
    // Stands in for a window manager by writing one property on the top-level. A value of 0
    // deletes the property, and a type of 0 uses the property's own atom as its type, as WM_STATE
    // needs.
    const auto property = [x, top] (const char* name, Atom type, long value)
    {
        const auto atom = XInternAtom (x, name, False);
        if (value == 0)
            XDeleteProperty (x, top, atom);
        else
            XChangeProperty (x, top, atom, type == 0 ? atom : type, 32, PropModeReplace, reinterpret_cast<const unsigned char*> (&value), 1);
        XSync (x, False);
    };
    const auto hiddenState = (long) XInternAtom (x, "_NET_WM_STATE_HIDDEN", False);

    struct Step
    {
        const char* what;
        std::function<void()> act;
        // All that was sent since the page's address, not only what this step adds.
        const char* told;
    };
    // The rows run in order on one window, each starting from the state the row before left, so
    // they cannot be reordered or dropped singly. For WM_STATE, 3 is iconic and 1 is normal.
    const Step steps[] = {
        { "shown as opened", [] {}, "" },
        { "the host unmaps its top-level (closes the window but keeps the editor)", [&] { XUnmapWindow (x, top); XSync (x, False); }, "hide" },
        { "the host maps it again", [&] { XMapWindow (x, top); XSync (x, False); }, "hide,show" },
        { "a window manager minimises it and keeps it mapped", [&] { property ("_NET_WM_STATE", XA_ATOM, hiddenState); }, "hide,show,hide" },
        { "and restores it", [&] { property ("_NET_WM_STATE", XA_ATOM, 0); }, "hide,show,hide,show" },
        { "a window manager marks it iconic", [&] { property ("WM_STATE", 0, 3); }, "hide,show,hide,show,hide" },
        { "and normal again", [&] { property ("WM_STATE", 0, 1); }, "hide,show,hide,show,hide,show" },
        { "the host hides the editor", [&] { editor.setVisible (false); }, "hide,show,hide,show,hide,show,hide" },
        { "and shows it", [&] { editor.setVisible (true); }, "hide,show,hide,show,hide,show,hide,show" },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        step.act();
        EXPECT_TRUE (test::pumpUntil ([&] { return told() == step.told; }, 3000)) << told();
        // Nothing more is said while nothing changes.
        test::pumpMessages (3 * VisibilityWatch::intervalMs);
        // The wait above ends at the first match, so a message repeated later shows only here,
        // after three more check intervals. For the first row, whose expected text is empty, this
        // is the check that counts.
        EXPECT_EQ (told(), step.told);
    }

    // The editor goes first: destroying the top-level destroys its child windows on the server,
    // and the editor's window is one of them.
    scene.reset();
    XDestroyWindow (x, top);
    XCloseDisplay (x);
    EXPECT_TRUE (test::pumpUntil (helpersGone, 5000));
}

// Uses the real helper, since the rate at which the page's own script polls is what is measured.
TEST (RackWindowLifetime, ThePageOfAWindowThatCannotBeSeenKnowsItAndPollsSlowly)
{
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";
    const test::ScopedEnvironment program ("MORLEX_WEBVIEW_PATH", juce::String (HALVARDIN_WEBVIEW_HELPER));

    // Every state the page polls for asks the rack's name once.
    int polls = 0;
    UiBridge::Hooks hooks;
    hooks.rackName = [&polls] { ++polls; return juce::String ("Rack"); };
    Display* x = XOpenDisplay (nullptr);
    ASSERT_NE (x, nullptr);
    const Window top = XCreateSimpleWindow (x, DefaultRootWindow (x), 0, 0, 1100, 760, 0, 0, 0);
    XMapWindow (x, top);
    XSync (x, False);
    auto scene = std::make_unique<test::EditorScene> (hooks);
    scene->editor->setVisible (true);
    scene->editor->addToDesktop (0, (void*) top);
    // Either outcome ends the wait: three polls prove that the page runs, and a label means that
    // the helper could not show it.
    ASSERT_TRUE (test::pumpUntil ([&] { return polls >= 3 || scene->editor->label() != nullptr; }, 30000)) << "the page never polled";
    if (scene->editor->label() != nullptr)
    {
        scene.reset();
        XDestroyWindow (x, top);
        XCloseDisplay (x);
        GTEST_SKIP() << "no usable WebKitGTK here";
    }

    // Counts only the polls that arrive during the wait: 6 polls in 3000 ms give 6 * 1000 / 3000 =
    // 2 per second.
    const auto pollsPerSecond = [&polls] (int ms)
    {
        const auto before = polls;
        test::pumpMessages (ms);
        return (polls - before) * 1000.0 / ms;
    };
    // At rest the page polls twice a second; hidden, once.
    test::pumpMessages (2500);
    const auto shown = pollsPerSecond (3000);
    XUnmapWindow (x, top);
    XSync (x, False);
    test::pumpMessages (1500);
    const auto hidden = pollsPerSecond (4000);
    XMapWindow (x, top);
    XSync (x, False);
    test::pumpMessages (1500);
    const auto again = pollsPerSecond (3000);
    // The bounds leave room for timing: 1.5 over 3 seconds needs at least 5 polls, and 1.25 over 4
    // seconds allows at most 5.
    EXPECT_GE (shown, 1.5);
    EXPECT_LE (hidden, 1.25);
    EXPECT_GE (again, 1.5);

    scene.reset();
    XDestroyWindow (x, top);
    XCloseDisplay (x);
    EXPECT_TRUE (test::pumpUntil (helpersGone, 5000));
}

namespace
{
/** The first child of the process whose name starts so, 0 when there is none. */
int childNamed (int parent, const juce::String& namePrefix)
{
    // Goes through the numeric folders of /proc, one for each process, and reads the name and the
    // parent's id from the stat file.
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        if (! entry.getFileName().containsOnly ("0123456789"))
            continue;
        // The system reports no size for its files: they are read to their end.
        std::ifstream in (entry.getChildFile ("stat").getFullPathName().toStdString());
        std::string line;
        // A process that ended since the listing gives an empty line, hence no fields, and is
        // passed over.
        std::getline (in, line);
        const auto stat = juce::String (line);
        // The name stands in brackets and may itself hold spaces or brackets, so it is cut at the
        // last closing one. From "812 (WebKitWebProces) S 640 1" the name is WebKitWebProces, and
        // the fields after it start with the state S and the parent 640.
        const auto name = stat.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false);
        juce::StringArray fields;
        fields.addTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
        if (fields.size() > 1 && fields[1].getIntValue() == parent && name.startsWith (namePrefix))
            return entry.getFileName().getIntValue();
    }
    return 0;
}
} // namespace

// Kills first the helper and then its web process under one open window, and waits each time for a
// new helper in the same page.
TEST (RackWindowLifetime, AHelperOrWebProcessKilledWithTheWindowOpenIsReplacedAndThePageComesBack)
{
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";
    const test::ScopedEnvironment program ("MORLEX_WEBVIEW_PATH", juce::String (HALVARDIN_WEBVIEW_HELPER));
    const test::LogCapture log;

    struct Row
    {
        const char* what;
        bool webProcess;
        const char* reason;
    };
    const Row rows[] = {
        { "the helper", false, "the web view helper ended: killed by signal 9" },
        { "its web process", true, "the web view helper failed: the page's web process ended" },
    };
    test::EditorScene scene;
    auto* page = scene.editor->page();
    ASSERT_NE (page, nullptr);
    // Compares the page's address first, so a page that was replaced or taken away does not count
    // as come back.
    const auto shown = [&] { return scene.editor->page() == page && page->showsHelperWindow() && page->pageLoaded(); };
    ASSERT_TRUE (test::pumpUntil (shown, 20000)) << log.lines().joinIntoString ("\n");
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        // Read again for each row, because the row before has replaced the helper.
        const auto helper = page->helperProcessId();
        ASSERT_TRUE (test::processExists (helper));
        int victim = helper;
        if (row.webProcess)
        {
            // The web process is a child of the helper and may not be running yet, so the search
            // is repeated until it finds one. Linux keeps only 15 characters of a process name,
            // which is why the last letter is missing.
            ASSERT_TRUE (test::pumpUntil ([&] { return (victim = childNamed (helper, "WebKitWebProces")) != 0; }, 10000));
        }
        ASSERT_EQ (::kill (victim, SIGKILL), 0);

        // Back within a few seconds, in the same window, with a helper of its own.
        ASSERT_TRUE (test::pumpUntil ([&] { return page->helperProcessId() != helper && page->helperProcessId() != 0 && shown(); }, 10000))
            << log.lines().joinIntoString ("\n");
        EXPECT_EQ (scene.editor->label(), nullptr);
        EXPECT_TRUE (log.lines().joinIntoString ("\n").contains (row.reason)) << log.lines().joinIntoString ("\n");
    }
    scene.editor.reset();
    EXPECT_TRUE (test::pumpUntil (helpersGone, 5000));
}

namespace
{
// At namespace scope because Xlib's error handler is a plain function without a context argument.
std::vector<unsigned long> complainedAbout;
// Records the resource and returns, which lets the program go on; Xlib ignores the value returned.
int noteErrors (Display*, XErrorEvent* event)
{
    complainedAbout.push_back (event->resourceid);
    return 0;
}
} // namespace

TEST (RackWindowLifetime, AHelperThatCrashesWithItsWindowShownLeavesTheFallbackAndNoXErrorForTheHost)
{
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";
    const test::ScopedEnvironment program ("MORLEX_WEBVIEW_PATH", juce::String (HALVARDIN_FAKE_WEBVIEW));
    const test::ScopedEnvironment mode ("HALVARDIN_FAKE_WEBVIEW", juce::String ("window-crash"));
    const test::LogCapture log;

    // The host's handler: a host without one would end at the first error Xlib reports.
    complainedAbout.clear();
    // The handler is one for the whole process, and the call returns the one it replaces. It is
    // set before the editor opens and put back after the editor has gone, so errors while closing
    // are counted too.
    const auto hostsHandler = XSetErrorHandler (noteErrors);
    test::EditorScene scene;
    ASSERT_NE (scene.editor->page(), nullptr);
    ASSERT_TRUE (test::pumpUntil ([&] { return scene.editor->label() != nullptr; }, 10000));
    scene.editor.reset();
    XSetErrorHandler (hostsHandler);

    EXPECT_TRUE (log.lines().joinIntoString ("\n").contains ("the web view helper ended: killed by signal 6"));
    EXPECT_TRUE (complainedAbout.empty()) << complainedAbout.size() << " X errors reached the host";
    EXPECT_TRUE (test::pumpUntil (helpersGone, 5000));
}

// Closes the window on a helper that ignores the request to quit, then checks that it is still
// there at once and gone after its grace.
TEST (RackWindowLifetime, ClosingTheWindowNeverWaitsForAHelperThatWillNotQuit)
{
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";
    const test::ScopedEnvironment program ("MORLEX_WEBVIEW_PATH", juce::String (HALVARDIN_FAKE_WEBVIEW));
    const test::ScopedEnvironment mode ("HALVARDIN_FAKE_WEBVIEW", juce::String ("silent"));

    test::EditorScene scene;
    ASSERT_NE (scene.editor->page(), nullptr);
    const auto helper = scene.editor->page()->helperProcessId();
    ASSERT_TRUE (test::processExists (helper));
    scene.editor.reset();
    // No messages are pumped between the reset and this check, so a close that waited for the
    // helper's end would fail here.
    EXPECT_TRUE (test::processExists (helper)) << "the window went without waiting: the helper has its grace";

    // After its grace the helper is killed and reaped.
    EXPECT_TRUE (test::pumpUntil (helpersGone, PageView::quitGraceMs + 4000));
    EXPECT_FALSE (test::processExists (helper));
}
} // namespace morlex
