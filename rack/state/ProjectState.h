#pragma once

#include "rack/state/ChainSnapshot.h"

#include <memory>

namespace morlex
{
/**
    The project state document that the host stores for each instance: the rack document of
    a snapshot ("version", "name" = "session", "output_gain_db", "pan", "slots"), then
    "instance_name", "track" and "conversation". Stored as UTF-8 JSON on one line followed by
    one zero byte. These functions write and read it; SessionState decides when. Pure; any thread.
*/
namespace ProjectState
{
    using Block = std::shared_ptr<const juce::MemoryBlock>;

    /** A value as the project state holds JSON: on one line, with at most 15 decimal places. */
    juce::String jsonLine (const juce::var& value);

    /** The snapshot's document with the instance name and (unless void) the track, on one line. */
    juce::String stateText (const ChainSnapshot& snapshot, const juce::String& instanceName, const juce::var& track);

    /**
        The text with ",\"conversation\":" and the conversation's own text put in before its
        last "}"; unchanged when the conversation text is empty or the text has no "}" after
        its first character.
    */
    juce::String spliceConversation (const juce::String& stateText, const juce::String& conversationText);

    /** The text's UTF-8 bytes and a zero byte, in a new block. */
    Block blockFromText (const juce::String& text);

    /** The state of an instance that has not built one yet, in the multi-line form. */
    Block emptyState();

    /** The bytes as text: UTF-16 after its byte-order mark, else UTF-8 (or Windows-1252 when not valid UTF-8), up to the first zero. */
    juce::String textFromBytes (const juce::MemoryBlock& bytes);

    /**
        Parses and checks a restored text. False with the message that the restore reports:
        "state is not Halvardin JSON", "state was saved by a newer Halvardin (version N)"
        or "state has no slot list".
    */
    bool readDocument (const juce::String& text, juce::var& document, juce::String& error);
} // namespace ProjectState
} // namespace morlex
