/*
 * Gathers the page's document from three sources: the chain_state tool, the chain itself and the
 * bridge's hooks. Members the page can do without are left out when they have nothing to show,
 * while the others get a neutral value when their hook is empty. chatMember then decides whether
 * the conversation travels whole or as a short note that it is unchanged. Nothing is kept between
 * polls; the page's own revision is what makes the saving possible.
 */
#include "surfaces/window/WindowState.h"

#include "agent/ToolDispatcher.h"
#include "rack/chain/RackChain.h"

namespace morlex
{
namespace
{
// A var has no unsigned 64-bit type, so ids travel as signed ones and keep their value up to 2^63
// - 1.
juce::var idArray (const std::vector<std::uint64_t>& ids)
{
    juce::Array<juce::var> list;
    for (const auto id : ids)
        list.add ((juce::int64) id);
    return juce::var (list);
}

// Keeps void, text and booleans out of the revision comparison. A void var converts to 0, so
// without this check a page that has no revision yet would match a state at rev 0.
bool isNumber (const juce::var& value)
{
    return value.isInt() || value.isInt64() || value.isDouble();
}
} // namespace

juce::var WindowState::chatMember (const juce::var& chatState, const juce::var& chatRevision)
{
    if (chatState.isObject())
    {
        const auto* object = chatState.getDynamicObject();
        // With the state at rev 7, a page that sends 7 gets the short note and one that sends 6
        // gets the whole state. A state without a "rev" travels whole each time.
        if (isNumber (chatRevision) && object->hasProperty ("rev")
            && (juce::int64) object->getProperty ("rev") == (juce::int64) chatRevision)
        {
            auto* unchanged = new juce::DynamicObject();
            unchanged->setProperty ("rev", object->getProperty ("rev"));
            unchanged->setProperty ("unchanged", true);
            return juce::var (unchanged);
        }
        return chatState;
    }

    auto* none = new juce::DynamicObject();
    none->setProperty ("available", false);
    none->setProperty ("busy", false);
    none->setProperty ("messages", juce::Array<juce::var>());
    return juce::var (none);
}

juce::var WindowState::build (ToolDispatcher& tools, RackChain& chain, const UiBridge::Hooks& hooks,
                              const juce::var& chatRevision)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* state = new juce::DynamicObject();
    state->setProperty ("name", hooks.rackName ? hooks.rackName() : juce::String());
    // The same limit the ChainState tests expect of RackChain::maxSlots; it is written out here,
    // so a change there needs a change here.
    state->setProperty ("max_slots", 16);

    if (hooks.identity)
        if (auto track = hooks.identity(); ! track.isVoid())
            state->setProperty ("track", track);

    const auto chainState = tools.call ("chain_state", juce::var());
    // When the call fails the result is void, and can_undo below then falls back to false because
    // a void var has no properties.
    const auto chainResult = (bool) chainState.getProperty ("ok", false) ? chainState.getProperty ("result", juce::var())
                                                                         : juce::var();
    state->setProperty ("chain", chainResult);
    state->setProperty ("can_undo", (bool) chainResult.getProperty ("can_undo", false));
    // Read from the chain directly, so the ids are present even when chain_state fails.
    state->setProperty ("slot_uids", idArray (chain.instanceIds()));

    auto* meters = new juce::DynamicObject();
    meters->setProperty ("in_peak_db", hooks.inputPeakDb ? hooks.inputPeakDb() : -120.0f);
    meters->setProperty ("out_peak_db", hooks.outputPeakDb ? hooks.outputPeakDb() : -120.0f);
    state->setProperty ("meters", juce::var (meters));

    if (hooks.hubStatus)
        state->setProperty ("link", hooks.hubStatus());
    if (hooks.restoreSummary)
        if (const auto line = hooks.restoreSummary(); line.isNotEmpty())
            state->setProperty ("restore", line);

    // The scan travels only while one runs, in this rack or another rack of the same data folder.
    if (const auto scan = tools.scanState(); (bool) scan.getProperty ("running", false))
        state->setProperty ("scan", scan);

    // An empty array rather than void, so the member is a list with or without the hook.
    state->setProperty ("activity", hooks.activity ? hooks.activity() : juce::var (juce::Array<juce::var>()));
    state->setProperty ("chat", chatMember (hooks.chatState ? hooks.chatState() : juce::var(), chatRevision));
    state->setProperty ("open_editors", idArray (hooks.openEditorWindows ? hooks.openEditorWindows()
                                                                        : std::vector<std::uint64_t>()));
    return juce::var (state);
}
} // namespace morlex
