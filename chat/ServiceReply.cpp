/*
 * Picks the parts of a service reply that a run uses and drops values of the wrong type. read()
 * makes the object from the text; measured(), changes(), newNotes() and command() reach its
 * members through field(), so an absent member and a wrong container both come out as void. The
 * only state is the caller's NoteCursor, which has to be the same one for all replies of a run.
 */
#include "chat/ServiceReply.h"

#include "platform/JsonLimits.h"
#include "platform/JsonText.h"

#include <cmath>

namespace morlex::ServiceReply
{
namespace
{
    constexpr int maxIdLength = 128;

    juce::var field (const juce::var& object, const char* name)
    {
        // The framework counts arrays as objects; their members are no fields.
        if (object.getDynamicObject() == nullptr || object.isArray())
            return {};
        return object.getProperty (name, {});
    }

    // Checks the type first, since a text or a boolean would also convert to double; isfinite then
    // drops infinity and NaN.
    bool isFiniteNumber (const juce::var& value)
    {
        return (value.isInt() || value.isInt64() || value.isDouble()) && std::isfinite ((double) value);
    }

    bool isObject (const juce::var& value) { return value.getDynamicObject() != nullptr && ! value.isArray(); }
} // namespace

juce::Result read (const juce::String& replyText, juce::var& out)
{
    out = juce::var();
    juce::var parsed;
    if (const auto result = parseJsonLimited (replyText, parsed); result.failed())
        return result;
    if (! isObject (parsed))
        return juce::Result::fail ("the reply is not a JSON object");
    out = std::move (parsed);
    return juce::Result::ok();
}

juce::var parse (const juce::String& replyText)
{
    juce::var parsed;
    read (replyText, parsed);
    return parsed;
}

juce::String text (const juce::var& reply, const char* name)
{
    return jsonString (field (reply, name));
}

bool isValidId (const juce::String& id)
{
    // The empty test is needed: containsOnly() is true for an empty text.
    return id.isNotEmpty() && id.length() <= maxIdLength
        && id.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

juce::var measured (const juce::var& reply)
{
    const auto given = field (reply, "measured");
    if (! isObject (given))
        return {};

    // The var takes the reference-counted object at once, so it is freed by itself when nothing is
    // kept.
    auto* kept = new juce::DynamicObject();
    juce::var result (kept);
    const auto tone = field (given, "tone_db");
    if (isObject (tone))
    {
        auto* bands = new juce::DynamicObject();
        juce::var bandsVar (bands);
        for (const char* band : { "sub", "low", "low_mid", "mid", "presence", "brilliance", "air" })
            if (const auto v = field (tone, band); isFiniteNumber (v))
                bands->setProperty (band, (double) v);
        // A "tone_db" of {"sub": -3, "low": "x"} is kept as {"sub": -3.0}; with no usable band the
        // member is left out altogether.
        if (! bands->getProperties().isEmpty())
            kept->setProperty ("tone_db", bandsVar);
    }
    for (const char* name : { "level_db", "output_crest_db", "output_width_db" })
        if (const auto v = field (given, name); isFiniteNumber (v))
            kept->setProperty (name, (double) v);
    return kept->getProperties().isEmpty() ? juce::var() : result;
}

juce::var changes (const juce::var& reply)
{
    const auto* given = field (reply, "changes").getArray();
    if (given == nullptr)
        return {};
    juce::Array<juce::var> kept;
    for (const auto& change : *given)
    {
        // Counts the kept entries, not the ones looked at: refused entries use up none of the 200.
        if (kept.size() >= maxChanges)
            break;
        if (isObject (change) && change.getProperty ("kind", {}).isString())
            kept.add (change);
    }
    return kept.isEmpty() ? juce::var() : juce::var (kept);
}

juce::StringArray newNotes (const juce::var& reply, NoteCursor& cursor)
{
    juce::StringArray shown;
    const auto* notes = field (reply, "notes").getArray();
    if (notes == nullptr)
        return shown;

    // Only the entries this reply adds are looked at, however long the array is.
    for (int i = cursor.seen; i < notes->size() && shown.size() < maxNotesPerReply && cursor.shown < maxNotesPerRun; ++i)
    {
        const auto note = jsonString (notes->getReference (i));
        if (note.isNotEmpty() && note.length() <= maxNoteLength)
        {
            shown.add (note);
            ++cursor.shown;
        }
    }
    // Moves past entries that the limits cut off too: of 30 usable notes in a first reply, 20 are
    // shown and the other 10 never are, as the next reply is read from entry 30. The maximum keeps
    // a later, shorter array from moving the cursor back and showing notes twice.
    cursor.seen = juce::jmax (cursor.seen, notes->size());
    return shown;
}

std::optional<Command> command (const juce::var& value)
{
    if (! isObject (value) || ! field (value, "id").isString())
        return std::nullopt;
    // The name is not checked here: a command without a text name comes through with "" as its
    // name.
    Command result { text (value, "id"), text (value, "name"), field (value, "args") };
    if (! isValidId (result.id) || ! isObject (result.args))
        return std::nullopt;
    return result;
}
} // namespace morlex::ServiceReply
