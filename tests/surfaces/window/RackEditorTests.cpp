/*
 * Checks what the rack's window gives its page: the files served, the start size, the answers of
 * the native functions and what is left after the window closes. Static functions of RackEditor
 * are tested directly; natives go through an EditorScene, whose host records the trim, bypass and
 * dip it was given, and their answers are compared as JSON text. CompareHold is driven alone, with
 * made-up calls. The match-loudness preference is reached without an editor and outlives a scene,
 * so the tests that change or check it store true first.
 */
#include "EditorScene.h"
#include "support/HostDisplay.h"

#include <HalvardinPageFiles.h>
#include <HalvardinResources.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace morlex
{
namespace
{
// Turns an answer into one line of JSON. A native that gave no answer reads "(dropped)", which
// keeps it apart from one that answered null and reads "null".
juce::String jsonOf (const std::optional<juce::var>& answer)
{
    return answer.has_value() ? juce::JSON::toString (*answer, true) : juce::String ("(dropped)");
}

juce::var parse (const char* text) { return juce::JSON::parse (juce::String (text)); }

// One name found in a page file, with the two facts that decide how it is checked: the type it
// must be served with and the form the name may take.
struct Reference
{
    std::string name; // as written
    bool module;      // a script the browser runs as a module, which it takes only as JavaScript
    bool specifier;   // an import's: a browser loads it only as a relative or full address
};

/** The names a file of the page asks the browser for: the html's src and href attributes, a
    style sheet's url()s, a module's import and export specifiers. */
std::vector<Reference> referencesIn (const std::string& fileName, const std::string& text)
{
    // Group 1 is the tag, group 2 the opening quote, which \2 demands again at the end, and group
    // 3 the address. The white space before src or href keeps attributes such as data-src out. A
    // search goes on after the last match and needs a new "<", so a tag with both attributes gives
    // just the first.
    static const std::regex attribute (R"re(<(\w+)\b[^>]*?\s(?:src|href)\s*=\s*(["'])([^"']*)\2)re");
    // Quotes and inner white space are optional and stay out of group 1: url( "a.woff2" ) gives
    // a.woff2.
    static const std::regex url (R"re(url\(\s*["']?([^"')]+?)["']?\s*\))re");
    // Takes static imports and re-exports that begin a line, with or without a "from" part, which
    // may itself span lines. An "=" is not among the characters allowed before the quote, so
    // export const a = "b" is not taken for a reference.
    static const std::regex specifier (R"re((?:^|\n)\s*(?:import|export)\s*(?:[\w$*{}\s,]+?\s*from\s*)?(["'])([^"']+)\1)re");
    // Sees an import() of a quoted name; one whose argument is a variable or an expression goes
    // unnoticed.
    static const std::regex dynamicImport (R"re(\bimport\s*\(\s*(["'])([^"']+)\1\s*\))re");
    std::vector<Reference> found;
    const auto each = [&] (const std::regex& pattern, auto take)
    {
        // The match holds iterators into text, so take copies what it needs into the strings of a
        // Reference. The iterator also points at its pattern, which the static regexes outlive.
        for (auto it = std::sregex_iterator (text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
            found.push_back (take (*it));
    };
    // Without a dot, rfind gives npos and npos + 1 wraps to 0, so the whole name becomes the
    // suffix. The comparisons below heed case, and a file of another kind gives an empty list.
    const auto suffix = fileName.substr (fileName.rfind ('.') + 1);
    if (suffix == "html")
        each (attribute, [] (const std::smatch& m) { return Reference { m[3], m[1] == "script", false }; });
    if (suffix == "css")
        each (url, [] (const std::smatch& m) { return Reference { m[1], false, false }; });
    if (suffix == "js")
    {
        // Both kinds of import are marked as modules and as specifiers, so their names must begin
        // with ./ or ../ and their files must be served as JavaScript.
        each (specifier, [] (const std::smatch& m) { return Reference { m[2], true, true }; });
        each (dynamicImport, [] (const std::smatch& m) { return Reference { m[2], true, true }; });
    }
    return found;
}

/** The page file a reference from `from` names, as the browser resolves it under the page's
    address; empty when it names no file of the page's own (another address, the server's
    root, a query, a folder above the page's, or a bare module name no browser loads). */
std::string pageFileNamed (const std::string& from, const std::string& reference, bool specifier)
{
    // The colon turns away full addresses and data: ones, as either has a scheme before it.
    if (reference.empty() || reference[0] == '/' || reference.find_first_of (":?#") != std::string::npos)
        return {};
    // For an import, "bridge.js" is refused while "./bridge.js" passes; from an html attribute or
    // a url() both are good.
    if (specifier && reference.rfind ("./", 0) != 0 && reference.rfind ("../", 0) != 0)
        return {};
    // Starts from the folders of the file that asks. The loop stops at the last slash and so
    // leaves the file's own name out: "js/shell.js" gives { js }, "index.html" gives nothing.
    std::vector<std::string> parts;
    for (std::size_t at = 0, slash; (slash = from.find ('/', at)) != std::string::npos; at = slash + 1)
        parts.push_back (from.substr (at, slash - at));
    std::size_t at = 0;
    for (;;)
    {
        // Takes the reference one part at a time. "../styles.css" asked for by "js/shell.js" first
        // removes js, then adds styles.css, and the result is "styles.css"; "./bridge.js" from the
        // same file gives "js/bridge.js".
        const auto slash = reference.find ('/', at);
        const auto part = reference.substr (at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part == "..")
        {
            // Nothing is left to step out of: "../a.js" from "index.html" would leave the page's
            // folder.
            if (parts.empty())
                return {};
            parts.pop_back();
        }
        else if (part != ".")
        {
            // An empty part is kept too, so "js//a.js" from "index.html" stays "js//a.js" and is
            // not quietly tidied into a name that is served.
            parts.push_back (part);
        }
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    std::string name;
    for (const auto& part : parts)
        name += (name.empty() ? "" : "/") + part;
    return name;
}
} // namespace

// Names are matched exactly, so another case, a query, a fragment, a missing or doubled slash, or
// a bare folder gives nothing. The size in a row also says whether an answer is expected at all.
TEST (RackEditor, ServesThePagesOwnFilesAndNothingElse)
{
    struct Row
    {
        const char* path;
        int size; // 0: nothing served
        const char* mimeType;
    };
    const Row rows[] = {
        { "/", HalvardinResources::index_htmlSize, "text/html;charset=utf-8" },
        { "/index.html", HalvardinResources::index_htmlSize, "text/html;charset=utf-8" },
        { "/styles.css", HalvardinResources::styles_cssSize, "text/css;charset=utf-8" },
        { "/js/shell.js", HalvardinResources::shell_jsSize, "text/javascript;charset=utf-8" },
        { "/js/bridge.js", HalvardinResources::bridge_jsSize, "text/javascript;charset=utf-8" },
        { "/fonts/InstrumentSans.woff2", HalvardinResources::InstrumentSans_woff2Size, "font/woff2" },
        { "/INDEX.HTML", 0, "" },
        { "/index.html?x=1", 0, "" },
        { "/index.html#top", 0, "" },
        { "/js/shell.js?v=2", 0, "" },
        { "/dev/mock-host.js", 0, "" },
        { "/fonts/instrumentsans.woff2", 0, "" },
        { "/js/Shell.js", 0, "" },
        { "/shell.js", 0, "" },        // a module by its file name alone
        { "/js/", 0, "" },
        { "/js", 0, "" },
        { "/js/../index.html", 0, "" }, // names are compared, never walked
        { "/backend.js", 0, "" },      // the bridge goes into the page, it is no file of it
        { "", 0, "" },
        { "index.html", 0, "" }, // no slash: no name
        { "js/shell.js", 0, "" },
        { "x/index.html", 0, "" },
        { "//index.html", 0, "" },
        { "//js/shell.js", 0, "" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        const auto resource = RackEditor::serveResource (row.path);
        // Stops the test at the first path wrongly served or wrongly refused, so the font below
        // can be read without asking again.
        ASSERT_EQ (resource.has_value(), row.size > 0);
        if (! resource.has_value())
            continue;
        EXPECT_EQ ((int) resource->data.size(), row.size);
        EXPECT_EQ (resource->mimeType, row.mimeType);
    }
    const auto font = RackEditor::serveResource ("/fonts/InstrumentSans.woff2");
    // The loop compared sizes and types alone; this looks at the bytes themselves, by the
    // signature every WOFF2 file begins with.
    EXPECT_EQ (std::memcmp (font->data.data(), "wOF2", 4), 0) << "a WOFF2 font";
}

// Walks the page's references as a graph: toRead holds files still to be searched, reached the
// names found so far. The walk proves that nothing asked for is missing, and the loop at the end
// that nothing listed in pageFiles is left over.
TEST (RackEditor, EveryFileThePageAsksForIsServedWithTheTypeItNeeds)
{
    // From index.html through its style sheets and modules: each name asked for is served,
    // a module as JavaScript; and each file served is asked for by something.
    std::set<std::string> reached { "index.html" };
    std::vector<std::string> toRead { "index.html" };
    // Counts references to modules, not files: a module imported from two places counts twice.
    int modules = 0;
    while (! toRead.empty())
    {
        const auto from = toRead.back();
        toRead.pop_back();
        SCOPED_TRACE (from);
        const auto file = RackEditor::serveResource (juce::String ("/") + from);
        ASSERT_TRUE (file.has_value());
        const std::string text (reinterpret_cast<const char*> (file->data.data()), file->data.size());
        for (const auto& reference : referencesIn (from, text))
        {
            SCOPED_TRACE (reference.name);
            const auto name = pageFileNamed (from, reference.name, reference.specifier);
            // An address outside the page, or a bare module name, fails here, so the page may not
            // lean on the network or on the server's root.
            ASSERT_FALSE (name.empty()) << "names no file under the page's own address";
            const auto served = RackEditor::serveResource (juce::String ("/") + name);
            ASSERT_TRUE (served.has_value()) << name << " is not served";
            if (reference.module)
            {
                EXPECT_EQ (served->mimeType, "text/javascript;charset=utf-8");
                ++modules;
            }
            // This is the type a name with an unknown suffix gets, so a new kind of file in the
            // page shows up here.
            EXPECT_NE (served->mimeType, "application/octet-stream");
            const juce::String read (name);
            // The insertion comes first so that a font or picture is marked as reached too, though
            // it is never searched. It reports true just for a new name, which ends the walk when
            // modules import each other in a ring.
            if (reached.insert (name).second && (read.endsWith (".js") || read.endsWith (".css")))
                toRead.push_back (name);
        }
    }
    // Guards the search itself: were the patterns to find no imports, the checks on modules above
    // would pass without having looked at one.
    EXPECT_GT (modules, 1);
    for (const auto& file : pageFiles)
        EXPECT_EQ (reached.count (file.name), 1u) << file.name << " is served but nothing asks for it";
}

// The suffix has to end the name: "archive.html.gz" is no html, and "README" has no suffix to
// match, so both get the general binary type.
TEST (RackEditor, MimeTypesFollowTheFirstMatchingSuffixIgnoringCase)
{
    const std::pair<const char*, const char*> rows[] = {
        { "index.html", "text/html;charset=utf-8" },  { "a.HTM", "text/html;charset=utf-8" },
        { "s.css", "text/css;charset=utf-8" },        { "m.js", "text/javascript;charset=utf-8" },
        { "d.json", "application/json;charset=utf-8" }, { "i.svg", "image/svg+xml;charset=utf-8" },
        { "r.txt", "text/plain;charset=utf-8" },      { "p.png", "image/png" },
        { "p.jpg", "image/jpeg" },                    { "p.jpeg", "image/jpeg" },
        { "g.gif", "image/gif" },                     { "w.webp", "image/webp" },
        { "f.ico", "image/x-icon" },                  { "A.WOFF2", "font/woff2" },
        { "x.woff", "font/woff" },                    { "t.ttf", "font/ttf" },
        { "o.otf", "font/otf" },                      { "README", "application/octet-stream" },
        { "archive.html.gz", "application/octet-stream" },
    };
    for (const auto& [name, type] : rows)
    {
        SCOPED_TRACE (name);
        EXPECT_EQ (RackEditor::mimeTypeFor (name), type);
    }
}

TEST (RackEditor, TheWindowSizeFollowsThePrimaryDisplaysUserArea)
{
    struct Row
    {
        std::optional<juce::Rectangle<int>> userArea;
        int width, height;
    };
    // The size shrinks with the display between two bounds. A large screen gives no more than 1100
    // by 760, also the size without a display, and a 400 by 300 one still gives 520 by 420, larger
    // than the screen itself.
    const Row rows[] = {
        { juce::Rectangle<int> (0, 0, 1920, 1040), 1100, 760 },
        { juce::Rectangle<int> (0, 0, 1280, 680), 1100, 540 },
        { juce::Rectangle<int> (0, 0, 800, 500), 720, 420 },
        { juce::Rectangle<int> (0, 0, 400, 300), 520, 420 },
        { std::nullopt, 1100, 760 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.userArea.has_value() ? row.userArea->toString() : juce::String ("no display"));
        const auto bounds = RackEditor::initialBounds (row.userArea);
        EXPECT_EQ (bounds.getWidth(), row.width);
        EXPECT_EQ (bounds.getHeight(), row.height);
    }

    // The user's own resizing has the same lower bounds as the first size, but may go beyond its
    // upper ones.
    test::EditorScene scene;
    auto& editor = *scene.editor;
    EXPECT_TRUE (editor.isResizable());
    const auto* limits = editor.getConstrainer();
    ASSERT_NE (limits, nullptr);
    EXPECT_EQ (limits->getMinimumWidth(), 520);
    EXPECT_EQ (limits->getMinimumHeight(), 420);
    EXPECT_EQ (limits->getMaximumWidth(), 1400);
    EXPECT_EQ (limits->getMaximumHeight(), 1200);
}

// The arguments are the trim, a flag stored with it and, optionally, the rack's bypass. The trim
// is held to -12 to 12, and text, NaN or no argument count as 0. A third argument of 1 is no
// boolean, so a bypassed rack stays bypassed, while false lifts the bypass. The answer gives the
// bypass as it stands after the call.
TEST (RackEditor, CompareTrimClampsTheTrimAndTakesOnlyARealBooleanForTheRack)
{
    struct Row
    {
        juce::Array<juce::var> args;
        bool bypassedBefore;
        const char* answer;
        std::pair<float, bool> stored;
    };
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        { { 30, false }, false, R"({"ok": true, "result": 12.0, "rack_bypassed": false})", { 12.0f, false } },
        { { 30, false }, true, R"({"ok": true, "result": 12.0, "rack_bypassed": true})", { 12.0f, false } },
        { { -3.25, true, true }, false, R"({"ok": true, "result": -3.25, "rack_bypassed": true})", { -3.25f, true } },
        { { 0, false, 1 }, true, R"({"ok": true, "result": 0.0, "rack_bypassed": true})", { 0.0f, false } },
        { { 0, false, false }, true, R"({"ok": true, "result": 0.0, "rack_bypassed": false})", { 0.0f, false } },
        { { juce::var ("loud"), false }, false, R"({"ok": true, "result": 0.0, "rack_bypassed": false})", { 0.0f, false } },
        { { nan }, false, R"({"ok": true, "result": 0.0, "rack_bypassed": false})", { 0.0f, false } },
        { { -40 }, false, R"({"ok": true, "result": -12.0, "rack_bypassed": false})", { -12.0f, false } },
        { {}, false, R"({"ok": true, "result": 0.0, "rack_bypassed": false})", { 0.0f, false } },
    };
    test::EditorScene scene;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::JSON::toString (juce::var (row.args), true));
        // One scene serves all rows, and a call may change the bypass, so each row sets its own
        // start.
        scene.host.bypassed = row.bypassedBefore;
        EXPECT_EQ (jsonOf (scene.call ("compareTrim", row.args)), row.answer);
        ASSERT_TRUE (scene.host.trim.has_value());
        EXPECT_EQ (*scene.host.trim, row.stored);
    }
}

