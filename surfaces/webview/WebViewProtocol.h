#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace morlex
{
/**
    The line protocol between the plug-in and its web-view helper program, morlex_webview,
    over the one socket they share: UTF-8 lines ended by "\n", a word and an optional text
    after one space. Both sides read it through LineReader, so neither can be made to hold
    more than maxLineBytes of a line. Plain C++ without the framework: the helper links only
    GTK and WebKitGTK.

    Plug-in to helper: "load <address>" (the page's own address; it is not put on the command
    line, where every user of the computer could read its token), "quit", and "hide" when the
    view can no longer be seen (its window is hidden or minimised) and "show" when it can
    again: an embedded view stays mapped inside an embedder that is not, so only the plug-in
    knows, and a hidden page draws nothing.
    Helper to plug-in: "window <X window id>" once its window can be embedded, "loaded" when a
    load ended, "load-failed <reason>" when it failed, "unavailable <problem>" when WebKitGTK
    cannot be used, "failed <reason>" when the helper cannot go on. Anything else (such as
    the system loader's complaint on the helper's standard error) arrives as Kind::other.
*/
struct WebViewProtocol
{
    static constexpr std::size_t maxLineBytes = 4096;

    enum class Kind
    {
        load,
        quit,
        window,
        loaded,
        loadFailed,
        unavailable,
        failed,
        hide,
        show,
        other
    };

    struct Message
    {
        Kind kind = Kind::other;
        std::string text; // the words after the first, or the whole line for Kind::other
    };

    /** One line of the protocol, newline included; the text is made safe to stand in a line
        (no control characters) and cut to fit maxLineBytes. */
    static std::string line (Kind kind, const std::string& text = {});

    /** What one line (without its newline) says. */
    static Message parse (const std::string& line);

    /** The X window id of a "window" message; none unless it is a plain positive decimal number. */
    static std::optional<unsigned long> windowId (const std::string& text);

    /** True only for the page's own address itself: the view never goes anywhere else, not
        even to another file under the same address. */
    static bool isPageAddress (const std::string& pageAddress, const std::string& address);

    /**
        Splits what a socket gives into lines, holding at most maxLineBytes of a line: a longer
        line is dropped whole, up to its newline, and counted.
    */
    class LineReader
    {
    public:
        void feed (const char* data, std::size_t size);

        /** The next whole line, without its newline; none until one is complete. */
        std::optional<std::string> next();

        std::size_t droppedLines() const noexcept { return dropped; }

    private:
        std::deque<std::string> complete;
        std::string partial;
        bool discarding = false;
        std::size_t dropped = 0;
    };
};
} // namespace morlex
