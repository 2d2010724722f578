/*
 * Checks a line-based text protocol in both directions: a kind and a text become one line ended by
 * a newline, and a received line, without that newline, is parsed back into a kind and a text.
 * Further tests cover which texts count as a window number or as the page's address, and the
 * reader that splits incoming chunks into lines. Each test walks a table of inputs and expected
 * results, and the trace set for a row tells which one failed.
 */
#include "surfaces/webview/WebViewProtocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace morlex
{
using Kind = WebViewProtocol::Kind;

TEST (WebViewProtocol, LinesSayOneThingEachAndCarryNoControlCharacters)
{
    struct Row
    {
        Kind kind;
        std::string text, line;
    };
    // A control character becomes one space instead of vanishing, so the "\r" that ends the
    // load-failed text leaves a space before the newline. A kind without text gets no trailing
    // space: "quit\n".
    const Row rows[] = {
        { Kind::load, "http://127.0.0.1:5/t/", "load http://127.0.0.1:5/t/\n" },
        { Kind::quit, "", "quit\n" },
        { Kind::window, "4194307", "window 4194307\n" },
        { Kind::loaded, "", "loaded\n" },
        { Kind::loadFailed, "Could not connect:\nrefused\r", "load-failed Could not connect: refused \n" },
        { Kind::unavailable, "lib lacks x\tand y", "unavailable lib lacks x and y\n" },
        { Kind::failed, "no display", "failed no display\n" },
        { Kind::hide, "", "hide\n" },
        { Kind::show, "", "show\n" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.line);
        const auto line = WebViewProtocol::line (row.kind, row.text);
        EXPECT_EQ (line, row.line);
        // parse takes a line as the reader hands it out, without its newline. Only the kind is
        // compared, because a text that held control characters does not come back as it went in.
        const auto message = WebViewProtocol::parse (line.substr (0, line.size() - 1));
        EXPECT_EQ (message.kind, row.kind);
    }

    // The first word must match as a whole and in its case: "windows 12" is not a window message,
    // and "QUIT" is not quit.
    const std::pair<std::string, Kind> heard[] = {
        { "window 12", Kind::window }, { "windows 12", Kind::other }, { "", Kind::other }, { "QUIT", Kind::other },
        { "/usr/bin/morlex_webview: error while loading shared libraries", Kind::other }, { "loaded", Kind::loaded },
    };
    for (const auto& [line, kind] : heard)
    {
        SCOPED_TRACE (line);
        const auto message = WebViewProtocol::parse (line);
        EXPECT_EQ (message.kind, kind);
        if (kind == Kind::other)
        {
            EXPECT_EQ (message.text, line) << "the whole line, for the log";
        }
    }

    // A long text is cut to fit one line, never inside a character.
    std::string long_ (5000, 'a');
    long_ += "\xc3\xa9\xc3\xa9\xc3\xa9";
    // "failed " takes 7 bytes and the b's 4085, so the first two-byte character starts at offset
    // 4092.
    const auto cut = WebViewProtocol::line (Kind::failed, std::string (4085, 'b') + "\xc3\xa9" + long_);
    // The limit counts the newline too.
    EXPECT_LE (cut.size(), WebViewProtocol::maxLineBytes);
    EXPECT_EQ (cut.back(), '\n');
    EXPECT_EQ (cut.find ('\n'), cut.size() - 1);
    // 0xc3 is the first byte of the two-byte character; as the last byte before the newline it
    // would mean the cut had split the pair.
    EXPECT_NE ((unsigned char) cut[cut.size() - 2], 0xc3);
}

TEST (WebViewProtocol, OnlyAPlainWindowNumberIsAWindow)
{
    // The range is 1 to 4294967295, the largest 32-bit value. One more is refused even where
    // unsigned long has 64 bits and could hold it.
    const std::pair<std::string, std::optional<unsigned long>> rows[] = {
        { "4194307", 4194307UL }, { "1", 1UL },         { "0", std::nullopt },     { "", std::nullopt },
        { "-5", std::nullopt },   { "12a", std::nullopt }, { " 12", std::nullopt }, { "0x400003", std::nullopt },
        { "99999999999", std::nullopt }, { "4294967295", 4294967295UL }, { "4294967296", std::nullopt },
    };
    for (const auto& [text, id] : rows)
    {
        SCOPED_TRACE (text);
        EXPECT_EQ (WebViewProtocol::windowId (text), id);
    }
}

TEST (WebViewProtocol, TheViewGoesOnlyToThePagesOwnAddress)
{
    const std::string root = "http://127.0.0.1:41000/0123456789abcdef0123456789abcdef/";
    // Only the exact string passes: a missing final slash, an added query or fragment, another
    // port or an upper-case scheme is enough to refuse it.
    const std::pair<std::string, bool> rows[] = {
        { root, true },
        { root + "index.html", false },
        { root + "?x=1", false },
        { root + "#top", false },
        { root.substr (0, root.size() - 1), false },
        { "http://127.0.0.1:41001/0123456789abcdef0123456789abcdef/", false },
        { "http://127.0.0.1:1/", false },
        { "https://example.com/", false },
        { "data:text/plain,x", false },
        { "about:blank", false },
        { "HTTP://127.0.0.1:41000/0123456789abcdef0123456789abcdef/", false },
    };
    for (const auto& [address, allowed] : rows)
    {
        SCOPED_TRACE (address);
        EXPECT_EQ (WebViewProtocol::isPageAddress (root, address), allowed);
    }
    // Two empty strings are equal, so comparing alone would let this one through.
    EXPECT_FALSE (WebViewProtocol::isPageAddress ("", "")) << "before it has its page, the view goes nowhere";
}

TEST (WebViewProtocol, TheReaderHoldsAtMostOneBoundedLine)
{
    struct Row
    {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::size_t dropped;
    };
    const std::string longest (WebViewProtocol::maxLineBytes, 'x');
    const std::string tooLong (WebViewProtocol::maxLineBytes + 1, 'y');
    // A line over the limit counts as dropped once its newline arrives, and once however many
    // chunks it came in; the "zzz" that ends one is discarded with it. The endless line never
    // ends, so its count stays 0.
    const Row rows[] = {
        { "whole lines in one chunk", { "window 5\nloaded\n" }, { "window 5", "loaded" }, 0 },
        { "a line split across chunks", { "win", "dow 5", "\nlo" }, { "window 5" }, 0 },
        { "an empty line", { "\n\n" }, { "", "" }, 0 },
        { "no newline yet", { "loaded" }, {}, 0 },
        { "the longest line", { longest + "\n" }, { longest }, 0 },
        { "a line too long, in one chunk", { tooLong + "\nloaded\n" }, { "loaded" }, 1 },
        { "a line too long, in pieces", { tooLong.substr (0, 3000), tooLong.substr (3000), "zzz\nloaded\n" }, { "loaded" }, 1 },
        { "an endless line", { tooLong, tooLong, tooLong }, {}, 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        WebViewProtocol::LineReader reader;
        std::vector<std::string> lines;
        for (const auto& chunk : row.chunks)
        {
            reader.feed (chunk.data(), chunk.size());
            // One chunk can complete several lines, so the reader is drained after each feed. An
            // empty line must still count as a result here, or "\n\n" would not give two.
            while (auto line = reader.next())
                lines.push_back (*line);
        }
        EXPECT_EQ (lines, row.lines);
        EXPECT_EQ (reader.droppedLines(), row.dropped);
    }
}
} // namespace morlex