TEST (RackEditor, TheEditorsOwnNativesAnswerAsThePageExpects)
{
    // Declared before the scene because the hook writes to it by reference and the scene holds the
    // hook.
    std::vector<int> opened;
    UiBridge::Hooks hooks;
    hooks.openPluginEditor = [&] (int slot) { opened.push_back (slot); return juce::String(); };
    test::EditorScene scene (hooks);
    RackEditor::matchLoudnessPreference().store (true);

    struct Row
    {
        const char* name;
        juce::Array<juce::var> args;
        const char* answer;
    };
    // The rows run in order on one window, and the matchLoudness ones build on each other: text
    // and 0 leave the preference at true, a real false changes it, and the call without arguments
    // then reads false back.
    const Row rows[] = {
        { "openEditor", { "2" }, R"({"ok": true, "result": 2})" },
        { "openEditor", { 1.5 }, R"({"ok": true, "result": 2})" },
        { "openEditor", { 2.5 }, R"({"ok": true, "result": 3})" },
        { "compareDuck", { true }, R"({"ok": true})" },
        { "compareDuck", {}, R"({"ok": true})" },
        { "matchLoudness", {}, R"({"ok": true, "result": true})" },
        { "matchLoudness", { "false" }, R"({"ok": true, "result": true})" },
        { "matchLoudness", { 0 }, R"({"ok": true, "result": true})" },
        { "matchLoudness", { false }, R"({"ok": true, "result": false})" },
        { "matchLoudness", {}, R"({"ok": true, "result": false})" },
        { "typing", { true }, "null" },
        { "typing", {}, "null" },
        { "closeEditor", {}, R"({"ok": true, "result": -1})" },
        { "setName", { "  " }, R"({"ok": false, "error": "the rack needs a name"})" },
        { "chatSend", { "hello" }, R"({"ok": false, "error": "Halvardin is not set up on this computer."})" },
        { "chatNew", {}, R"({"ok": false, "error": "Halvardin is not set up on this computer."})" },
        { "chatOpen", { "c1" }, R"({"ok": false, "error": "Halvardin is not set up on this computer."})" },
        { "chatStop", {}, R"({"ok": true, "result": null})" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.name) + " " + juce::JSON::toString (juce::var (row.args), true));
        EXPECT_EQ (jsonOf (scene.call (row.name, row.args)), row.answer);
    }
    // The hook got the rounded slots, the same numbers the page was told: "2" and 1.5 give 2, and
    // 2.5 gives 3.
    EXPECT_EQ (opened, (std::vector<int> { 2, 2, 3 }));
    // The preference outlives this scene, so the false stored above would otherwise reach later
    // tests.
    RackEditor::matchLoudnessPreference().store (true);

    // The slot argument: half away from zero, no argument -1, a non-finite number 0.
    const std::pair<juce::Array<juce::var>, int> slots[] = {
        { { "2" }, 2 }, { { 1.5 }, 2 }, { { -0.5 }, -1 }, { { -1.5 }, -2 }, { {}, -1 },
        { { std::numeric_limits<double>::infinity() }, 0 }, { { "x" }, 0 },
    };
    for (const auto& [args, slot] : slots)
        EXPECT_EQ (RackEditor::slotArgument (args), slot) << juce::JSON::toString (juce::var (args), true);

    // Without a hook to open editors, the bridge's refusal reaches the page.
    test::EditorScene bare;
    EXPECT_EQ (jsonOf (bare.call ("openEditor", { -0.5 })), R"({"ok": false, "error": "this rack has no window to open editors in"})");
}

