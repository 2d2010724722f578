/*
 * Latches the first stop reason that now() finds, so later calls answer without reading the flag
 * or counter again, and text() words that latched reason without polling.
 */
#include "measure/probe/ProbeStop.h"

#include <utility>

namespace morlex
{
ProbeStop::ProbeStop (const std::atomic<bool>* cancelFlag, std::function<std::uint32_t()> counterMs, std::uint32_t startedMs,
                      std::uint32_t budgetMs)
    : cancel (cancelFlag), counter (std::move (counterMs)), started (startedMs), budget (budgetMs)
{
}

bool ProbeStop::now() const
{
    if (stopped != Reason::none)
        return true;
    // Cancellation is tested first, so it wins when the budget is spent too. Unsigned subtraction
    // survives a wrap: started 0xFFFFFFF0 and counter 0x10 give 32 ms.
    if (cancel != nullptr && cancel->load())
        stopped = Reason::cancelled;
    else if (counter && (std::uint32_t) (counter() - started) > budget)
        stopped = Reason::outOfTime;
    return stopped != Reason::none;
}

juce::String ProbeStop::text() const
{
    switch (stopped)
    {
        case Reason::cancelled:
            return "cancelled";
        case Reason::outOfTime:
            return "out of time";
        case Reason::none:
            break;
    }
    return {};
}
} // namespace morlex
