#pragma once

#include "measure/probe/ProbeSignals.h"
#include "measure/probe/ProbeStop.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <vector>

namespace morlex
{
/**
    What a plug-in instance in one state does to the probe's test signals: level and tone
    change, tail, onset and echo, distortion, stereo width and its effect on dynamics.
*/
struct ProbeReading
{
    float norm = 0.0f;        // the parameter's normalised value the reading was taken at
    juce::String text;        // the parameter's value text at norm
    float level_db = 0.0f;    // output level minus input level of the noise burst
    std::array<float, ProbeSignals::bandCount> tone_db {}; // per band: its change minus the level change
    float tail_s = 0.0f;      // decay time after the noise stops
    bool tail_open = false;   // still sounding when the reading ended
    float onset_ms = 0.0f;    // when the impulse's answer first reaches -30 dB of its peak
    float echo_ms = 0.0f;     // a distinct echo in the impulse's answer, 0 when none
    float thd_pct = 0.0f;     // harmonic distortion of the 1 kHz sine
    float width_db = -99.0f;  // side energy relative to mid energy of the noise answer
    float dynamics_db = 0.0f; // change of the 24 dB step between quiet and loud bursts
    bool thd_dynamics = false; // distortion and dynamics not read: the tail smears them
    /** The repeated measures at this position disagreed about silence: the plug-in fell
        silent, or came back, with nothing changed. */
    bool silenceCameAndWent = false;

    /** Whether the two readings differ enough to matter (level, tail or tone). */
    bool differsFrom (const ProbeReading& other) const;
};

/**
    One reading of the instance in its present state; norm 0 and text empty. The instance's
    play head is replaced by an offline one for the reading and given back afterwards. When
    the plug-in throws, error holds what it said and the reading is incomplete; so it is, with
    the stop's text, when the stop says stop meanwhile.
    The calling thread owns the instance for the reading.
*/
ProbeReading measureProbe (juce::AudioProcessor& instance, const ProbeSettings& settings, juce::String& error,
                           const ProbeStop& stop = {});

/**
    One reading per position of one parameter, in position order; stops early when the stop
    says so (the readings taken so far are answered, without an error: the stop's reason tells
    why) or the plug-in throws (error then says why). A silent reading is measured again, at
    most twice. An index outside the parameter list gives no readings.
*/
std::vector<ProbeReading> probeParameter (juce::AudioProcessor& instance, int parameterIndex,
                                          const std::vector<float>& positions, const ProbeSettings& settings,
                                          const ProbeStop& stop, juce::String& error);

/** The parts of a reading, open for tests of the measurement itself. */
namespace ProbeAnalysis
{
    struct Tail
    {
        float seconds = 0.0f;
        bool open = false;
    };

    /** Decay time by backward integration of the answer from start, against the input's mean square. */
    Tail measureTail (const juce::AudioBuffer<float>& buffer, int start, double referenceMeanSquare, double sampleRate);

    /** Harmonic distortion, percent, of a 1 kHz answer over its last 16384 samples; 0 when shorter. */
    float measureThd (const juce::AudioBuffer<float>& buffer, double sampleRate);

    /** Start of a distinct echo after quiet in an impulse answer, ms; 0 when none. */
    float findEcho (const juce::AudioBuffer<float>& buffer, double sampleRate, double onsetMs);
} // namespace ProbeAnalysis
} // namespace morlex