TEST (RackEditor, EveryNativeIsRegisteredInThePagesOrder)
{
    test::EditorScene scene;
    juce::StringArray names;
    const auto options = scene.editor->webOptions();
    for (const auto& native : options.nativeFunctions())
        names.add (native.name);
    // Comparing the joined names catches a missing, an added, a doubled and a moved native at
    // once.
    EXPECT_EQ (names.joinIntoString (","), "state,call,setName,openEditor,closeEditor,chatSend,copyDiagnostics,"
                                           "compareTrim,compareDuck,matchLoudness,typing,chatStop,chatNew,chatOpen,"
                                           "chatDiagnostics,draft");
    EXPECT_TRUE (options.nativeIntegrationEnabled());
}

TEST (RackEditor, CopyDiagnosticsPutsTheReportOnTheClipboardAndCountsItsLines)
{
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display for the clipboard";

    // "\r\n", "\n" and a lone "\r" each end one line, and a break at the very end starts no new
    // one: "a\nb\nc\n" has 3 lines, "\n" has 1. "a\rb\n\nc" has 4, as the empty line counts.
    const std::pair<const char*, int> rows[] = {
        { "", 0 }, { "one", 1 }, { "a\nb\nc\n", 3 }, { "a\r\nb", 2 }, { "a\rb\n\nc", 4 }, { "\n", 1 },
    };
    test::EditorScene scene;
    for (const auto& [report, lines] : rows)
    {
        SCOPED_TRACE (juce::String (report).replace ("\n", "\\n").replace ("\r", "\\r"));
        EXPECT_EQ (RackEditor::countLines (report), lines);
        if (juce::String (report).isEmpty())
            continue;
        scene.host.report = report;
        EXPECT_EQ (jsonOf (scene.call ("copyDiagnostics")), R"({"ok": true, "lines": )" + juce::String (lines) + "}");
        // The text must arrive unchanged, its line breaks included; they are counted, not
        // converted.
        EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), juce::String (report));
    }
}

