#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace morlex
{
/**
    Reading what the AI service sends: the reply text, whose nesting is checked before the
    framework's parser sees it, and the fields a run takes from a run-state reply. Only a JSON
    string is text: any other value where text belongs reads as "", never as the framework's
    description of it. Stateless; any thread.
*/
namespace ServiceReply
{
    /** Notes shown from one reply, and from one run: a service that floods the run with notes
        would push the conversation out and swamp the message thread with events. */
    inline constexpr int maxNotesPerReply = 20;
    inline constexpr int maxNotesPerRun = 50;
    inline constexpr int maxNoteLength = 4000;
    inline constexpr int maxChanges = 200;

    /** The nesting check, then the JSON parser; fails with the reader's reason, or "the reply
        is not a JSON object". out is void unless the text is a JSON object. */
    juce::Result read (const juce::String& text, juce::var& out);

    /** read without the reason: void unless the text is a JSON object. */
    juce::var parse (const juce::String& text);

    /** The member as text: a JSON string as it is, "" for anything else or nothing. */
    juce::String text (const juce::var& reply, const char* name);

    /** A run id or command id the plug-in accepts: 1 to 128 of A-Z, a-z, 0-9, "-" and "_". */
    bool isValidId (const juce::String& id);

    /** The finite numbers of "measured" as doubles; void when none is kept. */
    juce::var measured (const juce::var& reply);

    /** The entries of "changes" that are objects with a text "kind", at most maxChanges; void when none. */
    juce::var changes (const juce::var& reply);

    /** Where a run stands in the growing "notes" array of its replies. */
    struct NoteCursor
    {
        int seen = 0;  // entries of the array already looked at
        int shown = 0; // notes handed out in this run
    };

    /** The notes of this reply past the cursor that are shown: non-empty texts of at most
        maxNoteLength characters, within the reply's and the run's limits. The cursor moves
        past every entry of the reply, shown or not, so each note is looked at once per run. */
    juce::StringArray newNotes (const juce::var& reply, NoteCursor& cursor);

    /** A tool command as the service sends it in state "tool". */
    struct Command
    {
        juce::String id;
        juce::String name;
        juce::var args;
    };

    /** The command of the value, or nothing when it is not an object with a valid text id and
        object args. */
    std::optional<Command> command (const juce::var& value);
} // namespace ServiceReply
} // namespace morlex
