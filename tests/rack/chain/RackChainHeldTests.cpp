/*
 * Checks how a RackChain takes a slot out of the audio path and brings it back: for work on its
 * instance, for a kick while the host is idle, after invalid audio, and when there is no staging
 * room. Where levels are compared, playOnce feeds 0.5, so a slot that is out reads 0.5 and a
 * running one shows its own effect. An incident starts in an audio block, which flags the slot,
 * and is settled later by handleInvalidAudio, which resets or bypasses it. That call takes the
 * time as an argument, so the ten-second rules are tested without waiting.
 */
#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
constexpr double rate = 48000.0;
} // namespace

TEST (RackChainHeld, WorkOnAHeldSlotRunsWithTheSlotOutOfTheAudioPathAndItComesBackAfterwards)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 256, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    test::setParameter (*chain.processorAt (0), "Gain", test::fixtureGain (6.0f));
    // The input level is 0.5 and 6 dB is a factor of about 1.995, so a running slot reads about
    // 0.998, well apart from the 0.5 of a slot that is out.
    const float wet = 0.5f * juce::Decibels::decibelsToGain (6.0f);
    ASSERT_NEAR (test::playOnce (chain), wet, 1.0e-5f);

    const auto id = chain.instanceIdAt (0);
    float duringWork = 0.0f;
    // The work plays a block through the same chain while the slot is held. It has run by the time
    // the call returns, so duringWork can be read at once, and an empty notice means that the slot
    // came back without trouble.
    const auto notice = chain.withHeldInstance (id, [&] { duringWork = test::playOnce (chain); });
    EXPECT_EQ (notice, "");
    EXPECT_FLOAT_EQ (duringWork, 0.5f) << "held, the slot passes its input";
    EXPECT_NEAR (test::playOnce (chain), wet, 1.0e-5f) << "an unchanged layout gets its old stamp back";

    // Work that throws is passed on, after the slot was put back.
    EXPECT_THROW (chain.withHeldInstance (id, [] { throw std::runtime_error ("preset file is damaged"); }),
                  std::runtime_error);
    // The full wet level after the exception shows that the slot was not left out of the audio
    // path.
    EXPECT_NEAR (test::playOnce (chain), wet, 1.0e-5f);
}

TEST (RackChainHeld, AHeldSlotIsPreparedAgainWhenItsLayoutChangedOrItWasDry)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 256, 2);
    test::appendHosted (chain, fixtures::kFxSidechain);
    // The fields are main in, main out, total in and total out: the 4 is the stereo main input
    // plus the two side chain channels.
    ASSERT_EQ (chain.slotInfos()[0].layout, (RackChain::SlotLayout { 2, 2, 4, 2 })) << "its side chain starts enabled";

    const auto id = chain.instanceIdAt (0);
    const auto notice = chain.withHeldInstance (id, [&]
                                                {
                                                    auto* instance = chain.processorAt (0);
                                                    // JUCE wants a processor released before its bus
                                                    // layout changes, and holding the slot keeps audio
                                                    // away from it meanwhile. The work does not prepare
                                                    // the instance again; withHeldInstance does that
                                                    // when it sees the new layout.
                                                    instance->releaseResources();
                                                    RackChain::trySetMainLayout (*instance, 2, RackChain::OtherBuses::disable);
                                                });
    EXPECT_EQ (notice, "");
    EXPECT_EQ (chain.slotInfos()[0].layout, (RackChain::SlotLayout { 2, 2, 2, 2 }));
    EXPECT_FLOAT_EQ (test::playOnce (chain), 0.5f) << "processed again with the new layout";
    EXPECT_EQ (chain.unpreparedPieceCount(), 0u);

    test::appendHosted (chain, fixtures::kFxThrowPrepare);
    // The work is empty and the layout stays as it was, but the slot was already dry, so it is
    // prepared once more. The plug-in throws again, and this time the failure comes back as the
    // notice instead of an exception.
    EXPECT_EQ (chain.withHeldInstance (chain.instanceIdAt (1), [] {}),
               "passes audio through dry: plugin threw while it was prepared for its new layout: fixture refuses to prepare");
}

TEST (RackChainHeld, KickingHandsAnIdleInstanceABlockOnlyWhenTheHostIsNotProcessing)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 256, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    chain.insertSlot (chain.makePlaceholder ({}, {}, "missing", false), 0);
    const auto id = chain.instanceIdAt (0);

    test::playOnce (chain);
    // The second argument is the idle time in milliseconds that must have passed since the host
    // last processed. With 60000 the block just played is too recent; with 0 any moment qualifies.
    EXPECT_FALSE (chain.kickInstance (id, 60000)) << "the host processed less than a minute ago";
    EXPECT_TRUE (chain.kickInstance (id, 0));
    EXPECT_FALSE (chain.kickInstance (chain.instanceIdAt (1), 0)) << "a placeholder has nothing to kick";
    EXPECT_FALSE (chain.kickInstance (987654, 0));

    test::setParameter (*chain.processorAt (0), "Gain", test::fixtureGain (6.0f));
    EXPECT_TRUE (chain.kickInstance (id, 0));
    // A kick also takes the slot out for a moment. The wet level, about 0.998, proves that it was
    // put back and still has the gain set before the kick.
    EXPECT_NEAR (test::playOnce (chain), 0.5f * juce::Decibels::decibelsToGain (6.0f), 1.0e-5f) << "the slot is back in the audio path";
}

