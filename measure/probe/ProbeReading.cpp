/*
 * Measures what a plug-in does to sound by rendering test signals through it and reducing the
 * answers to one ProbeReading. The impulse comes first because its onset places the window in
 * which the noise is judged for level, tone and width, and the noise's tail then decides whether
 * distortion and dynamics are reported. probeParameter repeats this for a list of positions of one
 * parameter. Failures travel in the error string: a render that sets it ends the measurement, and
 * the figures gathered so far are returned with it.
 */
#include "measure/probe/ProbeReading.h"

#include "measure/capture/OfflinePlayHead.h"
#include "measure/probe/ProbeRender.h"
#include "catalogue/PluginCalls.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>

namespace morlex
{
namespace
{
constexpr int thdFftOrder = 14;
constexpr int thdFftSize = 1 << thdFftOrder;
constexpr float silentLevelDb = -90.0f;

// Searches three bins either side of the nearest one, because a tone seldom falls on a bin's
// centre. At 48 kHz, 1000 Hz lies at 341.3, so bins 338 to 344 are searched. DC and Nyquist are
// left out.
float peakNear (const std::vector<float>& magnitudes, double frequency, double sampleRate)
{
    const int centre = (int) std::round (frequency * thdFftSize / sampleRate);
    float best = 0.0f;
    for (int b = centre - 3; b <= centre + 3; ++b)
        if (b >= 1 && b <= thdFftSize / 2 - 1)
            best = std::max (best, magnitudes[(size_t) b]);
    return best;
}

// Covers samples from up to but not including to, over all channels; the caller keeps the range
// inside the buffer.
float absolutePeak (const juce::AudioBuffer<float>& buffer, int from, int to)
{
    float peak = 0.0f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = from; i < to; ++i)
            peak = std::max (peak, std::abs (buffer.getSample (ch, i)));
    return peak;
}

/** Gives the instance an offline play head for the reading and its own back afterwards. */
class BorrowedPlayHead final
{
public:
    // The old play head is read in the initialiser list, before the body replaces it.
    BorrowedPlayHead (juce::AudioProcessor& p, OfflinePlayHead& head) : processor (p), previous (p.getPlayHead())
    {
        callCatching ([&] { processor.setPlayHead (&head); });
    }
    ~BorrowedPlayHead()
    {
        // An exception must not leave a destructor, so a throwing plug-in is caught here.
        callCatching ([&] { processor.setPlayHead (previous); });
    }

private:
    juce::AudioProcessor& processor;
    juce::AudioPlayHead* previous;
};
} // namespace


// Compares level, tail and tone, and no other figure. The tail's tolerance grows with the longer
// tail: 1.0 s against 1.3 s differ by 0.3, under the limit of 0.2 x 1.3 + 0.1 = 0.36, so they
// count as equal.
bool ProbeReading::differsFrom (const ProbeReading& other) const
{
    if (std::abs (level_db - other.level_db) > 0.3f)
        return true;
    if (std::abs (tail_s - other.tail_s) > 0.2f * std::max (tail_s, other.tail_s) + 0.1f)
        return true;
    for (size_t k = 0; k < tone_db.size(); ++k)
        if (std::abs (tone_db[k] - other.tone_db[k]) > 0.5f)
            return true;
    return false;
}

