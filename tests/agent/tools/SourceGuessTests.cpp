/*
 * Checks two functions on synthetic clips: classifySource, by whether it leaves a note that the
 * audio is too quiet or too short, and clipHash, by what changes the hash and what does not. The
 * signals are computed from sample index and channel alone, so a clip is the same on each run. As
 * no classifier exists on this platform the guess is always empty, and the note is what tells the
 * cases apart.
 */
#include "agent/tools/ClipHash.h"
#include "agent/tools/SourceGuess.h"
#include "platform/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace morlex
{
namespace
{
// makeClip counts its samples at this rate but leaves the clip's own sampleRate at its default, so
// the lengths in seconds hold when the two agree.
constexpr double rate = 48000.0;

// Fills two channels one after the other, so a signal must depend on its arguments and not on the
// order of calls. 0.25 s gives 12000 samples per channel.
Clip makeClip (double seconds, const std::function<float (int sample, int channel)>& signal)
{
    Clip clip;
    clip.buffer.setSize (2, (int) std::llround (seconds * rate));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < clip.buffer.getNumSamples(); ++i)
            clip.buffer.setSample (c, i, signal (i, c));
    return clip;
}

// The RMS is the amplitude divided by the square root of 2, which the cases near the floor rely
// on.
float sine (int i, double hz, float amplitude)
{
    return amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * hz * i / rate);
}

/** Deterministic noise in -1..1. */
float noise (int i, int c)
{
    // Unsigned arithmetic wraps around by definition, so a large index is no problem; the channel
    // term makes left and right differ.
    auto x = (juce::uint32) (i * 2654435761u + (juce::uint32) c * 40503u + 12345u);
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    // The low 16 bits are scaled: 0 gives -1 and 65535 gives just under 1.
    return (float) (x & 0xffff) / 32768.0f - 1.0f;
}

/** Syllables: 180 ms of noise with a rising and falling envelope, then 70 ms of pause. */
float speechLike (int i, int c)
{
    // At 48 kHz a period of 12000 samples is 250 ms, of which 8640 are the 180 ms of sound.
    const auto inSyllable = i % 12000;
    if (inSyllable >= 8640)
        return 0.0f;
    // Half a sine period: zero at the start, highest at sample 4320 and back near zero at the
    // pause, so there is no click.
    const auto envelope = (float) std::sin (juce::MathConstants<double>::pi * inSyllable / 8640.0);
    return 0.3f * envelope * noise (i, c);
}

/** A kick every half second and a hat between, each decaying fast. */
float drumLike (int i, int c)
{
    // The kick's phase restarts with each beat, as its sine runs on inBeat. The hat is shifted by
    // 12000 samples, a quarter of a second, to fall midway between kicks.
    const auto inBeat = i % 24000;
    const auto kick = 0.8f * (float) std::exp (-inBeat / 2400.0) * sine (inBeat, 55.0, 1.0f);
    const auto inHat = (i + 12000) % 24000;
    const auto hat = 0.2f * (float) std::exp (-inHat / 480.0) * noise (i, c);
    return kick + hat;
}
} // namespace

