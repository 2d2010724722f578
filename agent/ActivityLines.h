#pragma once

#include "rack/chain/RackChain.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace morlex
{
/** One activity line built for a finished change. */
struct ActivityLine
{
    juce::String text;
    int slot = -1;
    std::uint64_t instanceId = 0;
};

/** A change that succeeded, as its tool's activity lines read it: the chain now, the call's
    arguments, the answer's result member and the slots as they stood before the call. */
struct FinishedChange
{
    const RackChain& chain;
    const juce::var& args;
    const juce::var& result;
    const std::vector<RackChain::SlotInfo>& before;
};

/** A tool's own activity lines; every tool that changes the rack has one, beside its handler. */
using ActivityLinesOf = std::vector<ActivityLine> (*) (const FinishedChange& change);

/**
    The activity lines of a change that succeeded, as the window shows them and the chat mirrors
    them: the lines the tool's row names, from its arguments, its answer and the slots as they
    stood before the call. None for a tool without lines. Message thread.
*/
std::vector<ActivityLine> activityLines (const RackChain& chain, const juce::String& tool, const juce::var& args,
                                         const juce::var& answer, const std::vector<RackChain::SlotInfo>& before);

/** What the tools' lines share. */
namespace activity
{
    /** Adds the line unless its text is empty. */
    void add (std::vector<ActivityLine>& lines, juce::String text, int slot, std::uint64_t instanceId);

    /** The name of a slot in the chain state the answer carries, "" when it shows none there. */
    juce::String chainSlotName (const juce::var& result, int index);

    /** " on <name>", or "" for no name. */
    juce::String onPluginSuffix (const juce::String& name);

    /** An integer member read as the tools read it, else the fallback. */
    int intMember (const juce::var& object, const char* name, int fallback);
} // namespace activity
} // namespace morlex
