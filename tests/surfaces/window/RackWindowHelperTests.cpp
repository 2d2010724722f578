#include "EditorScene.h"
#include "support/HostDisplay.h"
#include "support/HostedPlugins.h"
#include "support/LogCapture.h"
#include "support/ProcessExists.h"
#include "support/ScratchSpace.h"
#include "surfaces/webview/HelperProcesses.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace morlex
{
namespace
{
bool helpersGone() { return HelperProcesses::instance().count() == 0; }

} // namespace

TEST (RackWindowLifetime, AHelperThatCannotShowThePageLeavesTheFallbackAndSaysWhy)
{
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";

    struct Row
    {
        const char* mode;
        const char* program; // null: the stand-in helper
        const char* reason;
    };
    const Row rows[] = {
        { "", "/nonexistent/morlex_webview", "(/nonexistent/morlex_webview cannot start: No such file or directory)" },
        { "unavailable", nullptr, "(libwebkit2gtk-4.0.so.37 lacks webkit_settings_new)" },
        { "loader", nullptr, "error while loading shared libraries: libwebkit2gtk-4.0.so.37: cannot open shared object file" },
        { "loader", nullptr, "(exit code 127)" },
        { "crash", nullptr, "the web view helper ended: killed by signal 6" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.mode) + " " + row.reason);
        const test::LogCapture log;
        const test::ScopedEnvironment program ("MORLEX_WEBVIEW_PATH", juce::String (row.program != nullptr ? row.program : HALVARDIN_FAKE_WEBVIEW));
        const test::ScopedEnvironment mode ("HALVARDIN_FAKE_WEBVIEW", juce::String (row.mode));
        test::EditorScene scene;
        ASSERT_TRUE (test::pumpUntil ([&] { return scene.editor->label() != nullptr; }, 10000));
        EXPECT_EQ (scene.editor->page(), nullptr);
        EXPECT_EQ (scene.editor->label()->getText(), RackEditor::fallbackText());
        EXPECT_EQ (scene.editor->label()->getBounds(), scene.editor->getLocalBounds().reduced (40));
        const auto lines = log.lines().joinIntoString ("\n");
        EXPECT_TRUE (lines.contains ("[Halvardin] no usable WebKitGTK: the window shows how to get one (")) << lines;
        EXPECT_TRUE (lines.contains (row.reason)) << lines;
        EXPECT_TRUE (test::pumpUntil (helpersGone, 5000));
    }
}

TEST (RackWindowLifetime, TheHelpersWindowIsEmbeddedAndItsHelperQuitsWhenTheWindowCloses)
{
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";
    const test::TemporaryFolder folder;
    const auto logFile = folder.get().getChildFile ("helper.log");
    const test::ScopedEnvironment program ("MORLEX_WEBVIEW_PATH", juce::String (HALVARDIN_FAKE_WEBVIEW));
    const test::ScopedEnvironment mode ("HALVARDIN_FAKE_WEBVIEW", juce::String ("window"));
    const test::ScopedEnvironment log ("HALVARDIN_FAKE_WEBVIEW_LOG", logFile.getFullPathName());
    // A descriptor of the host's own that a helper must not get.
    const int hostsOwn = ::open ("/dev/null", O_RDONLY);

    test::EditorScene scene;
    auto* page = scene.editor->page();
    ASSERT_NE (page, nullptr);
    EXPECT_EQ (scene.editor->label(), nullptr);
    ASSERT_TRUE (test::pumpUntil ([&] { return page->showsHelperWindow(); }, 10000));
    EXPECT_EQ (page->getBounds(), scene.editor->getLocalBounds());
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
    EXPECT_EQ (lines.joinIntoString ("\n"), "fds 0 1 2\n"
                                            "args --parent " + juce::String ((int) ::getpid()) + "\n"
                                            "own group\n"
                                            "load " + root + "\n"
                                            "quit\n"
                                            "bye");
}

namespace
{
std::vector<unsigned long> complainedAbout;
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
    EXPECT_TRUE (test::processExists (helper)) << "the window went without waiting: the helper has its grace";

    // After its grace the helper is killed and reaped.
    EXPECT_TRUE (test::pumpUntil (helpersGone, PageView::quitGraceMs + 4000));
    EXPECT_FALSE (test::processExists (helper));
}
} // namespace morlex
