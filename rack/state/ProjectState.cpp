/*
 * Turns a snapshot into the text and bytes of a project state. stateText adds the instance's own
 * keys to the rack document, spliceConversation inserts JSON that is already encoded, and
 * blockFromText wraps text as a shared memory block. emptyState builds the same kind of document
 * for a rack without slots.
 */
#include "rack/state/ProjectState.h"

#include "platform/JsonText.h"

namespace morlex
{
namespace
{
constexpr int maxDecimalPlaces = 15;
}

juce::String ProjectState::jsonLine (const juce::var& value)
{
    // The framework's writer ignores its decimal limit and prints every double in full.
    return toJsonText (value);
}

juce::String ProjectState::stateText (const ChainSnapshot& snapshot, const juce::String& instanceName, const juce::var& track)
{
    auto document = snapshot.toJson ("session");
    auto* object = document.getDynamicObject();
    object->setProperty ("instance_name", instanceName);
    if (! track.isVoid())
        object->setProperty ("track", track);
    return jsonLine (document);
}

juce::String ProjectState::spliceConversation (const juce::String& stateText, const juce::String& conversationText)
{
    if (conversationText.isEmpty())
        return stateText;

    // The last brace closes the document: {"a":1} with [] becomes {"a":1,"conversation":[]}. The
    // comma needs a member before it, which the documents from stateText have.
    const int close = stateText.lastIndexOfChar ('}');
    if (close < 1)
        return stateText;

    return stateText.substring (0, close) + ",\"conversation\":" + conversationText + stateText.substring (close);
}

ProjectState::Block ProjectState::blockFromText (const juce::String& text)
{
    auto block = std::make_shared<juce::MemoryBlock>();
    {
        // The stream trims the block to what it wrote when it goes.
        juce::MemoryOutputStream out (*block, false);
        // writeString also writes a terminating zero, so the block is one byte longer than the
        // UTF-8 text.
        out.writeString (text);
    }
    return block;
}

ProjectState::Block ProjectState::emptyState()
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("version", 1);
    object->setProperty ("name", "session");
    object->setProperty ("output_gain_db", 0.0);
    object->setProperty ("pan", 0.0);
    object->setProperty ("slots", juce::Array<juce::var>());
    object->setProperty ("instance_name", "Rack");
    return blockFromText (juce::JSON::toString (juce::var (object), false, maxDecimalPlaces));
}

} // namespace morlex