TEST (RackEditorLifetime, NativesCalledAfterTheWindowHasGoneTouchNothingOfIt)
{
    test::EditorScene scene;
    scene.host.report = "one line";
    // Taken while the window lives, as a page holds its natives: the functions in it stay callable
    // after the editor is destroyed.
    const auto options = scene.editor->webOptions();
    scene.editor.reset();
    // Read after the close, since closing may itself store a trim; the calls below are measured
    // against what that left.
    const auto trimAfterClose = scene.host.trim;

    // The window's own natives find it gone: no body runs, nobody is answered.
    struct Row
    {
        const char* name;
        juce::Array<juce::var> args;
    };
    // The arguments are chosen to leave a mark if a body ran after all: a trim of -3, a bypass, a
    // dip, and a preference turned from true to false.
    const Row windowsOwn[] = {
        { "compareTrim", { -3, true, true } }, { "compareDuck", { true } }, { "copyDiagnostics", {} },
        { "matchLoudness", { false } },        { "call", { juce::var ("chain_state"), juce::var() } },
    };
    RackEditor::matchLoudnessPreference().store (true);
    for (const auto& row : windowsOwn)
    {
        SCOPED_TRACE (row.name);
        EXPECT_FALSE (test::EditorScene::callNative (options, row.name, row.args).has_value());
    }
    EXPECT_FALSE (scene.host.bypassed);
    EXPECT_FALSE (scene.host.dipped);
    EXPECT_EQ (scene.host.trim, trimAfterClose);
    EXPECT_TRUE (RackEditor::matchLoudnessPreference().load());

    // The rack's natives still reach the rack, but nobody is answered.
    EXPECT_FALSE (test::EditorScene::callNative (options, "state", { -1 }).has_value());
    // The typing notice checks the window itself and always answers.
    EXPECT_EQ (jsonOf (test::EditorScene::callNative (options, "typing", { true })), "null");
}

