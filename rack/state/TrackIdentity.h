#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <mutex>
#include <optional>

namespace morlex
{
/**
    The name and colour of the host track a rack sits on, for the project state, the chat and
    the hub. Until the host reports them a restored project state sets them; once the host
    has, only the host does. Any thread: each call takes the mutex only to copy or store.
*/
class TrackIdentity final
{
public:
    /** Control characters become spaces, the ends are trimmed, at most 100 characters stay. */
    static juce::String sanitiseName (const juce::String& name);

    /** The host's report: an empty name or no colour keeps the current one. True on a change. */
    bool updateFromHost (const juce::String& hostName, std::optional<std::uint32_t> hostColour);

    /** The saved "track" member of a restored project state; ignored once the host reported.
        True on a change. */
    bool setFromSaved (const juce::var& track);

    /** Void without a name and a colour; else {"name", "colour": "#rrggbb" when there is one}. */
    juce::var toJson() const;

    juce::String name() const;

private:
    bool store (const juce::String& newName, std::optional<std::uint32_t> newColour); // lock held

    mutable std::mutex lock;
    juce::String trackName;
    std::optional<std::uint32_t> colour; // ARGB
    bool hostSupplied = false;
};
} // namespace morlex