TEST (RackChainHeld, InvalidAudioResetsTheSlotAndBypassesItAtTheThirdIncidentWithinTenSeconds)
{
    struct Case
    {
        std::int64_t gapMs;
        std::vector<bool> bypassed;
    };
    // With a gap of 5000 the incidents fall at 1,000,000, 1,005,000 and 1,010,000, so the third is
    // exactly ten seconds after the first and still counts. With 11000 each earlier incident has
    // aged out before the next one, and the slot is reset every time.
    for (const auto& c : { Case { 5000, { false, false, true } }, Case { 11000, { false, false, false } } })
    {
        SCOPED_TRACE (c.gapMs);
        // A new chain for each case keeps the incidents of one case from counting towards the
        // other.
        RackChain chain (test::formatManager());
        chain.prepare (rate, 256, 2);
        test::appendHosted (chain, fixtures::kFxNaN);
        test::setParameter (*chain.processorAt (0), "Poison", 0.5f); // NaN in every block
        const auto id = chain.instanceIdAt (0);

        std::int64_t now = 1'000'000;
        for (size_t k = 0; k < c.bypassed.size(); ++k, now += c.gapMs)
        {
            SCOPED_TRACE (k);
            // The block can fail again in the next round because handleInvalidAudio reset the
            // slot; a slot left flagged would pass its input and read 0.5.
            EXPECT_EQ (test::playOnce (chain), 0.0f) << "the slot put out NaN and its block was silenced";
            ASSERT_TRUE (chain.slotInfos()[0].invalidOutput);
            const auto notices = chain.handleInvalidAudio (now);
            ASSERT_EQ (notices.size(), 1u);
            EXPECT_EQ (notices[0].instanceId, id);
            EXPECT_EQ (notices[0].name, "FxNaN");
            EXPECT_EQ (notices[0].bypassed, c.bypassed[k]);
            const auto info = chain.slotInfos()[0];
            EXPECT_FALSE (info.invalidOutput);
            EXPECT_EQ (info.bypassed, c.bypassed[k]);
            EXPECT_EQ (info.status, c.bypassed[k] ? "bypassed: it kept putting out invalid audio (NaN or infinity)"
                                                  : "reset: it put out invalid audio (NaN or infinity); that block was silenced");
        }
        // No block was played since the last call, so no slot is flagged, even though the plug-in
        // is still set to put out NaN.
        EXPECT_TRUE (chain.handleInvalidAudio (now).empty()) << "nothing new to report";
    }
}

TEST (RackChainHeld, AnIncidentNoticeFadesAfterTenSecondsUnlessTheRulesBypassStands)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 256, 2);
    test::appendHosted (chain, fixtures::kFxNaN);
    test::setParameter (*chain.processorAt (0), "Poison", 0.5f);
    test::playOnce (chain);
    chain.handleInvalidAudio (1'000'000);
    // With the poison off, the next block is valid. Otherwise a new incident would renew the
    // notice and the old one could not be seen to fade.
    test::setParameter (*chain.processorAt (0), "Poison", 0.0f);
    test::playOnce (chain);
    // The call also ages old notices, so it matters even when no slot is flagged. Nine seconds
    // after the incident the text still stands; at exactly ten seconds it is gone.
    chain.handleInvalidAudio (1'009'000);
    EXPECT_FALSE (chain.slotInfos()[0].status.isEmpty());
    chain.handleInvalidAudio (1'010'000);
    EXPECT_TRUE (chain.slotInfos()[0].status.isEmpty());
}

TEST (RackChainHeld, ASlotWithoutStagingRoomIsLoggedOncePerPreparation)
{
    const test::LogCapture log;
    RackChain chain (test::formatManager());
    chain.prepare (rate, 0, 2); // a host that prepares no block size gets no staging room
    test::appendHosted (chain, fixtures::kFxMono);
    // The text ends in "2 x 0 samples" because the chain was prepared for two channels and a block
    // size of 0, while the block played below has 64 samples.
    const auto bypassing = juce::String ("[RackChain] bypassing FxMono: needs 1 channels (main 1 in / 1 out, total 1 in / 1 out), "
                                         "staging buffer holds 2 x 0 samples");

    // Three rounds of playing and logging must give a single line, so a slot that stays bypassed
    // cannot flood the log.
    for (int round = 0; round < 3; ++round)
    {
        EXPECT_FLOAT_EQ (test::playOnce (chain, 64), 0.5f) << "passed through";
        chain.logBypassedSlots();
    }
    EXPECT_EQ (log.countStartingWith (bypassing), 1) << log.lines().joinIntoString ("\n");

    // Preparing again, even with the same values, lets the line be logged once more. The capture
    // still holds the first line, hence the total of 2.
    chain.prepare (rate, 0, 2);
    test::playOnce (chain, 64);
    chain.logBypassedSlots();
    EXPECT_EQ (log.countStartingWith (bypassing), 2);
}
} // namespace morlex
