#include "FixturePaths.h"
#include "Hosting.h"
#include "catalogue/HostedInstance.h"
#include "catalogue/ParamAccess.h"

#include <gtest/gtest.h>

#include <malloc.h>

namespace morlex
{
namespace
{
/** Freed memory is scribbled over while one lives, so that a use after free crashes at once. */
struct ScribbledFrees final
{
    ScribbledFrees() { mallopt (M_PERTURB, 0xa5); }
    ~ScribbledFrees() { mallopt (M_PERTURB, 0); }
};
} // namespace

TEST (HostedInstanceLifetime, AnInstanceDeletedWhileARestartItAskedForIsQueuedOutlivesTheRestart)
{
    // FxLatency reports a new latency from its own message thread, so the host queues the
    // restart. Each round deletes the instance before the loop runs it.
    for (const int latency : { 300, 1200, 40 })
    {
        SCOPED_TRACE (latency);
        HostedInstance instance = test::host (fixtures::kFxLatency);
        ASSERT_NE (instance, nullptr);
        auto* parameter = ParamAccess::findParameterByName (*instance, "Latency");
        ASSERT_NE (parameter, nullptr);
        parameter->setValueNotifyingHost (parameter->getValueForText (juce::String (latency)));
        // Reading the description, as the rack does, leaves the plug-in's factory holding the
        // host's side of this instance.
        EXPECT_EQ (instance->getPluginDescription().name, "FxLatency");

        juce::Thread::sleep (100); // the plug-in's thread asks for the restart; this loop does not run
        const ScribbledFrees scribbled;
        instance.reset();
        test::pumpMessages (600);
    }
}
} // namespace morlex
