// The page server reads HTTP requests from loopback connections that any local program may
// open: no bytes may make the reading of a request misbehave, whether they come as the head
// alone or through a connection that ends where the bytes end.
#include "FuzzInput.h"
#include "surfaces/webview/HttpRequest.h"

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    fuzz::onSmallStack ([&]
    {
        HttpRequest head;
        head.parseHead (reinterpret_cast<const char*> (data), size);

        int ends[2];
        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        std::thread writer ([&]
        {
            std::size_t sent = 0;
            while (sent < size)
            {
                const auto n = ::send (ends[1], data + sent, size - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += (std::size_t) n;
            }
            ::shutdown (ends[1], SHUT_WR);
        });
        HttpRequest request;
        const auto outcome = request.read (ends[0], -1, 2000);
        ::shutdown (ends[0], SHUT_RDWR);
        writer.join();
        ::close (ends[0]);
        ::close (ends[1]);
        if (outcome.complete && (outcome.refusal != 0 || request.body.getSize() > HttpRequest::maxBodyBytes))
            __builtin_trap();
    });
    return 0;
}