TEST (RackEditor, AnUnsentDraftIsKeptByTheRackAndGivenBackToTheNextWindow)
{
    test::EditorScene scene;
    // Without an argument the native reads the draft; with text it stores it first. Either way it
    // answers with the draft now kept.
    EXPECT_EQ (jsonOf (scene.call ("draft")), R"({"ok": true, "result": ""})");
    EXPECT_EQ (jsonOf (scene.call ("draft", { "make the vocal" })), R"({"ok": true, "result": "make the vocal"})");
    // Only text is a draft: anything else leaves the kept one as it is.
    EXPECT_EQ (jsonOf (scene.call ("draft", { 5 })), R"({"ok": true, "result": "make the vocal"})");

    // The host closes the window and opens a new one: the rack gives the draft back.
    scene.editor.reset();
    // The old window was reset beforehand because a plain assignment would build the new one while
    // the old still lived. Both get the same processor and host, which is how the draft carries
    // over.
    scene.editor = std::make_unique<RackEditor> (scene.processor, scene.host);
    EXPECT_EQ (jsonOf (scene.call ("draft")), R"({"ok": true, "result": "make the vocal"})");
    // Empty text is still text, so it clears the draft, unlike the 5 above.
    EXPECT_EQ (jsonOf (scene.call ("draft", { "" })), R"({"ok": true, "result": ""})");
}

