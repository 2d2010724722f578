/*
 * Turns message kinds and texts into newline-ended lines and back, and cuts a byte stream into
 * such lines. One word table serves both directions, so a listed kind is read back as it was
 * written. Received bytes go through feed, then next is called until it gives nothing, and each
 * line goes to parse. Only the reader keeps state between calls.
 */
#include "surfaces/webview/WebViewProtocol.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace morlex
{
namespace
{
// Kind::other has no row, as parse answers it when no word matches; a new kind needs a row to be
// written or recognised.
constexpr std::pair<WebViewProtocol::Kind, const char*> words[] = {
    { WebViewProtocol::Kind::load, "load" },
    { WebViewProtocol::Kind::quit, "quit" },
    { WebViewProtocol::Kind::window, "window" },
    { WebViewProtocol::Kind::loaded, "loaded" },
    { WebViewProtocol::Kind::loadFailed, "load-failed" },
    { WebViewProtocol::Kind::unavailable, "unavailable" },
    { WebViewProtocol::Kind::failed, "failed" },
    { WebViewProtocol::Kind::hide, "hide" },
    { WebViewProtocol::Kind::show, "show" },
};

const char* wordFor (WebViewProtocol::Kind kind)
{
    for (const auto& [k, word] : words)
        if (k == kind)
            return word;
    return "";
}
} // namespace

std::string WebViewProtocol::line (Kind kind, const std::string& text)
{
    std::string out = wordFor (kind);
    if (! text.empty())
    {
        out += ' ';
        for (const char c : text)
            out += ((unsigned char) c < 0x20 || c == 0x7f) ? ' ' : c;
    }
    // One byte is kept for the newline, so the finished line never passes 4096 bytes.
    if (out.size() > maxLineBytes - 1)
    {
        out.resize (maxLineBytes - 1);
        // Never end inside a UTF-8 sequence: drop continuation bytes and the lead byte they follow.
        while (! out.empty() && ((unsigned char) out.back() & 0xc0) == 0x80)
            out.pop_back();
        if (! out.empty() && ((unsigned char) out.back() & 0x80) != 0)
            out.pop_back();
    }
    return out + '\n';
}

WebViewProtocol::Message WebViewProtocol::parse (const std::string& line)
{
    const auto space = line.find (' ');
    const auto word = line.substr (0, space);
    for (const auto& [kind, name] : words)
        if (word == name)
            return { kind, space == std::string::npos ? std::string() : line.substr (space + 1) };
    return { Kind::other, line };
}

std::optional<unsigned long> WebViewProtocol::windowId (const std::string& text)
{
    // X ids fit in 29 bits; anything longer than ten digits is no window of the helper's.
    if (text.empty() || text.size() > 10 || ! std::all_of (text.begin(), text.end(), [] (char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto value = std::stoul (text);
    // Ten digits can still be too large: 4294967296 passes the length check and is refused here.
    if (value == 0 || value > 0xffffffffUL)
        return std::nullopt;
    return value;
}

bool WebViewProtocol::isPageAddress (const std::string& pageAddress, const std::string& address)
{
    // Without the first test, an empty address would match while no page address is set.
    return ! pageAddress.empty() && address == pageAddress;
}

void WebViewProtocol::LineReader::feed (const char* data, std::size_t size)
{
    while (size > 0)
    {
        const auto* newline = static_cast<const char*> (std::memchr (data, '\n', size));
        const auto take = newline != nullptr ? (std::size_t) (newline - data) : size;
        // A line may come in pieces, so the held part counts too: with 4000 bytes held, 97 more
        // drop it. The flag outlasts the call, so the rest of that line is not taken for a new
        // one.
        if (! discarding && partial.size() + take > maxLineBytes)
        {
            discarding = true;
            partial.clear();
        }
        if (! discarding)
            partial.append (data, take);
        if (newline == nullptr)
            return;
        if (discarding)
            ++dropped;
        else
            complete.push_back (std::move (partial));
        // A moved-from string has unspecified content; clearing it makes the next line start
        // empty.
        partial.clear();
        discarding = false;
        data = newline + 1;
        size -= take + 1;
    }
}

std::optional<std::string> WebViewProtocol::LineReader::next()
{
    if (complete.empty())
        return std::nullopt;
    auto line = std::move (complete.front());
    complete.pop_front();
    return line;
}
} // namespace morlex
