/*
 * Runs the audio callbacks: live or bypassed, a block first passes through processInput(), which
 * spreads a mono input, feeds the meters and the input peak and records the host's transport, then
 * through the chain and on to the output meters. prepareToPlay() sizes the chain, the meters and
 * both ramps for the sample rate. The peaks and the playing flag leave the audio callbacks through
 * atomics, so other threads can read them without a lock.
 */
#include "plugin/RackProcessor.h"

namespace morlex
{
void RackProcessor::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    threadLog.log ("prepareToPlay", juce::String (sampleRate) + " Hz, " + juce::String (maximumBlockSize) + " samples");
    chain.setHostPlayHead (getPlayHead());

    // A layout with no channels at all still counts as one, so nothing below is prepared for 0
    // channels.
    const auto channels = juce::jmax (getTotalNumInputChannels(), getTotalNumOutputChannels(), 1);
    chain.prepare (sampleRate, maximumBlockSize, channels);
    threadLog.armFirstBlock();
    meters.prepare (sampleRate, channels, 3, true);
    inputHistory.prepare (sampleRate);
    // Both ramps count in samples, so a new rate needs new lengths: at 48000 Hz, 960 samples for
    // the trim and 384 for the mute.
    trim.setRampLength (sampleRate);
    mute.setRampLength (sampleRate);

    // Elsewhere the timer reports the latency: the host expects it from the message thread.
    if (juce::MessageManager::existsAndIsCurrentThread())
        reportLatency();
}

void RackProcessor::releaseResources()
{
    threadLog.log ("releaseResources", "skipped=" + juce::String (chain.lockMissCount())
                                           + " unprepared=" + juce::String (chain.unpreparedPieceCount()));
    chain.release();
}

void RackProcessor::processInput (juce::AudioBuffer<float>& buffer)
{
    threadLog.noteBlock();
    // Spreading comes before metering, so a mono input shows on every channel of the buffer, not
    // just the first.
    RackChain::spreadMonoInput (buffer, getTotalNumInputChannels());
    meters.pushInput (buffer);
    trackPeak (inputPeak, buffer);
    const auto position = hostPosition (getPlayHead());
    hostPlaying.store (position.playing, std::memory_order_relaxed);
    inputHistory.push (buffer, position.playing, position.tempo, position.position, &position.info);
}

void RackProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    processInput (buffer);
    chain.process (buffer, midi, nullptr);
    // The meters see the chain's output before trim and mute, while outputPeak below is taken
    // after them.
    meters.pushOutput (buffer);

    // An offline render gets the chain's output as it is; a set trim or dip ramps in again afterwards.
    if (isNonRealtime())
    {
        trim.holdAtUnity();
        mute.holdAtUnity();
    }
    else
    {
        applyOutputTrim (buffer);
        applyMute (buffer);
    }
    trackPeak (outputPeak, buffer);
}

void RackProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    // Neither trim nor mute is applied on this path, so a ramp under way stands still until the
    // next live block.
    processInput (buffer);
    chain.processBypassed (buffer);
    meters.pushOutput (buffer);
    trackPeak (outputPeak, buffer);
}

void RackProcessor::trackPeak (std::atomic<float>& peak, const juce::AudioBuffer<float>& buffer) noexcept
{
    float blockPeak = 0.0f;
    if (! buffer.hasBeenCleared())
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        {
            // Both ends of the range count: samples between -0.8 and 0.5 give a peak of 0.8.
            const auto range = juce::FloatVectorOperations::findMinAndMax (buffer.getReadPointer (channel),
                                                                           buffer.getNumSamples());
            blockPeak = juce::jmax (blockPeak, std::abs (range.getStart()), std::abs (range.getEnd()));
        }

    if (blockPeak <= 0.0f)
        return;
    // Only ever raised here; the page takes it and leaves 0 in its place.
    auto stored = peak.load (std::memory_order_relaxed);
    // A failed exchange reloads stored, so the loop ends once this peak is in or one at least as
    // high is already there.
    while (stored < blockPeak && ! peak.compare_exchange_weak (stored, blockPeak, std::memory_order_relaxed))
    {
    }
}

RackProcessor::HostPosition RackProcessor::hostPosition (juce::AudioPlayHead* head) const noexcept
{
    HostPosition result;
    if (head == nullptr)
        return result;
    const auto position = head->getPosition();
    if (! position.hasValue())
        return result;

    result.info = *position;
    result.playing = position->getIsPlaying();
    // A host that gives no tempo is recorded as 0, and one that gives no sample time as -1.
    result.tempo = position->getBpm().orFallback (0.0);
    result.position = position->getTimeInSamples().orFallback (-1);
    return result;
}

void RackProcessor::reset()
{
    chain.requestDelayLineReset();
}

void RackProcessor::setNonRealtime (bool isNonRealtime) noexcept
{
    juce::AudioProcessor::setNonRealtime (isNonRealtime);
    threadLog.noteNonRealtime (isNonRealtime);
    // The chain hands back its earlier mode, so the release is requested only on the change from
    // live to offline, not on a repeated call.
    const auto wasNonRealtime = chain.setNonRealtime (isNonRealtime);
    // An offline render must not start under a limit pulled down during playback.
    if (isNonRealtime && ! wasNonRealtime)
        chain.getOutputGuard().requestRelease (true);
}

bool RackProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return RackChain::isSupportedMainLayout (layouts.getMainInputChannels(), layouts.getMainOutputChannels());
}

double RackProcessor::getTailLengthSeconds() const
{
    return chain.tailLengthSeconds();
}

void RackProcessor::reportLatency()
{
    const auto latency = chain.latencySamples();
    meters.setLatencySamples (latency);
    if (latency != getLatencySamples())
        setLatencySamples (latency);
}
} // namespace morlex
