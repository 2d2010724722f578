/*
 * Pushes a mono signal block by block through a plug-in instance and collects the stereo answer
 * with the reported latency removed. The input timeline is a silent pre-roll, the signal, then
 * enough further silence to flush the latency; the output index is shifted back by pre-roll and
 * latency together. Each block checks the stop, moves the play head, processes, then stores its
 * samples. A stop or a throw returns the buffer as filled so far, with zeros after that.
 */
#include "measure/probe/ProbeRender.h"

#include "measure/capture/OfflinePlayHead.h"
#include "catalogue/PluginCalls.h"

#include <algorithm>
#include <cmath>

namespace morlex
{
juce::AudioBuffer<float> renderProbeSignal (juce::AudioProcessor& instance, const std::vector<float>& signal,
                                            const ProbeSettings& settings, OfflinePlayHead& playHead, int silenceStop,
                                            juce::String& error, const ProbeStop& stop)
{
    error.clear();
    const int length = (int) signal.size();
    juce::AudioBuffer<float> out (2, length);
    out.clear();

    const int latency = std::max (0, instance.getLatencySamples());
    const double latencyLimit = probeLatencyLimitSeconds * settings.sampleRate;
    if ((double) latency > latencyLimit)
    {
        error = "the plugin reports a latency of " + juce::String (latency) + " samples ("
                + juce::String ((double) latency / settings.sampleRate, 1) + " s), more than the "
                + juce::String ((int) probeLatencyLimitSeconds) + " s a probe waits for its answer, so it cannot be measured";
        return out;
    }
    const int preRoll = (int) (0.2 * settings.sampleRate);
    // At 48 kHz, a signal of 96000 samples with a latency of 512 takes 96000 + 512 + 9600 = 106112
    // samples.
    const juce::int64 total = (juce::int64) length + latency + preRoll;
    // At least 1, because the render loop advances by this amount and would never end on 0.
    const int blockSize = std::max (1, settings.blockSize);
    const int inputs = instance.getTotalNumInputChannels();
    const int outputs = instance.getTotalNumOutputChannels();
    // Processing is in place, so the block needs room for the larger of the input and output
    // counts.
    const int channels = std::max ({ 2, inputs, outputs });
    const int fed = std::min (2, inputs);
    const bool stereoOut = outputs >= 2;
    const int silenceNeeded = (int) settings.sampleRate;

    if (const auto thrown = callCatching ([&] { instance.reset(); }))
    {
        error = withThrowText ("the plugin threw when it was reset", *thrown);
        return out;
    }

    juce::AudioBuffer<float> block (channels, blockSize);
    juce::MidiBuffer midi;
    int quietRun = 0;

    for (juce::int64 r = 0; r < total; r += blockSize)
    {
        if (stop.now())
        {
            error = stop.text();
            return out;
        }
        const int samples = (int) std::min<juce::int64> (blockSize, total - r);
        // The last block may be shorter; the final argument lets the buffer keep its memory. Old
        // contents are not preserved, hence the clear that follows.
        block.setSize (channels, samples, false, false, true);
        block.clear();
        for (int j = 0; j < samples; ++j)
        {
            const juce::int64 at = r + j - preRoll;
            if (at >= 0 && at < length)
                for (int ch = 0; ch < fed; ++ch)
                    block.setSample (ch, j, signal[(size_t) at]);
        }

        playHead.setSamplePosition (r, true);
        midi.clear();
        if (const auto thrown = callCatching ([&] { instance.processBlock (block, midi); }))
        {
            error = withThrowText ("the plugin threw while it processed audio", *thrown);
            return out;
        }

        bool silentLongEnough = false;
        for (int j = 0; j < samples; ++j)
        {
            // With a pre-roll of 9600 and a latency of 512, timeline sample 10112 lands on output
            // index 0. Earlier samples are discarded.
            const juce::int64 k = r + j - preRoll - latency;
            if (k < 0 || k >= length)
                continue;
            float left = block.getSample (0, j);
            float right = block.getSample (stereoOut ? 1 : 0, j);
            if (! std::isfinite (left))
                left = 0.0f;
            if (! std::isfinite (right))
                right = 0.0f;
            out.setSample (0, (int) k, left);
            out.setSample (1, (int) k, right);

            // The quiet run carries over from block to block, and one sample at or above 1e-5
            // (-100 dB) on either side restarts it. Samples up to silenceStop don't count, so a
            // gap there cannot end the render. A negative silenceStop turns this off.
            if (silenceStop >= 0 && k > silenceStop)
            {
                if (std::abs (left) < 1e-5f && std::abs (right) < 1e-5f)
                    ++quietRun;
                else
                    quietRun = 0;
                if (quietRun >= silenceNeeded)
                    silentLongEnough = true;
            }
        }
        if (silentLongEnough)
            break;
    }
    return out;
}
} // namespace morlex
