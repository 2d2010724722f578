/*
 * Pins down when a parameter change counts as made by the user's hand. A table drives a bare
 * ManualEdits with made-up millisecond times: scripts record edits, gestures and program edits,
 * then poll takeReportedEdit with whether an editor is open and the current time. A poll consumes
 * what it reports, so the order of calls in a script matters. The last test puts a hosted plug-in
 * in a RackChain and polls with the real clock.
 */
#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "rack/chain/ManualEdits.h"

#include <gtest/gtest.h>

#include <optional>

namespace morlex
{
namespace
{
using Reported = std::vector<std::optional<std::uint64_t>>;

std::uint32_t tick() { return juce::Time::getMillisecondCounter(); }
} // namespace

TEST (ManualEdits, TheTimerReportsAChangeOnlyWhenItCameFromTheUserAndHasSettled)
{
    struct Case
    {
        const char* what;
        std::function<Reported (ManualEdits&)> script;
        Reported expected;
    };
    const Case cases[] = {
        { "a change with an editor open is reported once, 600 ms after it settled",
          [] (ManualEdits& e)
          {
              e.recordEdit (7, 10000);
              // Elements of a braced list are evaluated left to right, so the polls run in time
              // order. At 10599 the change is 599 ms old and still held back; 10600 hands it out.
              return Reported { e.takeReportedEdit (true, 10100), e.takeReportedEdit (false, 10599),
                                e.takeReportedEdit (false, 10600), e.takeReportedEdit (false, 11300) };
          },
          { std::nullopt, std::nullopt, 7u, std::nullopt } },
        { "without an editor open in the last 2000 ms a change is automation",
          [] (ManualEdits& e)
          {
              // The 2000 ms count back from the poll, not from the change: the edit at 6500 comes
              // 1500 ms after the editor was seen, but the poll at 7100 comes 2100 ms after it.
              auto first = e.takeReportedEdit (true, 5000);
              e.recordEdit (7, 6500);
              return Reported { first, e.takeReportedEdit (false, 7100), e.takeReportedEdit (false, 7200) };
          },
          { std::nullopt, std::nullopt, std::nullopt } },
        { "a gesture in progress holds a plain change back; its end is reported",
          [] (ManualEdits& e)
          {
              e.gestureBegan();
              e.recordEdit (7, 10000);
              // After 700 ms the change would have settled, so the open gesture alone holds it
              // back. The gesture's end needs no settling time, and the plain change is not
              // reported a second time at 10800.
              auto during = e.takeReportedEdit (true, 10700);
              e.gestureEnded (7);
              return Reported { during, e.takeReportedEdit (true, 10750), e.takeReportedEdit (true, 10800) };
          },
          { std::nullopt, 7u, std::nullopt } },
        { "changes within 1000 ms after the program's own edit are its own",
          [] (ManualEdits& e)
          {
              e.endProgramEdit (10000);
              e.recordEdit (7, 10900);
              auto inWindow = e.takeReportedEdit (true, 11600);
              // At 1100 ms after the program's edit this one is outside the window, and it has
              // settled 600 ms later at 11700.
              e.recordEdit (8, 11100);
              return Reported { inWindow, e.takeReportedEdit (true, 11700) };
          },
          { std::nullopt, 8u } },
        { "a gesture that ends inside the window is still the user's",
          [] (ManualEdits& e)
          {
              e.endProgramEdit (10000);
              e.gestureBegan();
              e.gestureEnded (9);
              return Reported { e.takeReportedEdit (false, 10100) };
          },
          { 9u } },
        { "a program edit forgets a change recorded before it",
          [] (ManualEdits& e)
          {
              e.recordEdit (7, 10000);
              e.endProgramEdit (10100);
              // The window closes at 11100, so the poll at 12000 shows that the change was
              // dropped, not merely postponed.
              return Reported { e.takeReportedEdit (true, 10700), e.takeReportedEdit (true, 12000) };
          },
          { std::nullopt, std::nullopt } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ManualEdits edits;
        EXPECT_EQ (c.script (edits), c.expected);
    }
}

TEST (ManualEdits, UnbalancedGestureEndsNeverDriveTheCountBelowZero)
{
    ManualEdits edits;
    // Were the count to reach -2 here, the next gestureBegan would leave it at -1 with a gesture
    // in progress.
    edits.gestureEnded (1);
    edits.gestureEnded (1);
    EXPECT_EQ (edits.gesturesInProgress(), 0);
    edits.gestureBegan();
    EXPECT_EQ (edits.gesturesInProgress(), 1);
    edits.gestureEnded (1);
    EXPECT_EQ (edits.gesturesInProgress(), 0);
}

TEST (ManualEdits, AHostedPlugInsOwnGestureIsReportedOnceWhileLoadingAndAutomationAreNot)
{
    RackChain chain (test::formatManager());
    chain.prepare (48000.0, 256, 2);
    const auto description = test::describePlugin (fixtures::kFxGesture);
    ASSERT_TRUE (description.has_value());

    // A state that moves the gain: applying it while loading is the program's own change.
    juce::MemoryBlock state;
    {
        juce::String error;
        auto donor = chain.loadPlugin (*description, nullptr, nullptr, error);
        ASSERT_NE (donor, nullptr) << error;
        test::setParameter (*donor->instance, "Gain", test::fixtureGain (9.0f));
        donor->instance->getStateInformation (state);
    }
    juce::String error;
    auto slot = chain.loadPlugin (*description, &state, nullptr, error);
    ASSERT_NE (slot, nullptr) << error;
    // Read before the move below, which leaves slot empty.
    const auto id = slot->instanceId;
    ASSERT_TRUE (chain.insertSlot (std::move (slot), 0));
    test::pumpMessages (100);
    // An open editor and a time 2000 ms ahead meet the conditions for reporting a settled change,
    // so a pending one would show up without waiting.
    EXPECT_EQ (chain.getManualEdits().takeReportedEdit (true, tick() + 2000), std::nullopt) << "loading is no edit by hand";

    // The host (or a tool) moving a parameter of a VST3 plug-in is not the user's hand.
    test::setParameter (*chain.processorAt (0), "Gain", test::fixtureGain (-3.0f));
    test::pumpMessages (50);
    EXPECT_EQ (chain.getManualEdits().takeReportedEdit (true, tick() + 2000), std::nullopt);

    // The plug-in drags its own gain, as its window does under the user's mouse.
    test::setParameter (*chain.processorAt (0), "Touch", 1.0f);
    std::optional<std::uint64_t> reported;
    // The poll that finds the report also consumes it, so the predicate has to keep the value for
    // the checks below.
    test::pumpUntil ([&] { return (reported = chain.getManualEdits().takeReportedEdit (false, tick())).has_value(); }, 2000);
    EXPECT_EQ (reported, id) << "reported with the slot's id";
    EXPECT_EQ (chain.getManualEdits().takeReportedEdit (false, tick()), std::nullopt);
    EXPECT_EQ (chain.getManualEdits().gesturesInProgress(), 0);
}
} // namespace morlex