TEST (SourceGuess, OnlyLoudAndLongAudioIsClassifiedAndTheRestLeavesTheNote)
{
    struct Case
    {
        const char* name;
        Clip clip;
        bool noted;
    };
    // Pairs on either side of each limit: 0.5 s is too short and 1 s is enough; amplitude 1.0e-4
    // has an RMS of 0.7e-4 and is too quiet, 2.0e-4 has 1.4e-4 and passes. The clip that ends in
    // silence shows that 5 loud seconds do not count if the last 3 are silent. Opposite channels
    // cancel when summed, so loudness per channel is not enough.
    const Case cases[] = {
        { "a sine", makeClip (10.0, [] (int i, int) { return sine (i, 440.0, 0.25f); }), false },
        { "speech-like noise bursts", makeClip (6.0, speechLike), false },
        { "a drum-like pattern", makeClip (4.0, drumLike), false },
        { "silence", makeClip (10.0, [] (int, int) { return 0.0f; }), true },
        { "a cleared buffer", [] { auto c = makeClip (10.0, noise); c.buffer.clear(); return c; }(), true },
        { "half a second of sine", makeClip (0.5, [] (int i, int) { return sine (i, 440.0, 0.25f); }), true },
        { "loud, then 3 s of digital silence",
          makeClip (8.0, [] (int i, int) { return i < 5 * 48000 ? sine (i, 440.0, 0.5f) : 0.0f; }), true },
        { "a sine just below the floor (RMS 0.7e-4)", makeClip (4.0, [] (int i, int) { return sine (i, 440.0, 1.0e-4f); }), true },
        { "a sine just above the floor (RMS 1.4e-4)", makeClip (4.0, [] (int i, int) { return sine (i, 440.0, 2.0e-4f); }), false },
        { "exactly 1 s of sine", makeClip (1.0, [] (int i, int) { return sine (i, 440.0, 0.25f); }), false },
        { "a sine on one channel cancelled by the other", makeClip (4.0, [] (int i, int c) { return (c == 0 ? 1.0f : -1.0f) * sine (i, 440.0, 0.5f); }), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new object for each case, so that a note from an earlier one cannot remain.
        juce::DynamicObject::Ptr result = new juce::DynamicObject();
        const auto guess = classifySource (c.clip, result.get());
        ASSERT_TRUE (guess.isArray());
        EXPECT_EQ (guess.size(), 0); // this platform carries no classifier
        EXPECT_EQ (result->hasProperty ("source_guess_note"), c.noted);
        if (c.noted)
        {
            EXPECT_EQ (result->getProperty ("source_guess_note").toString(), "input silent or not enough audio yet");
        }
        EXPECT_TRUE (classifySource (c.clip, nullptr).isArray()); // no result object to note on
    }

    // Loud and long enough in samples, but without a rate there is no duration, so it is noted
    // like short audio.
    Clip unusable = makeClip (4.0, noise);
    unusable.sampleRate = 0.0;
    juce::DynamicObject::Ptr result = new juce::DynamicObject();
    EXPECT_EQ (classifySource (unusable, result.get()).size(), 0);
    EXPECT_TRUE (result->hasProperty ("source_guess_note"));
}

TEST (SourceGuess, TheClipHashTellsAudioAndRateApartAndNothingElse)
{
    const auto clip = makeClip (0.25, noise);
    const auto hash = clipHash (clip);
    EXPECT_EQ (hash.length(), 16);
    EXPECT_TRUE (hash.containsOnly ("0123456789abcdef")) << hash;

    auto copy = clip;
    EXPECT_EQ (clipHash (copy), hash);
    copy.tempo = 90.0; // not part of the audio
    copy.transport.push_back ({});
    EXPECT_EQ (clipHash (copy), hash);

    auto otherRate = clip;
    otherRate.sampleRate = 44100.0;
    EXPECT_NE (clipHash (otherRate), hash);

    auto oneSample = clip;
    // The smallest kind of edit, one sample moved by a millionth, which a float in this range can
    // still hold.
    oneSample.buffer.setSample (1, 100, oneSample.buffer.getSample (1, 100) + 1.0e-6f);
    EXPECT_NE (clipHash (oneSample), hash);

    auto swapped = clip; // the same samples, channel order differs
    // Both copies read from the untouched clip; reading from swapped would find channel 0 already
    // overwritten.
    swapped.buffer.copyFrom (0, 0, clip.buffer, 1, 0, clip.buffer.getNumSamples());
    swapped.buffer.copyFrom (1, 0, clip.buffer, 0, 0, clip.buffer.getNumSamples());
    EXPECT_NE (clipHash (swapped), hash);

    // A buffer flagged clear holds zeros, whatever its memory says.
    auto zeros = makeClip (0.25, [] (int, int) { return 0.0f; });
    auto cleared = makeClip (0.25, noise);
    cleared.buffer.clear();
    EXPECT_EQ (clipHash (cleared), clipHash (zeros));

    // Worked out by hand from the published FNV-1a constants: the header alone, then one
    // sample per channel, channel after channel.
    Clip empty;
    EXPECT_EQ (clipHash (empty), "5fb74992bb67cd38");
    Clip one;
    one.buffer.setSize (2, 1);
    // Both values are exact in binary floating point, so the hashed bytes carry no rounding.
    one.buffer.setSample (0, 0, 0.5f);
    one.buffer.setSample (1, 0, -0.25f);
    EXPECT_EQ (clipHash (one), "c39107113105bc66");
}
} // namespace morlex
