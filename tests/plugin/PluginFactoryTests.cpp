/*
 * Opens the built VST3 library directly with dlopen, with no hosting framework in between, and
 * checks what its factory publishes. A small RAII struct finds the three exported functions,
 * starts the module and holds the factory for the length of the test. The test reads the factory
 * info first, then asks for the second factory interface and compares each class with a table.
 * Class ids are compared as hex text, built on the expected side from four 32-bit words.
 */
#include "FixturePaths.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>

namespace morlex
{
namespace
{
using namespace Steinberg;

/** A class id as the VST3 layer forms it from four 32-bit words. Only Windows lays the words out
    as a COM GUID; on this platform each word is stored most significant byte first. */
juce::String classIdText (uint32 l1, uint32 l2, uint32 l3, uint32 l4)
{
    // Padding each word to eight digits keeps its leading zeros, so four words give 32 digits, the
    // length of a 16-byte id printed without spaces.
    juce::String text;
    for (const auto word : { l1, l2, l3, l4 })
        text << juce::String::toHexString ((int) word).paddedLeft ('0', 8);
    return text;
}

// Packs four characters with the first in the highest byte: "Hvdn" gives 0x4876646e. It expects
// plain ASCII, since a negative char would sign-extend into the bytes above it.
uint32 fourCC (const char* code)
{
    return ((uint32) code[0] << 24) | ((uint32) code[1] << 16) | ((uint32) code[2] << 8) | (uint32) code[3];
}

/** The plug-in's library opened as a host opens it: its entry point first, then its factory. */
struct HalvardinModule
{
    // A failure at any step leaves factory null, and that is what the test asserts on. RTLD_NOW
    // resolves the library's undefined functions here, so a missing one fails the load instead of
    // a later call.
    HalvardinModule()
    {
        const auto bundle = juce::File (fixtures::kHalvardin);
        const auto library = bundle.getChildFile ("Contents/x86_64-linux/Halvardin.so");
        handle = dlopen (library.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        entry = reinterpret_cast<bool (*) (void*)> (dlsym (handle, "ModuleEntry"));
        exitModule = reinterpret_cast<bool (*)()> (dlsym (handle, "ModuleExit"));
        auto* getFactory = reinterpret_cast<IPluginFactory* (*)()> (dlsym (handle, "GetPluginFactory"));
        // The order of the conditions matters: the entry point runs once the three symbols are
        // known, and the factory is fetched once the entry point has returned true.
        if (entry != nullptr && exitModule != nullptr && getFactory != nullptr && entry (handle))
            factory = getFactory();
    }

    ~HalvardinModule()
    {
        // Teardown mirrors the start. The factory's code and the exit function both live in the
        // library, so dlclose has to come last.
        if (factory != nullptr)
            factory->release();
        if (exitModule != nullptr && entry != nullptr)
            exitModule();
        if (handle != nullptr)
            dlclose (handle);
    }

    void* handle = nullptr;
    bool (*entry) (void*) = nullptr;
    bool (*exitModule)() = nullptr;
    IPluginFactory* factory = nullptr;
};
} // namespace

TEST (PluginFactory, HostsSeeTheFactoryAndItsTwoClassesAsPublished)
{
    HalvardinModule module;
    ASSERT_NE (module.factory, nullptr) << dlerror();

    PFactoryInfo info;
    ASSERT_EQ (module.factory->getFactoryInfo (&info), kResultOk);
    EXPECT_STREQ (info.vendor, "Halvardin");
    EXPECT_STREQ (info.url, "");
    EXPECT_STREQ (info.email, "");
    EXPECT_EQ (info.flags, 16);
    ASSERT_EQ (module.factory->countClasses(), 2);

    IPluginFactory2* factory2 = nullptr;
    // The second interface is needed for the subcategories, version and SDK version, which the
    // first one's class info lacks. A successful query adds a reference.
    ASSERT_EQ (module.factory->queryInterface (IPluginFactory2::iid, (void**) &factory2), kResultOk);

    struct Expected
    {
        const char* category;
        juce::String classId;
    };
    // The row number is the class index, so the order is checked too. The two ids differ only in
    // their second word.
    const Expected expected[] = {
        { "Audio Module Class", classIdText (0xABCDEF01, 0x9182FAEB, fourCC ("Qzvt"), fourCC ("Hvdn")) },
        { "Component Controller Class", classIdText (0xABCDEF01, 0x1234ABCD, fourCC ("Qzvt"), fourCC ("Hvdn")) },
    };
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE (expected[i].category);
        PClassInfo2 classInfo;
        ASSERT_EQ (factory2->getClassInfo2 (i, &classInfo), kResultOk);
        EXPECT_STREQ (classInfo.category, expected[i].category);
        // A group size of 0 prints the 16 bytes without spaces, to match classIdText.
        EXPECT_EQ (juce::String::toHexString (classInfo.cid, 16, 0), expected[i].classId);
        EXPECT_STREQ (classInfo.name, "Halvardin");
        EXPECT_EQ (classInfo.classFlags, 0u);
        EXPECT_STREQ (classInfo.subCategories, "Fx|Tools");
        EXPECT_STREQ (classInfo.vendor, "Halvardin");
        EXPECT_STREQ (classInfo.version, "0.2.2");
        EXPECT_STREQ (classInfo.sdkVersion, "VST 3.8.0");
        EXPECT_EQ (classInfo.cardinality, PClassInfo::kManyInstances);
    }
    // Gives back the query's reference while the library is still loaded; the module goes at the
    // end of the test.
    factory2->release();
}
} // namespace morlex
