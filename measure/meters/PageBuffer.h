#pragma once

#include <cstddef>

namespace morlex
{
/**
    A float array in whole pages from the operating system, for the big buffers that the audio
    thread writes into (the loudness FIFO, the mono ring). It is sized off the audio thread and
    keeps its pages when asked for the same size or less. A refused allocation leaves it empty;
    its owners then measure nothing rather than fail.
*/
class PageBuffer final
{
public:
    PageBuffer() = default;
    ~PageBuffer();

    // preparing thread ------------------------------------------------------------------
    /** Holds count zeros afterwards; false (and empty) when the pages were refused. */
    bool assignZeros (std::size_t count) noexcept;
    void release() noexcept;

    // any thread, while nobody resizes --------------------------------------------------
    float* data() const noexcept { return samples; }
    std::size_t size() const noexcept { return used; }
    bool empty() const noexcept { return used == 0; }

    PageBuffer (const PageBuffer&) = delete;
    PageBuffer& operator= (const PageBuffer&) = delete;

private:
    float* samples = nullptr;
    std::size_t capacity = 0, used = 0;
};
} // namespace morlex
