/*
 * Hands out zeroed float storage, clearing it in place while a request fits the pages held and
 * replacing the pages when it does not.
 */
#include "measure/meters/PageBuffer.h"

#include "platform/MemoryPages.h"

#include <cstring>
#include <limits>

namespace morlex
{
PageBuffer::~PageBuffer() { release(); }

bool PageBuffer::assignZeros (std::size_t count) noexcept
{
    if (count > capacity)
    {
        release();
        // Keeps the byte count below from wrapping round to a small allocation.
        if (count > std::numeric_limits<std::size_t>::max() / sizeof (float))
            return false;
        // Fresh pages come zero-filled.
        samples = static_cast<float*> (allocatePages (count * sizeof (float)));
        if (samples == nullptr)
            return false;
        capacity = count;
    }
    else if (count > 0)
    {
        std::memset (samples, 0, count * sizeof (float));
    }
    used = count;
    return true;
}

void PageBuffer::release() noexcept
{
    freePages (samples);
    samples = nullptr;
    capacity = used = 0;
}
} // namespace morlex
