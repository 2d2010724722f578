// Naming a catalogue plug-in by its id: the lookup, the standing refusals, the crash-suspect
// gate, fresh instances made under the crash guard's load record, and the instance a tool reads.
#include "agent/PluginLookup.h"

#include "agent/HeldSlotNote.h"
#include "agent/ToolArgs.h"
#include "agent/ToolResult.h"
#include "catalogue/CrashGuard.h"
#include "catalogue/PluginScanner.h"
#include "catalogue/PluginCalls.h"
#include "measure/meters/Meters.h"
#include "rack/chain/RackChain.h"

namespace morlex
{
std::optional<juce::PluginDescription> PluginLookup::findPlugin (const juce::String& pluginId) const
{
    if (pluginId.isEmpty() || rack.catalogue == nullptr)
        return std::nullopt;
    // Only the two id forms are matched: a name can stand for several plug-ins (a VST3 and
    // an Audio Unit of the same product), and the wrong one would load silently.
    for (const auto& type : rack.catalogue->getKnownList().getTypes())
        if (type.fileOrIdentifier == pluginId || type.createIdentifierString() == pluginId)
            return type;
    return std::nullopt;
}

std::optional<juce::PluginDescription> PluginLookup::pluginNamedIn (const juce::var& args, juce::String& pluginId,
                                                                         juce::var& failure) const
{
    if (! getStringArg (args, "plugin_id", pluginId))
    {
        failure = ToolResult::error ("plugin_id is required");
        return std::nullopt;
    }
    auto description = findPlugin (pluginId);
    if (! description)
    {
        failure = ToolResult::error ("unknown plugin_id: " + pluginId);
        return std::nullopt;
    }
    if (const auto refusal = refusalFor (*description); refusal.isNotEmpty())
    {
        failure = ToolResult::error (refusal);
        return std::nullopt;
    }
    return description;
}

juce::String PluginLookup::refusalFor (const juce::PluginDescription& description) const
{
    if (rack.catalogue != nullptr)
    {
        if (rack.catalogue->getBlacklist().contains (description.fileOrIdentifier))
            return "plugin is blacklisted (crashed during scan)";
        if (rack.catalogue->getQuarantined().contains (description.fileOrIdentifier))
            return "plugin is quarantined by macOS Gatekeeper; remove the com.apple.quarantine attribute from its bundle";
    }

    if (rack.formatManager != nullptr)
        for (auto* format : rack.formatManager->getFormats())
            if (format != nullptr && format->getName() == description.pluginFormatName)
            {
                if (format->requiresUnblockedMessageThreadDuringCreation (description))
                    return description.name
                           + " is an AUv3 Audio Unit, which Halvardin cannot host; load its VST3 or Audio Unit v2 version if it has one";
                break;
            }
    return {};
}

juce::String PluginLookup::applyForce (const juce::PluginDescription& description, const juce::var& args) const
{
    if (rack.crashGuard == nullptr)
        return {};
    const auto suspect = rack.crashGuard->findSuspect (description.fileOrIdentifier);
    if (! suspect)
        return {};

    // A plug-in that was only loaded together with others when the host died is not refused.
    if (suspect->restoreOnly || argIsTrue (args, "force"))
    {
        rack.crashGuard->forgiveLater (description.fileOrIdentifier);
        return {};
    }
    return CrashGuard::suspectWarning (description, *suspect);
}

HostedInstance PluginLookup::createInstance (const juce::PluginDescription& description, juce::String& error) const
{
    error.clear();
    if (rack.formatManager == nullptr)
    {
        error = "no plugin formats";
        return {};
    }

    double sampleRate = rack.meters != nullptr ? rack.meters->getSampleRate() : 0.0;
    if (! (sampleRate > 0.0))
        sampleRate = 48000.0;
    constexpr int blockSize = 512;

    auto* guard = rack.crashGuard;
    const auto token = guard != nullptr ? guard->beginLoad (description) : juce::String();

    HostedInstance instance;
    const auto thrown = callCatching ([&] {
        instance = rack.formatManager->createPluginInstance (description, sampleRate, blockSize, error);
        if (guard != nullptr)
            guard->markCreated();
        if (instance != nullptr)
            instance->prepareToPlay (sampleRate, blockSize);
    });
    if (thrown)
    {
        instance.reset();
        error = withThrowText ("plugin threw while it was loaded", *thrown);
    }
    // The load record is closed on every path, so that a later crash is never blamed on a
    // load that had finished.
    if (guard != nullptr && token.isNotEmpty())
        guard->endLoad (token);

    if (instance == nullptr && error.isEmpty())
        error = "the plugin could not be created";
    return instance;
}

juce::AudioPluginInstance* PluginLookup::instanceToRead (const juce::PluginDescription& description,
                                                           const juce::var& args, HostedInstance& temporary,
                                                           juce::String& failure) const
{
    // The rack's own instance, read as it stands: no second copy is made.
    auto& chain = *rack.chain;
    int placeholderIndex = -1;
    for (const auto& info : chain.slotInfos())
    {
        if (info.description.fileOrIdentifier != description.fileOrIdentifier)
            continue;
        if (info.placeholder)
        {
            if (placeholderIndex < 0)
                placeholderIndex = info.index;
            continue;
        }
        if (auto* own = chain.processorAt (info.index))
            return own;
        break;
    }

    if (const auto warning = applyForce (description, args); warning.isNotEmpty())
    {
        failure = warning;
        return nullptr;
    }
    juce::String createError;
    temporary = createInstance (description, createError);
    if (temporary == nullptr)
        failure = placeholderIndex >= 0 ? heldSlotNote (chain, placeholderIndex) : "cannot instantiate plugin: " + createError;
    return temporary.get();
}
} // namespace morlex