TEST (RackEditor, ClosingTheWindowEndsTheComparisonItLeftOn)
{
    test::EditorScene scene;
    // Leaves on all that a comparison can set: a trim with its flag, the bypass and the dip.
    scene.call ("compareTrim", { -3, true, true });
    scene.call ("compareDuck", { true });
    ASSERT_TRUE (scene.host.bypassed);
    scene.editor.reset();

    // The host is told of the close once, and the trim goes back to 0 with its flag off.
    EXPECT_EQ (scene.host.detached, 1);
    EXPECT_FALSE (scene.host.bypassed);
    ASSERT_TRUE (scene.host.trim.has_value());
    EXPECT_EQ (*scene.host.trim, (std::pair<float, bool> { 0.0f, false }));
    EXPECT_TRUE (scene.host.dipped) << "the rack lifts a dip by itself";
}

// CompareHold remembers the undo steps taken while the output was dipped, so that they can be put
// back later. It sees just the calls noted here; no rack is involved.
TEST (RackEditor, TheComparisonCountsOnlyStepsTakenBackWhileTheOutputIsDipped)
{
    // Builds the answer of a call that worked, with the revision it left the rack at. The pointer
    // from toRawUTF8 lives until the end of the statement, and parse has copied the text by then.
    const auto ok = [] (int revision)
    { return parse (("{\"ok\": true, \"result\": {\"revision\": " + juce::String (revision) + "}}").toRawUTF8()); };
    const auto step = [] (int id) { return parse (("{\"expect_step\": " + juce::String (id) + "}").toRawUTF8()); };
    const auto refused = parse (R"({"ok": false, "error": "nothing to undo"})");

    struct Call
    {
        bool dipped;
        const char* tool;
        juce::var args, result;
    };
    struct Row
    {
        const char* what;
        std::vector<Call> calls;
        // Compared with the revision of the last noted step; another value means the rack was
        // changed in between, and the held steps are void.
        std::int64_t revisionNow;
        std::vector<int> putBack;
    };
    // In the first row steps 5 and 4 are undone, leaving revision 9, so they go back as 4, then 5:
    // the last taken back comes first. In the last row the redo of 4 strikes it off and leaves 5.
    // With the undo at revision 8 and the rack now at 10, nothing is put back.
    const Row rows[] = {
        { "two steps taken back for Previous", { { true, "undo", step (5), ok (8) }, { true, "undo", step (4), ok (9) } }, 9, { 4, 5 } },
        { "and put again for Current", { { true, "undo", step (5), ok (8) }, { true, "redo", step (5), ok (9) } }, 9, {} },
        { "a toolbar undo is no comparison", { { false, "undo", step (5), ok (8) } }, 8, {} },
        { "a refused undo holds nothing", { { true, "undo", step (5), refused } }, 7, {} },
        { "the rack moved since", { { true, "undo", step (5), ok (8) } }, 10, {} },
        { "other tools while dipped", { { true, "chain_edit", juce::var(), ok (8) } }, 8, {} },
        { "one of two put back", { { true, "undo", step (5), ok (8) }, { true, "undo", step (4), ok (9) },
                                   { true, "redo", step (4), ok (10) } }, 10, { 5 } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        CompareHold hold;
        for (const auto& call : row.calls)
        {
            hold.setDipped (call.dipped);
            hold.noteCall (call.tool, call.args, call.result);
            // The dip is lifted after each call, so the held steps have to survive that, and
            // stepsToPutBack is asked with the output no longer dipped.
            hold.setDipped (false);
        }
        std::vector<int> steps;
        for (const auto& id : hold.stepsToPutBack (row.revisionNow))
            steps.push_back ((int) id);
        EXPECT_EQ (steps, row.putBack);
    }
}
} // namespace morlex