namespace ProbeAnalysis
{
Tail measureTail (const juce::AudioBuffer<float>& buffer, int start, double referenceMeanSquare, double sampleRate)
{
    const int n = buffer.getNumSamples() - start;
    if (n <= 0 || start < 0)
        return {};

    // energy[i] holds the energy from sample i to the end, summed backwards. This falling curve is
    // smooth where the signal itself fluctuates, so its crossing times are usable. The extra last
    // entry stays 0 to start the sum.
    std::vector<double> energy ((size_t) n + 1, 0.0);
    const auto* left = buffer.getReadPointer (0);
    // A mono buffer is read twice, which leaves the mean of both channels unchanged.
    const auto* right = buffer.getReadPointer (buffer.getNumChannels() > 1 ? 1 : 0);
    for (int i = n - 1; i >= 0; --i)
    {
        const double l = left[start + i], r = right[start + i];
        energy[(size_t) i] = (l * l + r * r) / 2.0 + energy[(size_t) i + 1];
    }

    // The decay is timed from 10 ms after the start, or from the last sample of a shorter buffer.
    const int i0 = std::min ((int) (0.01 * sampleRate), n - 1);
    const double f = energy[(size_t) i0];
    // Less tail energy than 50 ms of the input at -40 dB: nothing rings on.
    if (referenceMeanSquare * 1e-4 * 0.05 > f / sampleRate)
        return {};

    // Seconds until the remaining energy falls to the given fraction of f, or -1 if it doesn't
    // within the buffer.
    const auto timeBelow = [&] (double fraction) {
        for (int j = i0; j < n; ++j)
            if (energy[(size_t) j] <= fraction * f)
                return (j - i0) / sampleRate;
        return -1.0;
    };
    // Energy fractions: 10^-0.5 is 5 dB down, 10^-3.5 is 35 dB down. Timing starts at -5 dB to
    // leave out the first drop.
    const double t5 = timeBelow (std::pow (10.0, -0.5));
    const double t35 = timeBelow (std::pow (10.0, -3.5));
    const double t25 = timeBelow (std::pow (10.0, -2.5));
    const double t15 = timeBelow (std::pow (10.0, -1.5));

    const Tail stillRinging { (float) (n / sampleRate), true };
    if (t5 < 0.0)
        return stillRinging;

    // Uses the longest fall available and scales it to 60 dB: 30 dB times 2, 20 dB times 3 or 10
    // dB times 6. With t5 = 0.1 s, t25 = 0.5 s and no t35, the result is 0.4 x 3 = 1.2 s.
    double seconds = 0.0;
    if (t35 > 0.0)
        seconds = (t35 - t5) * 2.0;
    else if (t25 > 0.0)
        seconds = (t25 - t5) * 3.0;
    else if (t15 > 0.0)
        seconds = (t15 - t5) * 6.0;
    else
        return stillRinging;

    // A tail is also open when the last 100 ms of the buffer still lie above -50 dB of the
    // reference, even if a decay time was found.
    const int endLength = (int) (0.1 * sampleRate);
    const bool open = meanSquare (buffer, buffer.getNumSamples() - endLength, endLength) > referenceMeanSquare * 1e-5;
    return { (float) seconds, open };
}

float measureThd (const juce::AudioBuffer<float>& buffer, double sampleRate)
{
    const int length = buffer.getNumSamples();
    if (length < thdFftSize)
        return 0.0f;

    // JUCE's frequency-only transform works in place and needs room for twice the FFT size.
    std::vector<float> data ((size_t) thdFftSize * 2, 0.0f);
    // The last samples are analysed, where the plug-in has had the longest time to settle on the
    // sine.
    const int from = length - thdFftSize;
    const int rightChannel = buffer.getNumChannels() > 1 ? 1 : 0;
    for (int i = 0; i < thdFftSize; ++i)
        data[(size_t) i] = (buffer.getSample (0, from + i) + buffer.getSample (rightChannel, from + i)) * 0.5f;

    // The window isn't normalised: its gain is in both the harmonics and the fundamental and
    // cancels in their ratio.
    juce::dsp::WindowingFunction<float> window ((size_t) thdFftSize, juce::dsp::WindowingFunction<float>::blackmanHarris, false);
    window.multiplyWithWindowingTable (data.data(), (size_t) thdFftSize);
    juce::dsp::FFT fft (thdFftOrder);
    fft.performFrequencyOnlyForwardTransform (data.data());

    const float fundamental = peakNear (data, 1000.0, sampleRate);
    if (fundamental <= 1e-9f)
        return 0.0f;
    double sum = 0.0;
    // Harmonics 2 to 5 are combined as a root of squares, leaving out those at or above Nyquist.
    // Magnitudes of 3 and 4 against a fundamental of 100 give 5 %.
    for (int h = 2; h <= 5; ++h)
        if (h * 1000.0 < sampleRate / 2.0)
        {
            const double harmonic = peakNear (data, h * 1000.0, sampleRate);
            sum += harmonic * harmonic;
        }
    return (float) (100.0 * std::sqrt (sum) / fundamental);
}

float findEcho (const juce::AudioBuffer<float>& buffer, double sampleRate, double onsetMs)
{
    // Reduces the buffer to one peak per millisecond; samples after the last whole window are
    // ignored.
    const int width = std::max (1, (int) (sampleRate * 0.001));
    const int windows = buffer.getNumSamples() / width;
    std::vector<float> peaks ((size_t) std::max (0, windows));
    for (int w = 0; w < windows; ++w)
        peaks[(size_t) w] = absolutePeak (buffer, w * width, (w + 1) * width);

    const int first = (int) (onsetMs * 0.001 * sampleRate) / width;
    if (first >= windows)
        return 0.0f;

    // The direct sound is the loudest peak in the 3 ms from the onset, and the thresholds below
    // are relative to it.
    float direct = 0.0f;
    for (int w = first; w < std::min (first + 3, windows); ++w)
        direct = std::max (direct, peaks[(size_t) w]);

    // An echo counts only after three windows in a row below 1 % of the direct sound, so its own
    // decay isn't taken for one. In a silent buffer direct is 0, no peak lies below it, and the
    // search doesn't arm.
    int quiet = 0;
    bool armed = false;
    int candidate = -1;
    for (int w = first + 3; w < windows; ++w)
    {
        const float peak = peaks[(size_t) w];
        if (! armed)
        {
            quiet = peak < 0.01f * direct ? quiet + 1 : 0;
            armed = quiet >= 3;
            continue;
        }
        // A candidate must reach about -30 dB of the direct sound, and a later one replaces it
        // only if more than 1.5 times as loud. After a peak of 0.5, 0.7 is passed over and 0.8
        // wins; in a fading series the first repeat stays.
        if (peak >= 0.0316f * direct && (candidate < 0 || peak > 1.5f * peaks[(size_t) candidate]))
            candidate = w;
    }
    // The time counts from the start of the buffer, not from the onset; 0 means no echo.
    return candidate < 0 ? 0.0f : (float) (candidate * width * 1000.0 / sampleRate);
}
} // namespace ProbeAnalysis

