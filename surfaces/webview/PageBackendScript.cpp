/*
 * Builds a copy of a page's HTML with the bridge script element inserted, leaving the input
 * untouched. injectInto searches the raw bytes for the opening head tag and falls back to offset
 * 0; the element comes from script(), which builds it on first use and shares it afterwards.
 */
#include "surfaces/webview/PageBackendScript.h"

#include <HalvardinResources.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace morlex
{
namespace
{
// The script of surfaces/webview/backend.js in its element, made once.
const std::string& script()
{
    static const std::string element = "<script>\n"
                                       + std::string (HalvardinResources::backend_js,
                                                      (std::size_t) HalvardinResources::backend_jsSize)
                                       + "</script>\n";
    return element;
}
} // namespace

std::vector<std::byte> PageBackendScript::injectInto (const std::vector<std::byte>& html)
{
    const auto* begin = reinterpret_cast<const char*> (html.data());
    const auto* end = begin + html.size();
    static const char head[] = "<head";
    // Only the page's byte is lowered, as the pattern is lower case already; head + 5 leaves out
    // the terminating null.
    const auto* found = std::search (begin, end, head, head + 5, [] (char a, char b)
                                     { return std::tolower ((unsigned char) a) == b; });
    std::size_t at = 0;
    // The byte after the match must end the tag name, so "<header>" does not count. In
    // "<html><head><title>" the closing bracket is at index 11, so at becomes 12.
    if (found != end && found + 5 < end && (found[5] == '>' || std::isspace ((unsigned char) found[5])))
        if (const auto* close = std::find (found, end, '>'); close != end)
            at = (std::size_t) (close + 1 - begin);

    const auto& element = script();
    std::vector<std::byte> out;
    out.reserve (html.size() + element.size());
    out.insert (out.end(), html.begin(), html.begin() + (std::ptrdiff_t) at);
    const auto* bytes = reinterpret_cast<const std::byte*> (element.data());
    out.insert (out.end(), bytes, bytes + element.size());
    out.insert (out.end(), html.begin() + (std::ptrdiff_t) at, html.end());
    return out;
}
} // namespace morlex
