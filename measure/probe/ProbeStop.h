#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace morlex
{
/**
    When a probe's renders end early: its task was cancelled, or its time budget ran out. It
    is asked between blocks, so a probe stops within one block of its budget. Once it has
    said stop it stays stopped, with the reason it first saw. Used on the one thread that
    renders; the cancel flag and the counter may be read from any thread.
*/
class ProbeStop final
{
public:
    enum class Reason
    {
        none,
        cancelled,
        outOfTime
    };

    /** Never stops. */
    ProbeStop() = default;
    /** Stops when the flag is set (a null flag never is); not explicit, so a bare flag is a stop. */
    ProbeStop (const std::atomic<bool>* cancelFlag) : cancel (cancelFlag) {}
    ProbeStop (const std::atomic<bool>& cancelFlag) : cancel (&cancelFlag) {}
    /** Also stops once more than budgetMs have passed on the counter since startedMs (the counter may wrap). */
    ProbeStop (const std::atomic<bool>* cancelFlag, std::function<std::uint32_t()> counterMs, std::uint32_t startedMs,
               std::uint32_t budgetMs);

    /** Whether to stop now. */
    bool now() const;

    /** Why it stopped; none while it has not. */
    Reason reason() const { return stopped; }

    /** The error text a stopped render answers: "cancelled" or "out of time". */
    juce::String text() const;

private:
    const std::atomic<bool>* cancel = nullptr;
    std::function<std::uint32_t()> counter;
    std::uint32_t started = 0;
    std::uint32_t budget = 0;
    mutable Reason stopped = Reason::none;
};
} // namespace morlex
