// A hosted plug-in that throws, at each call the rack makes into it outside the editor: the
// rack keeps running, the slot shows what happened and nothing reaches the host.
#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "HostedRackState.h"
#include "ProcessorScene.h"
#include "support/LogCapture.h"
#include "support/ThrowingFixture.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
constexpr double rate = 48000.0;
} // namespace

// Plays the part of the timer by calling handleInvalidAudio by hand, which makes every incident
// countable. A round has three steps: a block that throws and is silenced, a block the flagged
// slot passes through, and the handling that resets the slot or, in the third round, bypasses it.
TEST (ThrowingPlugin, AThrowWhileProcessingSilencesItsPieceAndBypassesTheSlotAtTheThirdIncident)
{
    // In stereo the plug-in gets the block itself; in mono it gets the staging buffer.
    for (const bool mono : { false, true })
    {
        SCOPED_TRACE (mono ? "mono" : "stereo");
        RackChain chain (test::formatManager());
        chain.prepare (rate, 256, 2);
        auto throwing = test::hostedSlot (chain, fixtures::kFxThrow);
        ASSERT_NE (throwing, nullptr);
        if (mono)
        {
            // The layout is changed while the slot is still outside the chain; the check after the
            // insertion makes sure the chain took it over, or the mono round would repeat the
            // stereo one.
            ASSERT_TRUE (RackChain::trySetMainLayout (*throwing->instance, 1, RackChain::OtherBuses::disable));
        }
        ASSERT_TRUE (chain.insertSlot (std::move (throwing), 0));
        ASSERT_EQ (chain.slotInfos()[0].layout.mainOut, mono ? 1 : 2);
        test::appendHosted (chain, fixtures::kFxGain);
        test::setParameter (*chain.processorAt (1), "Gain", test::fixtureGain (6.0f));
        test::setThrowIn (*chain.processorAt (0), test::ThrowIn::process);
        // An input of 0.5 raised by 6 dB, a factor of about 1.995, gives about 0.998. That is the
        // gain fixture alone, so it is the expected level whenever the throwing slot passes its
        // input on.
        const float wet = 0.5f * juce::Decibels::decibelsToGain (6.0f);
        const test::LogCapture log;

        // The time is handed in, so nothing has to wait. The incidents fall at 1000000, 1005000
        // and 1010000 ms; the third comes exactly 10 s after the first and still counts towards
        // the bypass.
        std::int64_t now = 1'000'000;
        for (int incident = 1; incident <= 3; ++incident, now += 5000)
        {
            SCOPED_TRACE (incident);
            EXPECT_EQ (test::playOnce (chain), 0.0f) << "the piece it threw in is silenced";
            EXPECT_EQ (chain.processExceptionCount(), (std::uint64_t) incident);
            ASSERT_TRUE (chain.slotInfos()[0].invalidOutput);
            // The flagged slot is not called for this block. If it were, it would throw again and
            // the exception count would be ahead in the next round.
            EXPECT_NEAR (test::playOnce (chain), wet, 1.0e-5f) << "until the timer resets it, the slot passes its input on";

            // One notice per incident. The reset puts the plug-in back to work, which is why the
            // next round can throw again.
            const auto notices = chain.handleInvalidAudio (now);
            ASSERT_EQ (notices.size(), 1u);
            EXPECT_EQ (notices[0].incident, RackChain::Incident::threw);
            EXPECT_EQ (notices[0].bypassed, incident == 3);
            EXPECT_EQ (chain.slotInfos()[0].status,
                       incident == 3 ? "bypassed: it kept throwing exceptions while it processed audio"
                                     : "reset: it threw an exception while it processed audio; that block was silenced");
        }
        EXPECT_TRUE (chain.slotInfos()[0].bypassed);
        EXPECT_NEAR (test::playOnce (chain), wet, 1.0e-5f) << "the rest of the rack plays on";
        // A throw is counted apart from invalid samples, so this counter stays at zero.
        EXPECT_EQ (chain.nonFiniteOutputCount(), 0u);
        EXPECT_EQ (log.countStartingWith ("[RackChain] FxThrow threw while it processed audio: fixture refuses to process audio"), 3);
    }
}

