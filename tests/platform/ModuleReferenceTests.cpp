#include "platform/ModuleReference.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace morlex
{
TEST (PlatformModules, AModuleIsHeldByItsAddressAndTheMainProgramIsNot)
{
    // The C library is a shared object like the plug-in's own; the test program is not one.
    auto* inLibrary = ::dlsym (RTLD_DEFAULT, "strlen");
    ASSERT_NE (inLibrary, nullptr);
    auto* handle = holdModuleOf (inLibrary);
    ASSERT_NE (handle, nullptr);
    Dl_info info {};
    ASSERT_NE (::dladdr (inLibrary, &info), 0);
    EXPECT_EQ (::dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD), handle);
    ::dlclose (handle);
    dropModuleReference (handle);

    static int inProgram = 0;
    EXPECT_EQ (holdModuleOf (&inProgram), nullptr);
    EXPECT_EQ (holdModuleOf (nullptr), nullptr);
    dropModuleReference (nullptr);
}
} // namespace morlex
