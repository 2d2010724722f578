// The page server reads HTTP requests from loopback connections that any local program may
// open: no bytes may make the reading of a request misbehave, whether they come as the head
// alone or through a connection that ends where the bytes end.
#include "FuzzInput.h"
#include "surfaces/webview/IncomingRequest.h"

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    fuzz::onSmallStack ([&]
    {
        // The head as the server judges it: found in the bytes received, parsed, its body's
        // length read; then the body completed from a connection that ends where the bytes end.
        const auto* bytes = reinterpret_cast<const char*> (data);
        const auto end = IncomingRequest::headEnd (bytes, size);
        if (end == 0 || end > IncomingRequest::maxHeaderBytes)
            return;
        IncomingRequest request;
        if (request.parseHead (bytes, end - 4) != 0)
            return;
        std::size_t bodyLength = 0;
        if (request.declaredBodyLength (bodyLength) != 0)
            return;
        if (bodyLength > IncomingRequest::maxBodyBytes)
            __builtin_trap();

        // The bytes after the head come partly with it and partly through the connection.
        const auto after = size - end;
        const auto already = after / 2;
        int ends[2];
        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        std::thread writer ([&]
        {
            std::size_t sent = end + already;
            while (sent < size)
            {
                const auto n = ::send (ends[1], data + sent, size - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += (std::size_t) n;
            }
            ::shutdown (ends[1], SHUT_WR);
        });
        const auto outcome = request.readBody (ends[0], -1, deadlineAfter (2000), bytes + end, already);
        ::shutdown (ends[0], SHUT_RDWR);
        writer.join();
        ::close (ends[0]);
        ::close (ends[1]);
        if (outcome.complete && (outcome.refusal != 0 || request.body.getSize() != bodyLength))
            __builtin_trap();
    });
    return 0;
}
