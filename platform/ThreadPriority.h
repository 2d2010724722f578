#pragma once

namespace morlex
{
// the thread whose priority changes -------------------------------------------------------

/** Gives the calling thread the normal scheduling policy and priority (and the process's nice
    value back when it had a higher one); true on success. */
bool setThreadPriorityNormal() noexcept;

/** Gives the calling thread a low priority: the batch policy and, where the thread may undo
    it later, a higher nice value. True when the policy changed. */
bool setThreadPriorityLow() noexcept;
} // namespace morlex