// Asks once directly and then lets the timer ask for 600 ms. The log is captured before the throw
// is switched on, so the first message is caught and any repeat would raise the count above one.
TEST (ThrowingPlugin, ATailLengthThatThrowsCountsAsNoTailAndIsLoggedOnce)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    rack->prepareToPlay (rate, 256);
    test::appendHosted (rack->getChain(), fixtures::kFxThrow);
    const test::LogCapture log;
    test::setThrowIn (*rack->getChain().processorAt (0), test::ThrowIn::tail);

    // The timer asks for the tail on every tick.
    rack->getChain().updateTailLength();
    test::pumpMessages (600);
    EXPECT_EQ (rack->getTailLengthSeconds(), 0.0);
    EXPECT_EQ (log.countStartingWith ("[RackChain] FxThrow threw while it was asked for its tail length: fixture refuses to report its tail"), 1);
    rack->releaseResources();
}

TEST (ThrowingPlugin, ASaveThatThrowsHandsTheHostTheStateSavedBefore)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    test::appendHosted (rack->getChain(), fixtures::kFxThrow);
    // Builds the state that the first save hands out and that the failing save has to fall back
    // on.
    rack->getSession().rebuild (nullptr);
    juce::MemoryBlock before;
    rack->getStateInformation (before);
    // Without this check, two states that both lack the slot would pass the comparison below.
    ASSERT_TRUE (test::documentIn (test::asHostStores (before)).contains ("FxThrow"));

    test::setThrowIn (*rack->getChain().processorAt (0), test::ThrowIn::save);
    const test::LogCapture log;
    juce::MemoryBlock after;
    rack->getStateInformation (after); // the switch changed the rack, so this builds afresh
    EXPECT_EQ (after, before);
    EXPECT_EQ (log.countStartingWith ("[Halvardin] saving the project state: a plugin threw (fixture refuses to save its state); "
                                     "the host keeps the state saved before"), 1);
}

TEST (ThrowingPlugin, ARestoreWhosePlugInThrowsKeepsItsSlotAsAPlaceholderAndRestoresTheRest)
{
    // The throw setting is part of the plug-in's saved state. Writing it does no harm, as it only
    // takes effect when a rack restores that state.
    const auto saved = test::savedRack ({ { fixtures::kFxThrow, "Throw in", (float) test::ThrowIn::restore / 5.0f },
                                          { fixtures::kFxGain, "Gain", test::fixtureGain (6.0f) } });
    ASSERT_FALSE (saved.isEmpty());
    const auto document = juce::JSON::parse (test::documentIn (saved));

    test::ProcessorScene scene;
    auto rack = scene.make();
    rack->prepareToPlay (rate, 256);
    // What a host stores is handed back as it was given: the component state inside its wrapping.
    const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    ASSERT_NE (xml, nullptr);
    juce::MemoryBlock component;
    component.fromBase64Encoding (xml->getChildByName ("IComponent")->getAllSubText());
    rack->setStateInformation (component.getData(), (int) component.getSize());

    // The slots are read with no messages pumped in between, so the restore has to be complete
    // when setStateInformation returns on this thread.
    const auto infos = rack->getChain().slotInfos();
    ASSERT_EQ (infos.size(), 2u);
    EXPECT_TRUE (infos[0].placeholder);
    EXPECT_EQ (infos[0].status, "plugin threw while loading: fixture refuses to restore its state");
    EXPECT_FALSE (infos[1].placeholder);
    EXPECT_EQ (rack->getSession().restoreStatusJson()["errors"][0].toString(),
               "slot 0 (FxThrow): plugin threw while loading: fixture refuses to restore its state");

    // The placeholder keeps what was saved, so the next save hands the host the slot unchanged.
    juce::MemoryBlock again;
    rack->getStateInformation (again);
    // The rack returns its bare state, so it is wrapped as a host would do before documentIn can
    // read it. Comparing the encoded state with the original shows that the failed load lost
    // nothing of it.
    const auto resaved = juce::JSON::parse (test::documentIn (test::asHostStores (again)));
    EXPECT_EQ (resaved["slots"][0]["state_b64"], document["slots"][0]["state_b64"]);
    rack->releaseResources();
}
} // namespace morlex
