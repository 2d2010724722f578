#include "support/AudioThreadProbe.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <dlfcn.h>
#include <pthread.h>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
 #define HALVARDIN_PROBE_COUNTS 0
#elif defined(__has_feature)
 #if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  #define HALVARDIN_PROBE_COUNTS 0
 #endif
#endif
#ifndef HALVARDIN_PROBE_COUNTS
 #define HALVARDIN_PROBE_COUNTS 1
#endif

namespace
{
thread_local bool armed = false;
thread_local int allocationCount = 0;
thread_local int lockCount = 0;
} // namespace

namespace morlex::test
{
AudioThreadProbe::AudioThreadProbe()
{
    allocationCount = 0;
    lockCount = 0;
    armed = true;
}

AudioThreadProbe::~AudioThreadProbe() { armed = false; }

bool AudioThreadProbe::available() { return HALVARDIN_PROBE_COUNTS != 0; }
int AudioThreadProbe::allocations() const { return allocationCount; }
int AudioThreadProbe::blockingLocks() const { return lockCount; }
} // namespace morlex::test

#if HALVARDIN_PROBE_COUNTS
namespace
{
void* countedAllocation (std::size_t size)
{
    if (armed)
        ++allocationCount;
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* countedAlignedAllocation (std::size_t size, std::align_val_t alignment)
{
    if (armed)
        ++allocationCount;
    void* p = nullptr;
    if (posix_memalign (&p, std::max (sizeof (void*), (std::size_t) alignment), size == 0 ? 1 : size) != 0)
        throw std::bad_alloc();
    return p;
}
} // namespace

#define PROBE_EXPORT __attribute__ ((visibility ("default")))

PROBE_EXPORT void* operator new (std::size_t size) { return countedAllocation (size); }
PROBE_EXPORT void* operator new[] (std::size_t size) { return countedAllocation (size); }
PROBE_EXPORT void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAllocation (size); } catch (...) { return nullptr; }
}
PROBE_EXPORT void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAllocation (size); } catch (...) { return nullptr; }
}
PROBE_EXPORT void* operator new (std::size_t size, std::align_val_t a) { return countedAlignedAllocation (size, a); }
PROBE_EXPORT void* operator new[] (std::size_t size, std::align_val_t a) { return countedAlignedAllocation (size, a); }
PROBE_EXPORT void operator delete (void* p) noexcept { std::free (p); }
PROBE_EXPORT void operator delete[] (void* p) noexcept { std::free (p); }
PROBE_EXPORT void operator delete (void* p, std::size_t) noexcept { std::free (p); }
PROBE_EXPORT void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
PROBE_EXPORT void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
PROBE_EXPORT void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
PROBE_EXPORT void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
PROBE_EXPORT void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

// A blocking mutex wait on the armed thread is counted; trylock is not, since a single
// try is what a real-time thread may do.
extern "C" PROBE_EXPORT int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    using LockFn = int (*) (pthread_mutex_t*);
    static const LockFn real = reinterpret_cast<LockFn> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
    if (armed)
        ++lockCount;
    return real (mutex);
}
#endif
