#include "platform/MemoryPages.h"

#include <limits>
#include <sys/mman.h>
#include <unistd.h>

namespace morlex
{
namespace
{
std::size_t pageSize() noexcept
{
    static const auto size = (std::size_t) ::sysconf (_SC_PAGESIZE);
    return size;
}
} // namespace

void* allocatePages (std::size_t bytes) noexcept
{
    const auto page = pageSize();

    if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() - 2 * page)
        return nullptr;

    // One page in front of the caller's pages records the mapping's length, so that
    // freePages needs nothing but the pointer and the caller's pages stay page-aligned.
    const auto length = page + (bytes + page - 1) / page * page;
    void* base = ::mmap (nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    if (base == MAP_FAILED)
        return nullptr;

    *static_cast<std::size_t*> (base) = length;
    return static_cast<char*> (base) + page;
}

void freePages (void* pages) noexcept
{
    if (pages == nullptr)
        return;

    void* base = static_cast<char*> (pages) - pageSize();
    ::munmap (base, *static_cast<std::size_t*> (base));
}
} // namespace morlex
