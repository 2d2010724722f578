#pragma once

#include <cerrno>
#include <csignal>

namespace morlex::test
{
/** Whether a process of that id is there, ours or another user's. */
inline bool processExists (int pid) { return pid > 0 && (::kill (pid, 0) == 0 || errno == EPERM); }
} // namespace morlex::test
