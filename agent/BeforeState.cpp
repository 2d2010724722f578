// The before-state: the rack as the last change left it, lent to the next history step.
#include "agent/BeforeState.h"

#include "catalogue/PluginCalls.h"
#include "rack/chain/RackChain.h"
#include "rack/state/SessionState.h"
#include "rack/state/UndoHistory.h"

namespace morlex
{
std::uint64_t BeforeState::openStep (const juce::String& label)
{
    auto& history = *rack.history;
    // While nothing moved since the last change, the rack as it left it is the step.
    if (held && token == history.changeToken() && snapshot.isCurrent (*rack.chain))
        history.push (label, ChainSnapshot (snapshot), token);
    else
        history.checkpoint (label);
    return history.lastPushedId();
}

void BeforeState::pushEventStep (const juce::String& label)
{
    if (! held)
        return;
    auto& history = *rack.history;
    if (token == history.changeToken())
        history.push (label, ChainSnapshot (snapshot), token);
    else
        held = false;
}

bool BeforeState::followProject (bool succeeded, bool applied, bool steppedHistory)
{
    if (rack.session == nullptr)
        return false;
    // After a failed project restore the host keeps its saved state until a change succeeds.
    if (! succeeded && rack.session->savingIsBlocked())
        return false;

    auto& history = *rack.history;
    const ChainSnapshot* given = nullptr;
    if (steppedHistory && history.lastRestoreErrors().isEmpty())
        given = history.stepSnapshot();
    const auto changeToken = history.changeToken();
    const auto* baseline = rack.session->rebuild (given);
    if (! succeeded || ! applied || baseline == nullptr)
        return false;
    rememberSnapshot (*baseline, changeToken);
    return true;
}

void BeforeState::rememberAfter (bool steppedHistory)
{
    auto& history = *rack.history;
    const auto* stepped = history.stepSnapshot();
    if (steppedHistory && history.lastRestoreErrors().isEmpty() && stepped != nullptr)
        rememberSnapshot (*stepped, history.changeToken());
    else
        remember();
}

void BeforeState::remember()
{
    auto& chain = *rack.chain;
    const auto changeToken = rack.history->changeToken();

    if (rack.session != nullptr)
        if (const auto* baseline = rack.session->baselineSnapshot(); baseline != nullptr && baseline->isCurrent (chain))
        {
            rememberSnapshot (*baseline, changeToken);
            return;
        }

    ChainSnapshot captured;
    if (callCatching ([&] { captured = ChainSnapshot::capture (chain, held ? &snapshot : nullptr); }))
    {
        // A plug-in that refuses its state leaves no before-state: the next step captures
        // afresh and reports what the plug-in threw.
        held = false;
        return;
    }

    snapshot = std::move (captured);
    token = changeToken;
    held = true;
}

void BeforeState::rememberSnapshot (const ChainSnapshot& taken, std::uint64_t changeToken)
{
    snapshot = taken;
    token = changeToken;
    held = true;
}
} // namespace morlex
