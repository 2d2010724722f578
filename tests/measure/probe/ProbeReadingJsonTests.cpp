/*
 * Pins the exact JSON text made from one probe reading and from a summary of several. The readings
 * are filled in by hand, so rounding, key order and the choice of figures to leave out are tested
 * without a plug-in or audio.
 */
#include "measure/probe/ProbeReadingJson.h"
#include "platform/JsonText.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
// The change runs last, on a reading whose other figures keep their defaults, so readings in a row
// differ only in norm and in what it sets.
ProbeReading at (float norm, std::function<void (ProbeReading&)> change = {})
{
    ProbeReading r;
    r.norm = norm;
    if (change)
        change (r);
    return r;
}
} // namespace

TEST (ProbeReadingJsonTest, OneReadingIsWrittenRoundedAndInOrder)
{
    ProbeReading r;
    r.norm = 0.33333f;
    r.text = "-3.0 dB";
    // Decimals depend on the figure: three for norm, two for tail_s and thd_pct, one for onset_ms
    // and the dB values. Here -3.04 becomes -3.0.
    r.level_db = -3.04f;
    r.tone_db = { 1.26f, 0, 0, 0, 0, 0, -0.05f };
    r.tail_s = 1.234f;
    r.onset_ms = 10.04f;
    // An echo of 0 stands for no echo, and its key is left out of the text; the width of -99 is
    // written.
    r.echo_ms = 0.0f;
    r.thd_pct = 0.126f;
    r.width_db = -99.0f;
    r.dynamics_db = -2.45f;
    EXPECT_EQ (toJsonText (probeReadingJson (r)),
               "{\"norm\": 0.333, \"text\": \"-3.0 dB\", \"level_db\": -3.0, \"tone_db\": {\"sub\": 1.3, \"low\": 0.0, "
               "\"low_mid\": 0.0, \"mid\": 0.0, \"presence\": 0.0, \"brilliance\": 0.0, \"air\": -0.1}, \"tail_s\": 1.23, "
               "\"onset_ms\": 10.0, \"thd_pct\": 0.13, \"width_db\": -99.0, \"dynamics_db\": -2.5}");

    r.tail_open = true;
    r.thd_dynamics = true;
    r.thd_pct = 0.0f;
    r.dynamics_db = 0.0f;
    // Echo is written in whole milliseconds, so 30.4 becomes 30.
    r.echo_ms = 30.4f;
    const auto json = probeReadingJson (r);
    EXPECT_TRUE ((bool) json["tail_open"]);
    EXPECT_EQ (json["thd_dynamics"].toString(), "not read: the tail smears them");
    EXPECT_EQ ((double) json["echo_ms"], 30.0);
    EXPECT_EQ ((double) json["thd_pct"], 0.0);
    EXPECT_EQ ((double) json["dynamics_db"], 0.0);
}

TEST (ProbeReadingJsonTest, SummaryKeepsOnlyFiguresThatMove)
{
    struct Row
    {
        const char* what;
        std::vector<ProbeReading> readings;
        const char* expected;
    };
    const auto levels = [] (float x) { return [x] (ProbeReading& r) { r.level_db = x; }; };
    const auto tails = [] (float x, bool open = false) { return [x, open] (ProbeReading& r) { r.tail_s = x; r.tail_open = open; }; };
    const auto widths = [] (float x) { return [x] (ProbeReading& r) { r.width_db = x; }; };
    // A figure enters the summary only when it moves far enough: 6 dB of level does, 0.9 dB does
    // not. Width must also come up to an audible level, so -99 to -60 is left out and -50 to -20
    // is kept. The positions stay even when no figure moves, but a single reading gives an empty
    // object.
    const Row rows[] = {
        { "a single reading", { at (0.0f) }, "{}" },
        { "level by 6 dB", { at (0.0f, levels (-6.04f)), at (0.5f, levels (-3.0f)), at (1.0f, levels (0.0f)) },
          "{\"at\": [0.0, 0.5, 1.0], \"level_db\": [-6.0, -3.0, 0.0]}" },
        { "level by 0.9 dB", { at (0.0f, levels (0.0f)), at (1.0f, levels (0.9f)) }, "{\"at\": [0.0, 1.0]}" },
        { "short tails", { at (0.0f, tails (0.05f)), at (0.5f, tails (0.08f)), at (1.0f, tails (0.09f)) },
          "{\"at\": [0.0, 0.5, 1.0]}" },
        { "tails close together", { at (0.0f, tails (1.0f)), at (1.0f, tails (1.1f)) }, "{\"at\": [0.0, 1.0]}" },
        { "a tail still ringing", { at (0.0f, tails (0.5f)), at (1.0f, tails (4.5f, true)) },
          "{\"at\": [0.0, 1.0], \"tail_s\": [0.5, 4.5], \"tail_floor\": \"a value marks at least that long: still ringing when the reading ended\"}" },
        { "width too narrow to hear", { at (0.0f, widths (-99.0f)), at (1.0f, widths (-60.0f)) }, "{\"at\": [0.0, 1.0]}" },
        { "width that opens", { at (0.0f, widths (-50.0f)), at (1.0f, widths (-20.0f)) },
          "{\"at\": [0.0, 1.0], \"width_db\": [-50.0, -20.0]}" },
        { "tone, onset, echo, distortion and dynamics",
          { at (0.0f), at (1.0f, [] (ProbeReading& r) {
                r.tone_db[6] = -12.0f;
                // This band moves too little to be listed, so the expected tone_db holds air
                // alone.
                r.tone_db[2] = 0.9f;
                r.onset_ms = 5.0f;
                r.echo_ms = 120.4f;
                // The summary gives distortion one decimal, where a single reading has two.
                r.thd_pct = 1.26f;
                r.dynamics_db = -1.5f;
            }) },
          "{\"at\": [0.0, 1.0], \"tone_db\": {\"air\": [0.0, -12.0]}, \"onset_ms\": [0.0, 5.0], \"echo_ms\": [0.0, 120.0], "
          "\"thd_pct\": [0.0, 1.3], \"dynamics_db\": [0.0, -1.5]}" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        EXPECT_EQ (toJsonText (probeSummaryJson (row.readings)), row.expected);
    }
}
} // namespace morlex
