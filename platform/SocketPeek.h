#pragma once

namespace morlex
{
// any thread: stateless -------------------------------------------------------------------

/** Peeks one byte of a connected socket (a POSIX descriptor) without taking it: true when the
    peer closed or the connection is gone. */
bool isPeerClosed (int socketHandle) noexcept;
} // namespace morlex
