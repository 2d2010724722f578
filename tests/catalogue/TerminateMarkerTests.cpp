/*
 * Checks that a shared library which installs a terminate handler takes it away again when
 * unloaded. MarkerLibrary opens the module and looks up its exported C functions; the test
 * installs, unloads and compares std::get_terminate() with the handler saved at the start, then
 * repeats this with a foreign handler set on top.
 */
#include "support/CrashGuardTestSupport.h"

#include "catalogue/CrashGuardProcess.h"

#include <dlfcn.h>
#include <exception>

namespace morlex
{
using namespace test;

namespace
{
[[noreturn]] void otherHandler() { std::abort(); }

/** The marker library, loaded for the test's scope. */
struct MarkerLibrary
{
    MarkerLibrary() : handle (::dlopen (HALVARDIN_TERMINATE_MARKER_MODULE, RTLD_NOW | RTLD_LOCAL)) {}
    ~MarkerLibrary() { unload(); }

    void unload()
    {
        if (handle != nullptr)
            ::dlclose (handle);
        // Cleared so that the destructor does not close the handle again after an explicit
        // unload().
        handle = nullptr;
    }

    template <typename Function>
    Function* find (const char* name) const { return reinterpret_cast<Function*> (::dlsym (handle, name)); }

    void* handle;
};
} // namespace

TEST (TerminateMarkerLifetime, UnloadingTheLibraryPutsThePreviousHandlerBack)
{
    TemporaryFolder data;
    const auto original = std::get_terminate();
    {
        MarkerLibrary library;
        ASSERT_NE (library.handle, nullptr) << ::dlerror();
        auto* install = library.find<void (const char*)> ("halvardinInstallTerminateMarker");
        auto* path = library.find<const char*()> ("halvardinTerminateMarkerPath");
        ASSERT_TRUE (install != nullptr && path != nullptr);

        install (data.get().getFullPathName().toRawUTF8());
        EXPECT_NE (std::get_terminate(), original);
        EXPECT_EQ (juce::String (path()),
                   (data / ("loading/" + CrashGuardProcess::ownName() + ".terminated")).getFullPathName());
        install (data.get().getChildFile ("other").getFullPathName().toRawUTF8());
        EXPECT_TRUE (juce::String (path()).startsWith ((data / "other/loading").getFullPathName()))
            << "a later call only stores the new path";

        library.unload();
        // RTLD_NOLOAD returns a handle only if the module is still in memory, so null proves it is
        // gone and gives the next check its meaning.
        ASSERT_EQ (::dlopen (HALVARDIN_TERMINATE_MARKER_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "the library stayed loaded";
        EXPECT_EQ (std::get_terminate(), original);
    }

    // A handler installed after ours is left in place.
    {
        MarkerLibrary library;
        ASSERT_NE (library.handle, nullptr) << ::dlerror();
        library.find<void (const char*)> ("halvardinInstallTerminateMarker") (data.get().getFullPathName().toRawUTF8());
        // The library's handler is no longer the current one, so unloading must not put the saved
        // handler over this one.
        std::set_terminate (&otherHandler);
        library.unload();
        EXPECT_EQ (std::get_terminate(), &otherHandler);
    }
    // The terminate handler is process-wide, so the original goes back for whatever runs next.
    std::set_terminate (original);
    EXPECT_FALSE ((data / "loading").exists()) << "installing writes no file";
}
} // namespace morlex
