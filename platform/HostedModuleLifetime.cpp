// Linked into the plug-in binary only, with --wrap=dlopen and --wrap=dlsym.
//
// The plug-ins this library hosts are often hosted by the host itself as well, and one
// loaded module serves both. When the last rack of a process goes, this library's copy of
// JUCE shuts down and would call each hosted module's ModuleExit and close it; a module
// that does not count its entries then tears down the factory the host still uses, and the
// host's next instance of that plug-in crashes. So the modules this library opens stay
// loaded for the life of the process and are never told to exit by it: their ModuleExit is
// the host's to call, or nobody's.
#include <cstring>

#include <dlfcn.h>

extern "C"
{
void* __real_dlopen (const char* file, int flags);
void* __real_dlsym (void* handle, const char* name);

namespace
{
bool keepModuleLoaded() { return true; }
} // namespace

void* __wrap_dlopen (const char* file, int flags)
{
    return __real_dlopen (file, file != nullptr ? (flags | RTLD_NODELETE) : flags);
}

void* __wrap_dlsym (void* handle, const char* name)
{
    if (name != nullptr && std::strcmp (name, "ModuleExit") == 0)
        return reinterpret_cast<void*> (&keepModuleLoaded);
    return __real_dlsym (handle, name);
}
}
