#pragma once

#include <cstddef>

namespace morlex
{
// any thread: stateless -------------------------------------------------------------------

/** Zero-filled read-write memory in whole pages, page-aligned; nullptr when the system refuses. */
void* allocatePages (std::size_t bytes) noexcept;

/** Releases a region from allocatePages whole; nullptr is ignored. */
void freePages (void* pages) noexcept;
} // namespace morlex
