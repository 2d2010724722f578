/*
 * Keeps a short, bounded queue of activity lines and turns it into JSON. New entries join at the
 * back and old ones leave at the front, so the queue order is also the sequence order that toJson
 * hands out.
 */
#include "agent/ActivityLog.h"

namespace morlex
{
std::optional<ActivityLog::Entry> ActivityLog::add (const juce::String& tool, const juce::String& text, int slot,
                                                    std::uint64_t instanceId, const juce::String& source,
                                                    std::int64_t step)
{
    if (text.isEmpty())
        return std::nullopt;

    Entry entry;
    // The number is taken after the empty check, so a refused text leaves no gap in the sequence.
    entry.seq = nextSeq++;
    entry.tool = tool;
    entry.label = text;
    entry.slot = slot;
    entry.uid = instanceId;
    entry.source = source;
    entry.atMs = juce::Time::currentTimeMillis();
    entry.step = step;
    entries.push_back (entry);

    // With 12 entries held, a thirteenth makes 13 and the front one goes.
    while ((int) entries.size() > maxEntries)
        entries.pop_front();

    return entry;
}

juce::var ActivityLog::toJson() const
{
    juce::Array<juce::var> list;
    for (const auto& entry : entries)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("seq", (juce::int64) entry.seq);
        object->setProperty ("tool", entry.tool);
        object->setProperty ("label", entry.label);
        object->setProperty ("slot", entry.slot);
        object->setProperty ("uid", (juce::int64) entry.uid);
        object->setProperty ("source", entry.source);
        object->setProperty ("step", (juce::int64) entry.step);
        object->setProperty ("at_ms", (juce::int64) entry.atMs);
        // The var takes shared ownership of the new object, so nothing here deletes it.
        list.add (juce::var (object));
    }
    return list;
}
} // namespace morlex
