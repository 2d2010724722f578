/*
 * Checks that a ChangeStep gives a call its own flag values for one scope and hands the outer
 * call's values back when that scope ends, whether by settling, by an exception or after a plain
 * read. One CallFlags object runs through the test, so each block starts from what the block
 * before it restored.
 */
#include "AgentScene.h"
#include "agent/ChangeStep.h"

#include <stdexcept>

namespace morlex
{
TEST (ChangeStep, PutsTheCallsFlagsBackOnEveryWayOutAndDropsOnlyTheStepOfAFailedChangeThatMovedNothing)
{
    test::AgentScene scene;
    RackContext rack;
    rack.chain = &scene.chain;
    rack.history = &scene.history;
    CallFlags flags;
    flags.currentStep = 7; // the step of an outer call that is still running

    const auto openedStep = [&] (bool succeeded)
    {
        ChangeStep step (rack, flags, ChangeStep::Kind::changesRack);
        EXPECT_EQ (flags.currentStep, 0u);
        EXPECT_TRUE (flags.changing);
        scene.history.checkpoint ("change");
        flags.currentStep = scene.history.lastPushedId();
        EXPECT_FALSE (step.settle (succeeded)) << "nothing moved";
    };

    openedStep (false);
    EXPECT_EQ (scene.history.undoCount(), 0) << "a failed change that moved nothing leaves no step";
    // The checkpoint of a call that succeeded stays although nothing moved, so the count goes from
    // 0 to 1; failure and no movement must come together for a step to be dropped.
    openedStep (true);
    EXPECT_EQ (scene.history.undoCount(), 1);
    EXPECT_EQ (flags.currentStep, 7u);
    EXPECT_FALSE (flags.changing);

    try
    {
        ChangeStep step (rack, flags, ChangeStep::Kind::changesRack);
        throw std::runtime_error ("a handler's bookkeeping threw");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_EQ (flags.currentStep, 7u);
    EXPECT_FALSE (flags.changing);

    {
        ChangeStep step (rack, flags, ChangeStep::Kind::reads);
        EXPECT_EQ (flags.currentStep, 0u);
        EXPECT_FALSE (flags.changing) << "a call that reads leaves a running change's mark as it is";
    }
    EXPECT_EQ (flags.currentStep, 7u);
}
} // namespace morlex
