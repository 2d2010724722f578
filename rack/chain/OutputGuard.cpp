/*
 * Watches the chain's output level block by block and turns it down when it leaps above the recent
 * input. Other threads leave requests and read results through atomics; process picks the requests
 * up at the start of a block, in the order rate reset, fresh start, release. It then compares the
 * output peak with the input history, lets rampTo choose a new gain if needed, and applies the
 * gain last. The peak is thus measured before the guard's own gain, so turning the output down
 * does not itself count as quiet.
 */
#include "rack/chain/OutputGuard.h"

#include "rack/chain/SampleChecks.h"

#include <cmath>

namespace morlex
{
namespace
{
constexpr float minusOneDbfs = 0.8912509f; // 10^(-1/20)
constexpr float engageAbove = 2.0f;        // +6 dBFS
constexpr double quietSecondsBeforeRelease = 10.0;
} // namespace

OutputGuard::OutputGuard (Clock guardClock) : clock (std::move (guardClock)) { gainRamp.jumpTo (1.0f); }

void OutputGuard::setSampleRate (double newRate) noexcept
{
    sampleRate.store (newRate > 0.0 ? newRate : 44100.0);
    // Set after the rate, so that the block which sees the request also reads the new rate.
    resetRequested.store (true);
}

void OutputGuard::requestRelease (bool atOnce) noexcept
{
    releaseRequestedMs.store (clock.wallMs());
    if (atOnce)
        releaseAtOnce.store (true);
    // Stored last: process takes this flag first and then expects releaseAtOnce to be in place.
    releaseRequested.store (true);
}

void OutputGuard::requestFreshStart() noexcept { freshStartRequested.store (true); }

OutputGuard::Snapshot OutputGuard::snapshot (std::int64_t nowMs) const noexcept
{
    Snapshot s;
    s.active = active.load();
    s.trimDb = trimDb.load();
    s.triggeredCount = triggeredCount.load();
    s.nonFiniteBlocks = nonFiniteBlocks.load();
    // True from the request until a block takes it up, but for less than 1000 ms, so a chain that
    // is not processing does not report a release forever.
    s.releasing = releaseRequested.load() && nowMs - releaseRequestedMs.load() < 1000;
    return s;
}

juce::var OutputGuard::toJson() const
{
    const auto s = snapshot (clock.wallMs());
    auto* object = new juce::DynamicObject();
    object->setProperty ("active", s.active);
    object->setProperty ("trim_db", (double) s.trimDb);
    object->setProperty ("triggered_count", (juce::int64) s.triggeredCount);
    object->setProperty ("releasing", s.releasing);
    if (s.nonFiniteBlocks != 0)
        object->setProperty ("non_finite_blocks", (juce::int64) s.nonFiniteBlocks);
    return juce::var (object);
}

void OutputGuard::rampTo (float target, double seconds) noexcept
{
    // The ramp starts from the gain reached so far, even in the middle of another ramp, while gain
    // holds the target at once. At 44100 Hz, 0.5 s gives 22050 steps; 0 s gives none and jumps.
    gainRamp.restartTowards (target, (int) std::floor (seconds * rate));
    gain = target;
    if (target >= 1.0f)
        trimDb.store (0.0f);
    else if (target > 0.0f)
        trimDb.store (-juce::jmax (-100.0f, 20.0f * std::log10 (target)));
    else
        trimDb.store (100.0f);
    active.store (target < 1.0f);
}

void OutputGuard::releaseIfQuietLongEnough() noexcept
{
    if (gain < 1.0f && (double) quietSamples >= rate * quietSecondsBeforeRelease)
        rampTo (1.0f, 0.5);
}

void OutputGuard::startFresh() noexcept
{
    gain = 1.0f;
    gainRamp.jumpTo (1.0f);
    quietSamples = 0;
    holdSamples = 0;
    historyWrite = historyFilled = 0;
    releaseRequested.store (false);
    releaseAtOnce.store (false);
    trimDb.store (0.0f);
    active.store (false);
    triggeredCount.store (0);
    nonFiniteBlocks.store (0);
}

void OutputGuard::process (juce::AudioBuffer<float>& buffer, float inputPeak, int latencySamples,
                           const float* knownPeak) noexcept
{
    const int n = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    if (n == 0 || channels == 0)
        return;

    if (resetRequested.exchange (false))
    {
        rate = sampleRate.load();
        gainRamp.setLength ((int) std::floor (rate * 0.005));
        // Ends a running ramp at its target, since its steps were counted at the old rate. The
        // reduction itself survives the change.
        gainRamp.jumpTo (gain);
        historyWrite = historyFilled = 0;
    }
    // A fresh start also drops a waiting release, so it has to come before the release check.
    if (freshStartRequested.exchange (false))
        startFresh();

    const int latency = juce::jmax (0, latencySamples);
    if (releaseRequested.exchange (false))
    {
        const bool atOnce = releaseAtOnce.exchange (false);
        if (gain < 1.0f)
            rampTo (1.0f, atOnce ? 0.0 : 0.5);
        // Audio already in the chain when the release came must not engage the guard again.
        holdSamples = juce::jmin ((std::int64_t) (rate * 0.25), (std::int64_t) latency) + (std::int64_t) (rate * 0.05);
    }

    // The value from before the subtraction decides, so a block in which the hold runs out is
    // still covered to its end.
    const auto holdBefore = holdSamples;
    if (holdBefore > 0)
        holdSamples -= n;

    history[(size_t) historyWrite] = { inputPeak, n };
    historyWrite = (historyWrite + 1) % historySize;
    historyFilled = juce::jmin (historyFilled + 1, historySize);

    // The loudest input that can still be coming out of the chain's latency.
    float recentInputPeak = 0.0f;
    std::int64_t covered = 0;
    for (int k = 0; k < historyFilled; ++k)
    {
        // Goes back until latency plus this block is covered, always taking the newest entry. With
        // 512-sample blocks and a latency of 1024 it needs 1536 samples: this block and the two
        // before it.
        if (k > 0 && covered >= (std::int64_t) latency + n)
            break;
        const auto& entry = history[(size_t) ((historyWrite - 1 - k + historySize) % historySize)];
        recentInputPeak = juce::jmax (recentInputPeak, entry.inputPeak);
        covered += entry.length;
    }

    float outPeak = knownPeak != nullptr ? *knownPeak : 0.0f;
    if (knownPeak == nullptr && ! samples::finitePeak (buffer, outPeak))
    {
        buffer.clear();
        nonFiniteBlocks.fetch_add (1);
        quietSamples = 0;
        // The ramp moves on through the silenced block, so it still ends on time.
        gainRamp.skip (n);
        return;
    }

    if (buffer.hasBeenCleared())
    {
        quietSamples += n;
        releaseIfQuietLongEnough();
    }
    else
    {
        if (outPeak > engageAbove && outPeak > recentInputPeak)
        {
            const float wanted = minusOneDbfs / outPeak;
            // Gain only goes down here. An output peak of 4.0 wants about 0.223; a guard already
            // at 0.2 stays there. A further drop while engaged does not count as a new trigger.
            if (gain > wanted && holdBefore <= 0)
            {
                if (gain >= 1.0f)
                    triggeredCount.fetch_add (1);
                rampTo (wanted, 0.005);
            }
            quietSamples = 0;
        }
        else if (outPeak < 1.0f)
        {
            quietSamples += n;
            releaseIfQuietLongEnough();
        }
        else
        {
            // Between full scale and the threshold, or when the input was as loud, the guard does
            // not engage, but the quiet time starts again.
            quietSamples = 0;
        }
    }

    if (gainRamp.isRamping())
    {
        float* const* data = buffer.getArrayOfWritePointers();
        for (int i = 0; i < n; ++i)
        {
            const float g = gainRamp.next();
            for (int ch = 0; ch < channels; ++ch)
                data[ch][i] *= g;
        }
    }
    else if (gain < 1.0f && ! buffer.hasBeenCleared())
    {
        buffer.applyGain (gain);
    }
}
} // namespace morlex