ProbeReading measureProbe (juce::AudioProcessor& instance, const ProbeSettings& settings, juce::String& error,
                           const ProbeStop& stop)
{
    error.clear();
    ProbeReading reading;
    const auto signals = ProbeSignals::Cache::lookup (settings.sampleRate, settings.tailSeconds);
    const double rate = settings.sampleRate;

    OfflinePlayHead head;
    head.setTempoAndRate (120.0, rate);
    // Declared after head, so it is destroyed first and the plug-in gets its own play head back
    // while head still exists.
    const BorrowedPlayHead borrowed (instance, head);

    // Onset and echo from the impulse's answer.
    const auto impulse = renderProbeSignal (instance, signals->impulse, settings, head, -1, error, stop);
    if (error.isNotEmpty())
        return reading;
    const float peak = absolutePeak (impulse, 0, impulse.getNumSamples());
    if (peak > 1e-6f)
    {
        // The onset is the first sample in either channel within 30 dB of the peak, so faint noise
        // ahead of the answer doesn't set it. An answer that peaks at 1e-6 or less keeps the
        // default onset.
        const float reach = std::pow (10.0f, -1.5f) * peak;
        for (int i = 0; i < impulse.getNumSamples(); ++i)
            if (std::abs (impulse.getSample (0, i)) >= reach || std::abs (impulse.getSample (1, i)) >= reach)
            {
                reading.onset_ms = (float) (i * 1000.0 / rate);
                break;
            }
    }
    reading.echo_ms = ProbeAnalysis::findEcho (impulse, rate, reading.onset_ms);

    // The level, tone and width window starts where the answer starts, at most half-way in.
    const int start = std::min ((int) (rate * settings.tailSeconds) / 2, (int) (reading.onset_ms * 0.001 * rate));
    const int length = signals->activeLength;

    const auto noise = renderProbeSignal (instance, signals->noise, settings, head, signals->activeLength, error, stop);
    if (error.isNotEmpty())
        return reading;
    const double out = meanSquare (noise, start, length);
    reading.level_db = (float) (probeDb (out) - probeDb (signals->referenceMeanSquare));
    if (out > 1e-12)
    {
        // The overall level change is subtracted, so tone shows the shape alone: a band raised by
        // 4 dB in a reading 3 dB louder gives +1 dB. Bands not marked as measured keep their
        // default.
        const auto bands = bandEnergies (noise, start, length, rate);
        for (size_t k = 0; k < bands.size(); ++k)
            if (signals->bandMeasured[k])
                reading.tone_db[k] = (float) (probeDb (bands[k]) - probeDb (signals->bandReference[k]) - reading.level_db);
    }

    // Width is side energy against mid energy in dB. Sound in one channel alone puts equal energy
    // in both and gives 0 dB; identical channels have no side energy and are held at -99 or above.
    double mid = 0.0, side = 0.0;
    for (int i = std::max (0, start); i < std::min (start + length, noise.getNumSamples()); ++i)
    {
        const double l = noise.getSample (0, i), r = noise.getSample (1, i);
        mid += ((l + r) / 2.0) * ((l + r) / 2.0);
        side += ((r - l) / 2.0) * ((r - l) / 2.0);
    }
    reading.width_db = mid > 1e-12 ? (float) std::max (-99.0, probeDb (side) - probeDb (mid)) : -99.0f;

    // The tail begins where the window ends, so it is shifted by the onset just as the answer is.
    const auto tail = ProbeAnalysis::measureTail (noise, start + length, signals->referenceMeanSquare, rate);
    reading.tail_s = tail.seconds;
    reading.tail_open = tail.open;

    const auto sine = renderProbeSignal (instance, signals->sine, settings, head, -1, error, stop);
    if (error.isNotEmpty())
        return reading;
    reading.thd_pct = ProbeAnalysis::measureThd (sine, rate);

    // With a tail above 0.3 s, or one still open, distortion and dynamics are set to 0 and flagged
    // through thd_dynamics, and the bursts aren't rendered. A reader must check the flag before
    // taking the zeros as measurements.
    if (reading.tail_s > 0.3f || reading.tail_open)
    {
        reading.thd_pct = 0.0f;
        reading.dynamics_db = 0.0f;
        reading.thd_dynamics = true;
        return reading;
    }

    const auto bursts = renderProbeSignal (instance, signals->bursts, settings, head, -1, error, stop);
    if (error.isNotEmpty())
        return reading;
    // Relative to the step in the input bursts, so a plug-in that keeps their level difference
    // reads about 0 dB.
    reading.dynamics_db = (float) (burstStepDb (bursts, rate) - signals->referenceBurstStepDb);
    return reading;
}

