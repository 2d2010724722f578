#include "plugin/RackProcessor.h"

#include "platform/Keyboard.h"

namespace morlex
{
namespace
{
constexpr std::uint32_t safeModeWindowMs = 3000;
}

bool RackProcessor::restoreRunsInSafeMode (bool forced, bool keysHeld, bool sticky, std::uint32_t elapsedMs) noexcept
{
    return forced || (elapsedMs < safeModeWindowMs && (keysHeld || sticky));
}

void RackProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    threadLog.log ("getStateInformation", {});
    // On the message thread the host gets the conversation as it is now, not as of the last tick.
    if (juce::MessageManager::existsAndIsCurrentThread())
        saveConversation();
    session.getState (destData);
}

void RackProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    threadLog.log ("setStateInformation", juce::String (sizeInBytes) + " bytes");

    // The window opens with this instance's first restore and never opens again.
    const auto now = clock.counterMs();
    if (! firstRestoreSeen.exchange (true))
        firstRestoreMs.store (now);
    const auto elapsed = now - firstRestoreMs.load();

    const auto forced = juce::SystemStats::getEnvironmentVariable ("MORLEX_SAFE_MODE", {}) == "1";
    const auto safe = restoreRunsInSafeMode (forced, ctrlAltHeld(), safeModeSticky.load(), elapsed);
    if (safe && elapsed < safeModeWindowMs)
        safeModeSticky.store (true);

    session.setState (data, sizeInBytes, safe);
}

void RackProcessor::updateTrackProperties (const TrackProperties& properties)
{
    threadLog.log ("updateTrackProperties", {});
    // A transparent colour is how the framework says the host gave none.
    const auto colour = properties.colour.isTransparent() ? std::optional<std::uint32_t>()
                                                          : std::optional<std::uint32_t> (properties.colour.getARGB());
    if (identity.updateFromHost (properties.name, colour))
        identityDirty.store (true);
}

bool RackProcessor::setIdentity (const juce::var& track)
{
    JUCE_ASSERT_MESSAGE_THREAD
    return identity.setFromSaved (track);
}
} // namespace morlex
