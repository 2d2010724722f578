#pragma once

#include "measure/meters/History.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace morlex
{
/**
    What remains after a note ends and how fast it decays. Note ends are found in the 10 ms
    level trace of the rack's input; at each one the level that remains 100 to 200 ms later and
    the slope of its decay are read from the trace of one measuring point. Stateless; any thread.
*/

/** One level per 10 ms (dB; NaN where no frame exists), from the index start on. */
struct LevelTrace
{
    juce::int64 start = 0; // in 10 ms steps since the history's frame 0
    std::vector<double> levels;
};

/** A note end, in 10 ms steps on the history's clock. */
struct NoteEnd
{
    juce::int64 start = 0;
    juce::int64 length = 0;
};

struct TailStats
{
    double tailDb = 0.0;
    bool tailValid = false;
    double decayS = 0.0;
    bool decayValid = false;
    int noteEnds = 0; // the note ends that could be measured
};

LevelTrace levelTrace (const std::vector<Meters::History::Frame>& frames);
std::vector<NoteEnd> noteEnds (const std::vector<Meters::History::Frame>& frames);
TailStats tailStats (const std::vector<Meters::History::Frame>& frames, const std::vector<NoteEnd>& ends);

/** {"tail_db", "decay_s", "note_ends"}, rounded to 0.1 dB and 0.01 s; null when not measured. */
juce::var tailStatsJson (const TailStats& stats);

/** {"tail_db", "decay_s"}: after minus before, null unless both were measured. */
juce::var spaceChange (const TailStats& before, const TailStats& after);
} // namespace morlex
