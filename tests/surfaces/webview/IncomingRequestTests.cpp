// The bytes of a request come from any local program: broken UTF-8 anywhere in its head is read
// within its bytes (run under AddressSanitizer, which sees a read or copy beyond them).
#include "surfaces/webview/IncomingRequest.h"

#include <gtest/gtest.h>

#include <string>

using namespace morlex;

TEST (HttpRequestLifetime, AHeadOfBrokenUtf8IsReadWithinItsBytesAndRefusedOrReadAsText)
{
    const std::string broken (60, '\x83');
    struct Case
    {
        const char* name;
        std::string head;
        int status;
    };
    const Case cases[] = {
        { "in a header's name", "POST /native HTTP/1.1\r\nHost: 127.0.0.1\r\nConten" + broken, 400 },
        { "in a header's value", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + broken, 0 },
        { "in the target", "GET /" + broken + " HTTP/1.1\r\nHost: 127.0.0.1", 0 },
        { "a lead byte without its sequence", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: \xf0\x9f", 0 },
        { "lead bytes only", std::string (40, '\xe2'), 400 },
        { "the head a fuzzer sent", "POST /native/chatSend HTTP/1.1\r\nHost: 127.0.0.1\r\nConten" + std::string (109, '\x83')
                                        + "t-Ty\nHost: 063.0.0.1\r\nContent-Type: application/json\r\nConte" + std::string (29, '\xff')
                                        + "nt-Length: 2\x17", 400 },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        IncomingRequest request;
        EXPECT_EQ (request.parseHead (row.head.data(), row.head.size()), row.status);
    }
}
