#include "platform/ModuleReference.h"

#include <dlfcn.h>
#include <pthread.h>

namespace morlex
{
namespace
{
using OpenFunction = void* (*) (const char*, int);
using CloseFunction = int (*) (void*);

// The plug-in's own link routes dlopen through a wrapper that keeps every module it opens
// for good; a reference that is meant to be dropped again is taken with the loader's own.
OpenFunction loaderOpen() noexcept
{
    return reinterpret_cast<OpenFunction> (::dlsym (RTLD_DEFAULT, "dlopen"));
}

CloseFunction loaderClose() noexcept
{
    return reinterpret_cast<CloseFunction> (::dlsym (RTLD_DEFAULT, "dlclose"));
}
} // namespace

void* holdModuleOf (const void* address) noexcept
{
    Dl_info info {};
    if (address == nullptr || ::dladdr (address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == 0)
        return nullptr;

    auto* open = loaderOpen();
    if (open == nullptr)
        return nullptr;

    // The main program answers to no name here and is never unloaded: nothing to hold.
    auto* handle = open (info.dli_fname, RTLD_NOLOAD | RTLD_NOW);
    if (handle == nullptr)
        return nullptr;

    auto* self = open (nullptr, RTLD_NOW);
    if (self != nullptr)
    {
        auto* close = loaderClose();
        if (handle == self && close != nullptr)
        {
            close (handle);
            close (self);
            return nullptr;
        }
        if (close != nullptr)
            close (self);
    }
    return handle;
}

void* holdLoadedModule (const juce::File& file) noexcept
{
    auto* open = loaderOpen();
    const auto path = file.getFullPathName();
    return open != nullptr && path.isNotEmpty() ? open (path.toRawUTF8(), RTLD_NOLOAD | RTLD_NOW) : nullptr;
}

void* moduleSymbol (void* handle, const char* name) noexcept
{
    return handle != nullptr && name != nullptr ? ::dlsym (handle, name) : nullptr;
}

void dropModuleReference (void* handle) noexcept
{
    if (handle == nullptr)
        return;

    auto* close = loaderClose();
    if (close == nullptr)
        return;

    // The thread begins in the loader's dlclose and ends there, so when this drop unloads the
    // module that called it, no frame of that module waits on this thread.
    pthread_attr_t attributes;
    if (::pthread_attr_init (&attributes) == 0)
    {
        ::pthread_attr_setdetachstate (&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const auto start = reinterpret_cast<void* (*) (void*)> (reinterpret_cast<void (*)()> (close));
        const bool started = ::pthread_create (&thread, &attributes, start, handle) == 0;
        ::pthread_attr_destroy (&attributes);
        if (started)
            return;
    }
    close (handle);
}
} // namespace morlex
