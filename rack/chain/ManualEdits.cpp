/*
 * Sorts out which plug-in reports come from the user's hand and keeps them for a polling timer.
 * The listener callbacks call recordEdit or the gesture methods, which leave an instance id and
 * either a time stamp or the pending flag in atomics; takeReportedEdit collects these.
 * endProgramEdit drops an unsettled plain edit and makes recordEdit ignore the next second.
 */
#include "rack/chain/ManualEdits.h"

namespace morlex
{
namespace
{
constexpr std::uint32_t suppressionMs = 1000;
constexpr std::uint32_t settleMs = 600;
constexpr std::uint32_t editorRecentMs = 2000;

std::uint32_t tickNow() noexcept { return juce::Time::getMillisecondCounter(); }
} // namespace

ManualEdits::Source::Source (ManualEdits& r, juce::AudioProcessor& p, std::uint64_t id, bool vst3)
    : record (r), instance (p), isVst3 (vst3), gestureSeen (vst3), instanceId (id)
{
}

void ManualEdits::Source::audioProcessorParameterChanged (juce::AudioProcessor*, int index, float)
{
    // For VST3 this is true from construction; for other formats the first gesture turns it on for
    // good.
    if (gestureSeen.load())
        return;
    const auto& parameters = instance.getParameters();
    if (index >= 0 && index < parameters.size() && parameters.getUnchecked (index)->isAutomatable())
        record.recordEdit (instanceId);
}

void ManualEdits::Source::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    if (details.nonParameterStateChanged || (details.programChanged && ! isVst3))
        record.recordEdit (instanceId);
}

void ManualEdits::Source::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int)
{
    gestureSeen.store (true);
    record.gestureBegan();
}

void ManualEdits::Source::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int)
{
    gestureSeen.store (true);
    record.gestureEnded (instanceId);
}

void ManualEdits::recordEdit (std::uint64_t instanceId) noexcept { recordEdit (instanceId, tickNow()); }

void ManualEdits::recordEdit (std::uint64_t instanceId, std::uint32_t now) noexcept
{
    // The unsigned difference also ends the window: with suppressUntilMs at 5000, now 4500 gives
    // 500 and is ignored, while now 5001 wraps to 4294967295 and is recorded.
    if (suppressActive.load() && (std::uint32_t) (suppressUntilMs.load() - now) <= suppressionMs)
        return;
    lastEditInstanceId.store (instanceId);
    // Zero means that no edit is waiting, so a counter reading of 0 is stored as 1.
    lastEditMs.store (now == 0 ? 1 : now);
}

void ManualEdits::gestureBegan() noexcept { gestureCount.fetch_add (1); }

void ManualEdits::gestureEnded (std::uint64_t instanceId) noexcept
{
    // Counts down only from above zero: an end without a begin must not make the count negative,
    // as settled edits wait for exactly 0.
    auto count = gestureCount.load();
    while (count > 0 && ! gestureCount.compare_exchange_weak (count, count - 1))
    {
    }
    lastEditInstanceId.store (instanceId);
    pending.store (true);
    lastEditMs.store (0);
}

void ManualEdits::endProgramEdit() noexcept { endProgramEdit (tickNow()); }

void ManualEdits::endProgramEdit (std::uint32_t now) noexcept
{
    suppressUntilMs.store (now + suppressionMs);
    suppressActive.store (true);
    lastEditMs.store (0);
    // A finished gesture that is not yet collected still needs its instance id.
    if (! pending.load())
        lastEditInstanceId.store (0);
}

std::optional<std::uint64_t> ManualEdits::takeReportedEdit (bool editorOpenNow, std::uint32_t now) noexcept
{
    if (editorOpenNow)
    {
        editorOpenSeenMs = now;
        editorOpenSeen = true;
    }
    const bool gestureFinished = pending.exchange (false);
    bool report = gestureFinished;

    const auto last = lastEditMs.load();
    if (last != 0 && gestureCount.load() == 0 && (std::uint32_t) (now - last) >= settleMs)
    {
        // Cleared before the editor check, so a settled edit without a recently open editor is
        // dropped and not reported later.
        lastEditMs.store (0);
        if (editorOpenSeen && (std::uint32_t) (now - editorOpenSeenMs) <= editorRecentMs)
            report = true;
    }
    if (! report)
        return std::nullopt;
    return lastEditInstanceId.load();
}
} // namespace morlex