std::vector<ProbeReading> probeParameter (juce::AudioProcessor& instance, int parameterIndex,
                                          const std::vector<float>& positions, const ProbeSettings& settings,
                                          const ProbeStop& stop, juce::String& error)
{
    error.clear();
    std::vector<ProbeReading> readings;
    const auto& parameters = instance.getParameters();
    // An index out of range gives an empty list with no error set.
    if (parameterIndex < 0 || parameterIndex >= parameters.size())
        return readings;
    auto* parameter = parameters[parameterIndex];

    for (const float position : positions)
    {
        // On a stop, a throw or a render error the loop ends, and the readings finished before it
        // are still returned.
        if (stop.now())
            break;
        if (const auto thrown = callCatching ([&] { parameter->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, position)); }))
        {
            error = withThrowText ("the plugin threw when a parameter was set", *thrown);
            break;
        }

        auto reading = measureProbe (instance, settings, error, stop);
        // Both flags collect over the attempts: a reading of -95 dB followed by one of -3 dB sets
        // both, which marks the position as one where silence came and went.
        bool heardSilence = reading.level_db < silentLevelDb;
        bool heardSound = ! heardSilence;
        // A plug-in may fall silent for a moment after a change; it gets two more chances.
        for (int again = 0; again < 2 && error.isEmpty() && reading.level_db < silentLevelDb && ! stop.now(); ++again)
        {
            reading = measureProbe (instance, settings, error, stop);
            (reading.level_db < silentLevelDb ? heardSilence : heardSound) = true;
        }
        if (error.isNotEmpty())
        {
            if (stop.reason() != ProbeStop::Reason::none)
                error.clear(); // a stopped parameter ends early; that is no failure of the plug-in
            break;
        }
        reading.silenceCameAndWent = heardSilence && heardSound;

        // The value is read back because a parameter may settle on another than the one asked for,
        // as a stepped one does. If the read throws, the requested position stands.
        float actual = position;
        callCatching ([&] { actual = parameter->getValue(); });
        reading.norm = actual;
        readings.push_back (reading);
    }
    return readings;
}
} // namespace morlex
