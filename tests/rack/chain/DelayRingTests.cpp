/*
 * Sends a numbered stream through a DelayRing piece by piece and compares the output with the same
 * stream shifted by the delay. Each piece is written first and then overwritten in place by
 * readDelayed, so the ring needs room for the delay plus one block.
 */
#include "rack/chain/DelayRing.h"

#include <gtest/gtest.h>

namespace morlex
{
TEST (DelayRing, GivesBackTheStreamDelayedAcrossTheWrapForAnyPieceLength)
{
    struct Case
    {
        int delay, block, piece;
    };
    for (const auto& c : { Case { 0, 64, 64 }, Case { 100, 64, 64 }, Case { 100, 64, 37 }, Case { 1, 512, 512 },
                           Case { 300, 128, 128 } })
    {
        SCOPED_TRACE (testing::Message() << "delay " << c.delay << ", piece " << c.piece);
        DelayRing ring;
        ring.prepare (2, c.delay, c.block);
        EXPECT_GE (ring.size(), c.delay + c.block);
        EXPECT_EQ (ring.size() & ring.getMask(), 0) << "a power of two";

        int wrong = 0;
        // For delay 100 and pieces of 37 this is 740 samples, enough to go round a ring of 256
        // more than once.
        for (int start = 0; start < 20 * c.piece; start += c.piece)
        {
            juce::AudioBuffer<float> piece (2, c.piece);
            for (int i = 0; i < c.piece; ++i)
                piece.setSample (0, i, (float) (start + i + 1)), piece.setSample (1, i, -(float) (start + i + 1));
            ASSERT_TRUE (ring.write (piece));
            ring.readDelayed (piece);
            for (int i = 0; i < c.piece; ++i)
            {
                // With delay 100, start 74 and i 30, k is 4 and the expected sample is 5.
                // Numbering from 1 keeps the first sample distinct from the silence before it, and
                // the negated second channel exposes a swap.
                const int k = start + i - c.delay;
                wrong += piece.getSample (0, i) != (k < 0 ? 0.0f : (float) (k + 1));
                wrong += piece.getSample (1, i) != (k < 0 ? 0.0f : -(float) (k + 1));
            }
        }
        EXPECT_EQ (wrong, 0);
    }
}

TEST (DelayRing, RefusesAPieceLongerThanItsRoomAndLeavesItUndelayed)
{
    DelayRing empty;
    juce::AudioBuffer<float> piece (1, 16);
    piece.clear();
    EXPECT_FALSE (empty.write (piece)) << "a ring never prepared takes nothing";

    DelayRing ring;
    ring.prepare (1, 100, 28); // 128 samples of room
    // The delay of 100 plus 29 is 129, one more than fits.
    juce::AudioBuffer<float> longPiece (1, 29);
    longPiece.clear();
    EXPECT_FALSE (ring.write (longPiece));
    EXPECT_TRUE (ring.canTake (28));
}
} // namespace morlex
