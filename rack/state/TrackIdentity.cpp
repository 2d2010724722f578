/*
 * Holds a track's name and colour, which come either from the host or from a saved project. Both
 * ways in meet in store, which reports whether anything changed, and the first host report shuts
 * out saved values from then on. toJson writes the form that setFromSaved reads. The mutex covers
 * all the stored fields.
 */
#include "rack/state/TrackIdentity.h"

namespace morlex
{
juce::String TrackIdentity::sanitiseName (const juce::String& name)
{
    juce::String cleaned;
    for (auto character : name)
        cleaned += (character < 32 || character == 127) ? juce::juce_wchar (' ') : character;
    // The second trim is needed because the cut can fall just after a space: 99 letters, a space
    // and more text end as 99 letters.
    return cleaned.trim().substring (0, 100).trim();
}

bool TrackIdentity::store (const juce::String& newName, std::optional<std::uint32_t> newColour)
{
    if (newName == trackName && newColour == colour)
        return false;
    trackName = newName;
    colour = newColour;
    return true;
}

bool TrackIdentity::updateFromHost (const juce::String& hostName, std::optional<std::uint32_t> hostColour)
{
    const std::lock_guard<std::mutex> guard (lock);
    // Set even when the report carries neither name nor colour.
    hostSupplied = true;
    const auto newName = hostName.isNotEmpty() ? sanitiseName (hostName) : trackName;
    return store (newName, hostColour.has_value() ? hostColour : colour);
}

bool TrackIdentity::setFromSaved (const juce::var& track)
{
    // Anything but an object leaves both values empty, so such a saved track clears what an
    // earlier one set.
    juce::String newName;
    std::optional<std::uint32_t> newColour;
    if (track.isObject())
    {
        newName = sanitiseName (track.getProperty ("name", {}).toString());
        const auto text = track.getProperty ("colour", {}).toString();
        // Only '#' and six hex digits count; "#1a2b3c" becomes 0xff1a2b3c, fully opaque.
        if (text.length() == 7 && text.startsWithChar ('#')
            && text.substring (1).containsOnly ("0123456789abcdefABCDEF"))
            newColour = (std::uint32_t) text.substring (1).getHexValue32() | 0xff000000u;
    }

    const std::lock_guard<std::mutex> guard (lock);
    if (hostSupplied)
        return false;
    return store (newName, newColour);
}

juce::var TrackIdentity::toJson() const
{
    const std::lock_guard<std::mutex> guard (lock);
    if (trackName.isEmpty() && ! colour.has_value())
        return {};
    auto* object = new juce::DynamicObject();
    object->setProperty ("name", trackName);
    // Alpha is dropped and leading zeros are restored: 0xff0000ff is written as "#0000ff".
    if (colour.has_value())
        object->setProperty ("colour", "#" + juce::String::toHexString ((int) (*colour & 0xffffffu)).paddedLeft ('0', 6));
    return juce::var (object);
}

juce::String TrackIdentity::name() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return trackName;
}
} // namespace morlex
