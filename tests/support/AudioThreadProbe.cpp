/*
 * Counts allocations, mutex locks and waits by replacing operator new and the C library functions
 * of the same names in the test executable. Each replacement checks the calling thread's armed
 * flag, adds to a counter if it is set, then does the real work. Constructing a probe clears the
 * thread's counters and arms it; destroying the probe disarms it. This state belongs to the thread
 * rather than the object, so keep one probe per thread at a time and read it on that thread.
 */
#include "support/AudioThreadProbe.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
 // GCC announces sanitizers through these macros, Clang through __has_feature. That one is tested
 // in a nested #if because a preprocessor without it could not parse the call.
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
// Plain thread_locals of the executable: reading them never allocates, so the
// allocation functions below may read them.
thread_local bool armed = false;
thread_local int allocationCount = 0;
thread_local int lockCount = 0;
thread_local int waitCount = 0;
// Shared by all threads and not reset by a new probe, so compare two readings rather than
// expecting zero at the start.
std::atomic<int> armedWaits { 0 };
} // namespace

namespace morlex::test
{
AudioThreadProbe::AudioThreadProbe()
{
    allocationCount = 0;
    lockCount = 0;
    waitCount = 0;
    armed = true;
}

AudioThreadProbe::~AudioThreadProbe() { armed = false; }

bool AudioThreadProbe::available() { return HALVARDIN_PROBE_COUNTS != 0; }
int AudioThreadProbe::allocations() const { return allocationCount; }
int AudioThreadProbe::blockingLocks() const { return lockCount; }
int AudioThreadProbe::waits() const { return waitCount; }
int AudioThreadProbe::waitsOfArmedThreads() { return armedWaits.load(); }
} // namespace morlex::test

#if HALVARDIN_PROBE_COUNTS
// glibc's own entry points to its allocator: the counted functions forward to them, so
// that nothing is counted twice and no lookup (which itself allocates) is needed.
extern "C" void* __libc_malloc (std::size_t);
extern "C" void* __libc_calloc (std::size_t, std::size_t);
extern "C" void* __libc_realloc (void*, std::size_t);

namespace
{
void countAllocation()
{
    if (armed)
        ++allocationCount;
}

void countWait()
{
    if (armed)
    {
        ++waitCount;
        // Relaxed order is enough: the number stands alone and publishes no other data.
        armedWaits.fetch_add (1, std::memory_order_relaxed);
    }
}

template <typename Fn>
Fn next (const char* name)
{
    // RTLD_NEXT searches the libraries after this one and so finds the real function; a plain
    // lookup by name could return the replacement, which would then call itself without end.
    return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
}

void* countedAllocation (std::size_t size)
{
    countAllocation();
    // operator new must return a non-null pointer even for size 0, while malloc may return null
    // there, so 0 asks for 1 byte.
    if (void* p = __libc_malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* countedAlignedAllocation (std::size_t size, std::align_val_t alignment)
{
    countAllocation();
    void* p = nullptr;
    // posix_memalign rejects an alignment below the size of a pointer, so 4 is raised to 8 on a
    // 64-bit system. It reports failure through its result, not errno.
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
    // An exception leaving a noexcept function would end the process, so failure becomes null, as
    // callers of the nothrow form expect.
    try { return countedAllocation (size); } catch (...) { return nullptr; }
}
PROBE_EXPORT void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAllocation (size); } catch (...) { return nullptr; }
}
PROBE_EXPORT void* operator new (std::size_t size, std::align_val_t a) { return countedAlignedAllocation (size, a); }
PROBE_EXPORT void* operator new[] (std::size_t size, std::align_val_t a) { return countedAlignedAllocation (size, a); }
// One free serves every form, since memory from both malloc and posix_memalign goes back through
// it. Deallocations are not counted.
PROBE_EXPORT void operator delete (void* p) noexcept { std::free (p); }
PROBE_EXPORT void operator delete[] (void* p) noexcept { std::free (p); }
PROBE_EXPORT void operator delete (void* p, std::size_t) noexcept { std::free (p); }
PROBE_EXPORT void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
PROBE_EXPORT void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
PROBE_EXPORT void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
PROBE_EXPORT void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
PROBE_EXPORT void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

// The framework's containers and C code allocate through these rather than operator new.
extern "C" PROBE_EXPORT void* malloc (std::size_t size)
{
    countAllocation();
    return __libc_malloc (size);
}

extern "C" PROBE_EXPORT void* calloc (std::size_t count, std::size_t size)
{
    countAllocation();
    return __libc_calloc (count, size);
}

extern "C" PROBE_EXPORT void* realloc (void* p, std::size_t size)
{
    // Counted on every call, even when the block shrinks or stays in place.
    countAllocation();
    return __libc_realloc (p, size);
}

// A blocking mutex wait on the armed thread is counted; trylock is not, since a single
// try is what a real-time thread may do.
extern "C" PROBE_EXPORT int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    static const auto real = next<int (*) (pthread_mutex_t*)> ("pthread_mutex_lock");
    // Counted without asking whether the mutex is held, so an uncontended lock counts as well.
    if (armed)
        ++lockCount;
    return real (mutex);
}

// Spin locks wait without a mutex: by spinning in pthread_spin_lock, or (the framework's
// SpinLock) by yielding the processor between tries.
extern "C" PROBE_EXPORT int pthread_spin_lock (pthread_spinlock_t* lock)
{
    static const auto real = next<int (*) (pthread_spinlock_t*)> ("pthread_spin_lock");
    // Counted before waiting, so another thread reading waitsOfArmedThreads can see the wait while
    // it still lasts.
    countWait();
    return real (lock);
}

extern "C" PROBE_EXPORT int sched_yield() noexcept
{
    static const auto real = next<int (*)()> ("sched_yield");
    countWait();
    return real();
}

extern "C" PROBE_EXPORT int nanosleep (const struct timespec* duration, struct timespec* remaining)
{
    static const auto real = next<int (*) (const struct timespec*, struct timespec*)> ("nanosleep");
    countWait();
    return real (duration, remaining);
}

extern "C" PROBE_EXPORT int clock_nanosleep (clockid_t clock, int flags, const struct timespec* duration,
                                             struct timespec* remaining)
{
    static const auto real = next<int (*) (clockid_t, int, const struct timespec*, struct timespec*)> ("clock_nanosleep");
    countWait();
    return real (clock, flags, duration, remaining);
}

extern "C" PROBE_EXPORT int usleep (useconds_t microseconds)
{
    static const auto real = next<int (*) (useconds_t)> ("usleep");
    countWait();
    return real (microseconds);
}
#endif
