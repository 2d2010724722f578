/*
 * Checks the order in which a helper program is looked up: an environment variable first, then the
 * bundle's Resources folder, then the folder of the module. The single test goes from the last
 * choice to the first, adding a file or a variable at each step, so its steps cannot be reordered.
 */
#include "platform/BundledProgram.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

namespace morlex
{
TEST (BundledProgram, IsFoundFromTheEnvironmentInTheBundlesResourcesOrBesideTheModule)
{
    const test::TemporaryFolder folder;
    const auto module = folder.get().getChildFile ("Halvardin.vst3/Contents/x86_64-linux/Halvardin.so");
    const auto inResources = folder.get().getChildFile ("Halvardin.vst3/Contents/Resources/morlex_helper");
    ASSERT_TRUE (module.create().wasOk());
    // Cleared first, since a value inherited from the shell would win over both folders.
    const test::ScopedEnvironment unset ("MORLEX_HELPER_PATH", std::nullopt);

    EXPECT_EQ (bundledProgram ("morlex_helper", "MORLEX_HELPER_PATH", module), module.getSiblingFile ("morlex_helper"))
        << "none in the bundle's resources: the one beside the module";
    ASSERT_TRUE (inResources.create().wasOk());
    EXPECT_EQ (bundledProgram ("morlex_helper", "MORLEX_HELPER_PATH", module), inResources);

    {
        // A relative value is taken from the working directory, not from the module's folder.
        const test::ScopedEnvironment path ("MORLEX_HELPER_PATH", juce::String ("relative/helper"));
        EXPECT_EQ (bundledProgram ("morlex_helper", "MORLEX_HELPER_PATH", module),
                   juce::File::getCurrentWorkingDirectory().getChildFile ("relative/helper"));
    }
    const test::ScopedEnvironment path ("MORLEX_HELPER_PATH", juce::String ("/abs/helper"));
    EXPECT_EQ (bundledProgram ("morlex_helper", "MORLEX_HELPER_PATH", module), juce::File ("/abs/helper"))
        << "the environment's choice comes first, found or not";
}
} // namespace morlex
