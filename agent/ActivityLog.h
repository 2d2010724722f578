#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <deque>
#include <optional>

namespace morlex
{
/**
    The rack's last tool actions, oldest first, for the page and the chat's activity mirror.
    One per RackProcessor; message thread only.
*/
class ActivityLog final
{
public:
    static constexpr int maxEntries = 12;

    struct Entry
    {
        std::int64_t seq = 0;
        juce::String tool;
        juce::String label;
        int slot = -1;
        std::uint64_t uid = 0;
        juce::String source; // "ai", "ui", "user" or "rack"
        std::int64_t atMs = 0;
        std::int64_t step = 0;
    };

    /** Appends a line and drops the oldest beyond maxEntries; an empty text adds nothing. */
    std::optional<Entry> add (const juce::String& tool, const juce::String& text, int slot,
                              std::uint64_t instanceId, const juce::String& source, std::int64_t step);

    /** Forgets every entry; the sequence numbers go on. */
    void clear() { entries.clear(); }

    const std::deque<Entry>& getEntries() const noexcept { return entries; }
    std::int64_t nextSequence() const noexcept { return nextSeq; }

    /** One object per entry, oldest first. */
    juce::var toJson() const;

private:
    std::deque<Entry> entries;
    std::int64_t nextSeq = 1;
};
} // namespace morlex
