/*
 * Cuts the channel mean of a stream into half-overlapping windowed frames, reduces each to band
 * powers and reads averages, a noise floor and narrow resonances from them. prepare() lays out the
 * bins of the bands; process() fills a sample ring and calls analyseFrame() at hop boundaries,
 * which stores the frame or adds it to running sums, as Keep says. read() copies that state under
 * the lock and computes on the copy, and matchedBands() pairs the frames of two objects by index.
 * process() only tries the lock, but moves the stream position on either way.
 */
#include "measure/meters/Spectrum.h"

#include "measure/meters/Percentile.h"
#include "rack/chain/SampleChecks.h"

#include <algorithm>
#include <cmath>

namespace morlex
{
namespace
{
constexpr int baseFrameSize = 4096; // up to 48 kHz
constexpr int largestFrameSize = 1 << 16;
/** Frames the input keeps beyond the window, so that an output behind it by up to this many
    half frames of latency (0.85 s) still finds the input's frames of the same samples. */
constexpr int spareFrames = 20;
// Each stage looks up to 3 bands to either side in the one before: baselines exist for bands 12 to
// 186, so 15 to 183 can be scored and 18 to 180 searched for peaks.
constexpr int firstScoredBand = 15, lastScoredBand = 183;
constexpr int firstPeakBand = 18, lastPeakBand = 180;

// The floor keeps the logarithm away from zero, so silence reads -120 dB.
double powerDb (double power) { return 10.0 * std::log10 (juce::jmax (power, 1.0e-12)); }

int orderOf (int size)
{
    int order = 0;
    while ((1 << order) < size)
        ++order;
    return order;
}

/** The median of the band's neighbourhood 4 to 12 bands away, its own +-3 bands left out. */
float localBaseline (int k, const std::array<float, Meters::Spectrum::fineBands>& d)
{
    // Nine bands on each side, at distances 4 to 12, make 18 at most; near the ends of the range
    // there are fewer.
    std::array<float, 18> around {};
    int count = 0;
    for (int j = k - 12; j <= k + 12; ++j)
        if (std::abs (j - k) >= 4 && j >= 0 && j < Meters::Spectrum::fineBands)
            around[(size_t) count++] = d[(size_t) j];
    if (count == 0)
        return d[(size_t) k];
    // A partial sort is enough to put the median in place. For 18 values it is the tenth smallest,
    // the upper of the middle two.
    std::nth_element (around.begin(), around.begin() + count / 2, around.begin() + count);
    return around[(size_t) (count / 2)];
}
} // namespace

const std::array<float, Meters::Spectrum::thirdBands>& Meters::Spectrum::bandCentres() noexcept
{
    static const std::array<float, thirdBands> centres { 20.0f,   25.0f,   31.5f,   40.0f,    50.0f,    63.0f,    80.0f,   100.0f,
                                                         125.0f,  160.0f,  200.0f,  250.0f,   315.0f,   400.0f,   500.0f,  630.0f,
                                                         800.0f,  1000.0f, 1250.0f, 1600.0f,  2000.0f,  2500.0f,  3150.0f, 4000.0f,
                                                         5000.0f, 6300.0f, 8000.0f, 10000.0f, 12500.0f, 16000.0f, 20000.0f };
    return centres;
}

float Meters::Spectrum::fineCentre (int band) noexcept
{
    // There are 24 bands to the octave, with band 12 at 80 Hz: band 36 is 160 Hz.
    return (float) (80.0 * std::pow (2.0, (band - 12) / 24.0));
}

float Meters::Spectrum::fineBandValue (const std::vector<float>& values, double hz) noexcept
{
    // The negated test also turns away a frequency that is not a number.
    if (values.size() != (size_t) fineBands || ! (hz > 0.0))
        return 0.0f;
    // The inverse of fineCentre(): 160 Hz is one octave above 80 Hz, so 24 + 12 gives band 36.
    // Frequencies beyond the ends read the outermost band.
    const auto index = (int) std::round (std::log2 (hz / 80.0) * 24.0 + 12.0);
    return values[(size_t) juce::jlimit (0, fineBands - 1, index)];
}

// Doubles the frame with the rate so that a bin stays no wider than 48000 / 4096, about 11.7 Hz,
// up to 768 kHz, where the size limit is reached. 96 kHz gets 8192 samples; 44.1 kHz stays at
// 4096.
int Meters::Spectrum::frameSizeFor (double rate) noexcept
{
    auto size = baseFrameSize;
    while (size < largestFrameSize && rate > 48000.0 * (size / baseFrameSize))
        size *= 2;
    return size;
}

void Meters::Spectrum::prepare (double rate, double windowSeconds, int framePhase, Keep kept)
{
    const juce::SpinLock::ScopedLockType guard (lock);
    // A rate the bins cannot be laid out for counts as the default.
    sampleRate = std::isfinite (rate) && rate > 0.0 ? rate : 48000.0;
    fftSize = frameSizeFor (sampleRate);
    hopSize = fftSize / 2;
    // Bands are made of bins 1 to lastBin, which leaves out both the 0 Hz bin and the one at half
    // the sample rate.
    lastBin = hopSize - 1;
    // A transform of the right size is kept, which saves planning it again.
    if (fft == nullptr || fft->getSize() != fftSize)
        fft = std::make_shared<PowerSpectrum> (orderOf (fftSize));
    if (window.size() != (size_t) fftSize)
    {
        window.assign ((size_t) fftSize, 0.0f);
        juce::dsp::WindowingFunction<float>::fillWindowingTables (window.data(), (size_t) fftSize,
                                                                  juce::dsp::WindowingFunction<float>::hann, true);
    }
    // The phase spreads meters over the hop of 4096-sample frames; a longer hop spreads it as far.
    phase = juce::jlimit (0, 2047, framePhase) * (hopSize / 2048);
    ring.assign ((size_t) fftSize, 0.0f);
    position = 0;
    // The first frame may end after a single hop, with the ring's zeros as its older part.
    analyseFrom = hopSize;
    alignedFrom = 0;
    // -1 means that no latency has been seen yet; process() relies on it to tell the first value
    // from a change.
    frameLatency = -1;
    work.assign ((size_t) fftSize / 2 + 1, 0.0f);

    // Rounded up to whole hops, and at least one: 10 s at 48 kHz is 480000 / 2048 = 234.4, so 235
    // frames.
    windowFrames = (int) juce::jmin (juce::jmax (1.0, std::ceil (windowSeconds * sampleRate / hopSize)), 1.0e6);
    const auto frameTotal = (size_t) windowFrames;
    keep = kept;
    // When sums are kept, the single place is scratch space: analyseFrame() builds its frame
    // there, adds it up and leaves frameWrite at 0.
    frames.assign (keep == Keep::frames ? frameTotal + spareFrames : 1, Frame {});
    frameWrite = frameCount = 0;
    sums = {};
    totals.assign (keep == Keep::sums ? frameTotal : 0, 0.0f);
    totalWrite = totalCount = 0;

    const auto binWidth = sampleRate / fftSize;
    const auto sixth = std::pow (2.0, 1.0 / 6.0);
    for (int j = 0; j < thirdBands; ++j)
    {
        const auto f = (double) bandCentres()[(size_t) j];
        // The edges are rounded outwards, so neighbouring bands can share a bin. At 48 kHz the
        // 1000 Hz band runs from 890.9 to 1122.5 Hz, which is bins 76 to 96. The inner limit comes
        // before the cast because a double outside the range of an int must not be converted.
        const auto lo = juce::jlimit (1, lastBin, (int) juce::jlimit (-1.0e6, 1.0e6, std::floor (f / sixth / binWidth)));
        thirdLo[(size_t) j] = lo;
        thirdHi[(size_t) j] = juce::jlimit (lo, lastBin, (int) juce::jlimit (-1.0e6, 1.0e6, std::ceil (f * sixth / binWidth)));
    }

    const auto half = std::pow (2.0, 1.0 / 48.0);
    for (int i = 0; i < fineBands; ++i)
    {
        const auto c = (double) fineCentre (i);
        const auto a = c / half, b = c * half;
        auto lo = (int) juce::jlimit (-1.0e6, 1.0e6, std::ceil (a / binWidth));
        auto hi = (int) juce::jlimit (-1.0e6, 1.0e6, std::floor (b / binWidth));
        // At 48 kHz the 80 Hz band spans 6.73 to 6.93 bins, so rounding inwards gives lo 7 and hi
        // 6. The centre, at 6.83, then picks bin 7, and the limits below raise hi to match.
        if (lo > hi) // narrower than a bin: the bin nearest the centre
            lo = (int) juce::jlimit (-1.0e6, 1.0e6, std::round (c / binWidth));
        lo = juce::jlimit (1, lastBin, lo);
        hi = juce::jlimit (lo, lastBin, hi);
        fineLo[(size_t) i] = lo;
        fineHi[(size_t) i] = hi;
        // Scales the summed bins to the band's true width. The 80 Hz band is about 0.2 bins wide
        // but reads one whole bin, so its factor is about 0.2; without it the low bands would read
        // too high beside the wider ones.
        fineNorm[(size_t) i] = (float) ((b - a) / binWidth / (hi - lo + 1));
    }

    // The bins of the sibilance and sub bands, found by the same test of each bin's frequency.
    sibilanceLo = lastBin + 1;
    // Together with the line above this starts as an empty range: if no bin lies between 5 and 9
    // kHz, the loop in analyseFrame() adds nothing. The same goes for subHi at 0.
    sibilanceHi = lastBin;
    subHi = 0;
    for (int k = 1; k <= lastBin; ++k)
    {
        const auto f = k * binWidth;
        if (f >= 5000.0 && f <= 9000.0)
        {
            sibilanceLo = juce::jmin (sibilanceLo, k);
            sibilanceHi = k;
        }
        if (f < 80.0)
            subHi = k;
    }
}

void Meters::Spectrum::release()
{
    const juce::SpinLock::ScopedLockType guard (lock);
    // An empty ring is what makes process() pass over blocks from here until the next prepare().
    ring = {};
    work = {};
    window = {};
    frames = {};
    totals = {};
    sums = {};
    fft.reset();
    position = 0;
    frameWrite = frameCount = totalWrite = totalCount = 0;
}

// Moves the stream on without samples, so that later frame boundaries fall where they would have.
// The ring keeps its contents, and a negative count changes nothing.
void Meters::Spectrum::skip (int samples) noexcept
{
    position.fetch_add (juce::jmax (0, samples), std::memory_order_relaxed);
}

void Meters::Spectrum::process (const juce::AudioBuffer<float>& block, int latency) noexcept
{
    const auto n = block.getNumSamples();
    // The stream moves on whether or not this block is analysed, so frames stay where they fall.
    const auto start = position.fetch_add (n, std::memory_order_relaxed);
    if (! lock.tryEnter())
        return;

    if (! ring.empty() && fft != nullptr)
    {
        // The first latency after prepare() marks nothing. After a change, frames that end within
        // the next fftSize samples are still measured, but flagged so that matchedBands() passes
        // over them.
        if (latency != frameLatency)
        {
            // The ring now holds samples of two alignments until a whole frame has come after.
            alignedFrom = frameLatency < 0 ? 0 : start + fftSize;
            frameLatency = latency;
        }
        const auto channels = block.getNumChannels();
        const auto scale = 1.0f / (float) juce::jmax (1, channels);
        const auto hop = (juce::int64) hopSize;
        // Stretch by stretch up to the next frame or the end of the ring, a whole stretch at a time.
        for (int i = 0; i < n;)
        {
            const auto at = start + i;
            // The frame size is a power of two, so the mask gives the position modulo the ring.
            const auto ringAt = (int) (at & (fftSize - 1));
            // Frames end where the stream, counted after the latency and the phase, is a whole
            // number of hops.
            const auto offset = ((at - latency - phase) % hop + hop) % hop;
            const auto toFrame = (int) (hop - offset);
            // Stopping at the end of the ring keeps each stretch contiguous, so the vector
            // operations need no wrap.
            const auto length = juce::jmin (n - i, toFrame, fftSize - ringAt);
            auto* means = ring.data() + ringAt;
            if (channels == 0)
                juce::FloatVectorOperations::clear (means, length);
            else
            {
                juce::FloatVectorOperations::copy (means, block.getReadPointer (0, i), length);
                for (int ch = 1; ch < channels; ++ch)
                    juce::FloatVectorOperations::add (means, block.getReadPointer (ch, i), length);
                if (channels > 1)
                    juce::FloatVectorOperations::multiply (means, scale, length);
                // A sample that is not finite would poison every frame it is in, after a reset too.
                juce::AudioBuffer<float> stretch (&means, 1, length);
                // The buffer refers to the ring's own samples, so they are scrubbed in place.
                samples::scrubNonFinite (stretch);
            }
            i += length;
            const auto end = at + length;
            // A frame is due only when the stretch ended on a boundary, where the division by hop
            // leaves no remainder. As latency and phase are taken off first, an output delayed by
            // its latency gives a frame the same index as the input's frame of the same samples,
            // given equal phases. analyseFrom holds frames back after prepare() and restart().
            if (length == toFrame && end >= analyseFrom)
                analyseFrame ((int) (end & (fftSize - 1)), (end - latency - phase) / hop, end >= alignedFrom);
        }
    }
    lock.exit();
}

// Runs inside process() with the lock held, and works only in buffers that prepare() has sized.
void Meters::Spectrum::analyseFrame (int ringWrite, juce::int64 index, bool aligned) noexcept
{
    // The ring oldest first (from where the next sample goes), windowed on the way into the
    // transform's frame.
    auto* frameIn = fft->frame();
    const auto older = fftSize - ringWrite;
    juce::FloatVectorOperations::multiply (frameIn, ring.data() + ringWrite, window.data(), older);
    juce::FloatVectorOperations::multiply (frameIn + older, ring.data(), window.data() + older, ringWrite);
    auto* data = work.data();
    // The normalised window sums to fftSize, so a sine of amplitude 1 centred on a bin has
    // magnitude fftSize / 2, which is hopSize. Dividing by its square gives that bin power 1, or 0
    // dB.
    fft->perform (data, 1.0f / ((float) hopSize * (float) hopSize));

    const auto binWidth = sampleRate / fftSize;
    double weighted = 0.0, total = 0.0;
    for (int k = 1; k <= lastBin; ++k)
    {
        const auto p = (double) data[k];
        weighted += p * (k * binWidth);
        total += p;
    }
    double sibilance = 0.0, sub = 0.0;
    for (int k = sibilanceLo; k <= sibilanceHi; ++k)
        sibilance += data[k];
    for (int k = 1; k <= subHi; ++k)
        sub += data[k];

    auto& frame = frames[(size_t) frameWrite];
    frame.index = index;
    frame.aligned = aligned;
    frame.total = (float) total;
    // Digital silence has no centroid; 0 stands in for the division by zero.
    frame.centroid = total > 0.0 ? (float) (weighted / total) : 0.0f;
    frame.sibilance = (float) sibilance;
    frame.sub = (float) sub;
    for (int j = 0; j < thirdBands; ++j)
    {
        double sum = 0.0;
        for (int k = thirdLo[(size_t) j]; k <= thirdHi[(size_t) j]; ++k)
            sum += data[k];
        frame.third[(size_t) j] = (float) sum;
    }
    for (int i = 0; i < fineBands; ++i)
    {
        double sum = 0.0;
        for (int k = fineLo[(size_t) i]; k <= fineHi[(size_t) i]; ++k)
            sum += data[k];
        frame.fine[(size_t) i] = (float) (fineNorm[(size_t) i] * sum);
    }

    // Leaves before the ring indices move, since the frame was only scratch.
    if (keep == Keep::sums)
    {
        addToSums (frame);
        return;
    }
    frameWrite = (frameWrite + 1) % (int) frames.size();
    frameCount = juce::jmin (frameCount + 1, (int) frames.size());
}

void Meters::Spectrum::addToSums (const Frame& frame) noexcept
{
    // Added as a reader of kept frames adds them, so both read the same.
    for (int j = 0; j < thirdBands; ++j)
        sums.third[(size_t) j] += frame.third[(size_t) j];
    sums.centroid += frame.centroid;
    sums.sibilance += frame.sibilance;
    sums.sub += frame.sub;
    sums.total += frame.total;
    ++sums.count;
    // The sums grow until they are cleared or prepared again, while the totals, needed one by one
    // for the noise floor, keep just the last windowFrames frames.
    if (! totals.empty())
    {
        totals[(size_t) totalWrite] = frame.total;
        totalWrite = (totalWrite + 1) % (int) totals.size();
        totalCount = juce::jmin (totalCount + 1, (int) totals.size());
    }
}

Meters::Spectrum::Reading Meters::Spectrum::readSums() const
{
    Reading reading;
    Sums held;
    std::vector<float> heldTotals;
    {
        const juce::SpinLock::ScopedLockType guard (lock);
        held = sums;
        // Copying from the start works whether or not the ring has wrapped: until then the first
        // totalCount places are the filled ones, and afterwards all are. The order is lost, but
        // the values are sorted below.
        heldTotals.assign (totals.begin(), totals.begin() + totalCount);
    }
    if (held.count == 0)
        return reading;

    const auto n = (double) held.count;
    for (int j = 0; j < thirdBands; ++j)
        reading.bandsDb[(size_t) j] = (float) powerDb (held.third[(size_t) j] / n);
    reading.centroidHz = (float) (held.centroid / n);
    reading.sibilanceDb = (float) powerDb (held.sibilance / n);
    reading.subDb = (float) powerDb (held.sub / n);
    const auto totalDb = powerDb (held.total / n);
    reading.sibilanceRelDb = (float) (reading.sibilanceDb - totalDb);
    reading.subRelDb = (float) (reading.subDb - totalDb);
    if (! heldTotals.empty())
    {
        std::sort (heldTotals.begin(), heldTotals.end());
        // The level that about a tenth of the frames lie below: of 235 sorted totals, index 23.
        // With fewer than ten frames it is the quietest one.
        reading.noiseFloorDb = (float) powerDb (heldTotals[heldTotals.size() / 10]);
    }
    return reading;
}

Meters::Spectrum::Reading Meters::Spectrum::read (Resonances resonances) const
{
    if (keep == Keep::sums)
        return readSums();

    Reading reading;
    std::vector<Frame> held;
    double rate = 48000.0;
    int size = baseFrameSize;
    {
        // Only the copy is made under the lock, because process() drops the analysis of a block
        // that finds it held.
        const juce::SpinLock::ScopedLockType guard (lock);
        copyWindowFrames (held);
        rate = sampleRate;
        size = fftSize;
    }
    if (held.empty())
        return reading;

    const auto n = (double) held.size();
    double meanTotal = 0.0, meanSibilance = 0.0, meanSub = 0.0, meanCentroid = 0.0;
    for (int j = 0; j < thirdBands; ++j)
    {
        double sum = 0.0;
        for (const auto& frame : held)
            sum += frame.third[(size_t) j];
        // Powers are averaged first and turned into decibels afterwards, so loud frames weigh more
        // than they would in a mean of decibels.
        reading.bandsDb[(size_t) j] = (float) powerDb (sum / n);
    }
    std::vector<float> totals;
    totals.reserve (held.size());
    for (const auto& frame : held)
    {
        meanTotal += frame.total;
        meanSibilance += frame.sibilance;
        meanSub += frame.sub;
        meanCentroid += frame.centroid;
        totals.push_back (frame.total);
    }
    meanTotal /= n;
    meanSibilance /= n;
    meanSub /= n;
    meanCentroid /= n;
    reading.centroidHz = (float) meanCentroid;
    reading.sibilanceDb = (float) powerDb (meanSibilance);
    reading.subDb = (float) powerDb (meanSub);
    const auto totalDb = powerDb (meanTotal);
    reading.sibilanceRelDb = (float) (reading.sibilanceDb - totalDb);
    reading.subRelDb = (float) (reading.subDb - totalDb);
    std::sort (totals.begin(), totals.end());
    reading.noiseFloorDb = (float) powerDb (totals[totals.size() / 10]);

    if (resonances == Resonances::skip)
        return reading;

    // Frames more than 30 dB below the mean total, or below -100 dB, are left out of the figures
    // that follow, so pauses do not blur them.
    const auto threshold = juce::jmax (0.001 * meanTotal, 1.0e-10);
    std::vector<const Frame*> loud;
    for (const auto& frame : held)
        if (frame.total >= threshold)
            loud.push_back (&frame);

    // Filled before the early return, so a reading with resonances asked for has one value per
    // fine band even when no frame is loud enough.
    reading.prominence.assign ((size_t) fineBands, 0.0f);
    if (loud.empty())
        return reading;

    std::vector<float> relative;
    // Each frame's sibilance is set against its own total, so the 95th percentile finds sharp
    // moments whatever their level.
    for (const auto* frame : loud)
        relative.push_back ((float) (powerDb (frame->sibilance) - powerDb (frame->total)));
    std::sort (relative.begin(), relative.end());
    reading.sibilancePeakRelDb = percentile (relative, 95.0);

    // At low frequencies a bin spans several fine bands, so a peak must stand out over more of them.
    const auto spread = 2.5 * rate / size;
    std::array<int, fineBands> width {};
    // At 48 kHz the spread is 29.3 Hz, which gives a width of 3 bands at 80 Hz, 2 at 500 Hz and 1
    // at 4 kHz.
    for (int i = 0; i < fineBands; ++i)
        width[(size_t) i] = juce::jlimit (1, 3, (int) std::ceil (24.0 * std::log2 (spread / fineCentre (i) + 1.0)));

    std::array<std::vector<float>, fineBands> lists;
    std::array<int, fineBands> standOut {};
    for (const auto* frame : loud)
    {
        std::array<float, fineBands> d {}, r {};
        for (int i = 0; i < fineBands; ++i)
            d[(size_t) i] = (float) powerDb (frame->fine[(size_t) i]);
        // Band 12 is the first with all twelve lower neighbours present.
        for (int i = 12; i <= 186; ++i)
            r[(size_t) i] = d[(size_t) i] - localBaseline (i, d);
        for (int l = firstScoredBand; l <= lastScoredBand; ++l)
        {
            lists[(size_t) l].push_back (r[(size_t) l]);
            auto smallest = r[(size_t) l];
            for (int j = l - width[(size_t) l]; j <= l + width[(size_t) l]; ++j)
                smallest = juce::jmin (smallest, r[(size_t) j]);
            // The band and its neighbours within the width must all rise 3 dB above their
            // baselines, so one stray band does not count for this frame.
            if (smallest >= 3.0f)
                ++standOut[(size_t) l];
        }
    }

    std::array<float, fineBands> median {}, steady {};
    for (int l = firstScoredBand; l <= lastScoredBand; ++l)
    {
        auto& list = lists[(size_t) l];
        std::sort (list.begin(), list.end());
        // The list holds one value per loud frame and so is not empty here. A median keeps a few
        // short bursts from passing for a resonance.
        median[(size_t) l] = list[list.size() / 2];
        // The share of loud frames in which the band stood out: 30 of 40 gives 0.75.
        steady[(size_t) l] = (float) standOut[(size_t) l] / (float) loud.size();
        reading.prominence[(size_t) l] = median[(size_t) l];
    }

    std::array<float, fineBands> smoothed {};
    for (int k = firstPeakBand; k <= lastPeakBand; ++k)
    {
        // A running minimum over the width: a bump narrower than that sinks to the level of its
        // surroundings and cannot become a peak.
        auto smallest = median[(size_t) k];
        for (int j = k - width[(size_t) k]; j <= k + width[(size_t) k]; ++j)
            smallest = juce::jmin (smallest, median[(size_t) j]);
        smoothed[(size_t) k] = smallest;
    }

    for (int k = firstPeakBand; k <= lastPeakBand; ++k)
    {
        const auto centre = fineCentre (k);
        const auto mk = smoothed[(size_t) k];
        if (centre < 80.0f || centre > 12000.0f || mk < 4.0f)
            continue;
        // Strict towards lower bands but not towards higher ones, so a flat top counts once, at
        // its lowest band: in 4, 6, 6, 5 the first 6 passes and the second fails against the
        // first.
        auto isPeak = true;
        for (int j = k - 3; j < k && isPeak; ++j)
            isPeak = mk > smoothed[(size_t) j];
        for (int j = k + 1; j <= k + 3 && isPeak; ++j)
            isPeak = mk >= smoothed[(size_t) j];
        if (! isPeak)
            continue;

        const auto before = smoothed[(size_t) (k - 1)], after = smoothed[(size_t) (k + 1)];
        const auto den = before - 2.0f * mk + after;
        // The top of a parabola through the three values, in bands from k. For 4, 6, 5 the
        // denominator is -3 and the offset (4 - 5) * 0.5 / -3, about 0.17 of a band upwards. Three
        // equal values give a zero denominator and no shift.
        const auto offset = den < 0.0f ? juce::jlimit (-0.5f, 0.5f, (before - after) * 0.5f / den) : 0.0f;
        Resonance found;
        found.hz = (float) (80.0 * std::pow (2.0, (k + offset - 12.0) / 24.0));
        // The height reported is the band's own median, not the minimum that was used to find the
        // peak.
        found.aboveLocalDb = median[(size_t) k];
        found.steady = steady[(size_t) k];
        reading.resonances.push_back (found);
    }

    // Sorted by height before the cut to five, so the strongest stay; equal heights keep their
    // order from low to high frequency.
    std::stable_sort (reading.resonances.begin(), reading.resonances.end(),
                      [] (const Resonance& a, const Resonance& b) { return a.aboveLocalDb > b.aboveLocalDb; });
    if (reading.resonances.size() > 5)
        reading.resonances.resize (5);
    return reading;
}

// The caller must hold the lock. Gives the newest windowFrames frames, oldest first, and leaves
// out the spare ones that only matchedBands() reads.
void Meters::Spectrum::copyWindowFrames (std::vector<Frame>& out) const
{
    out.clear();
    if (frames.empty())
        return;
    const auto count = juce::jmin (frameCount, windowFrames);
    const auto ringSize = (int) frames.size();
    out.reserve ((size_t) count);
    for (int k = count; k >= 1; --k)
        out.push_back (frames[(size_t) ((frameWrite - k + ringSize) % ringSize)]);
}

std::pair<std::array<float, Meters::Spectrum::thirdBands>, std::array<float, Meters::Spectrum::thirdBands>>
    Meters::Spectrum::matchedBands (const Spectrum& input, const Spectrum& output)
{
    // The locks are taken one after the other, never together, so two callers with the objects
    // swapped cannot block each other. The input gives all its frames, spares included, and the
    // output only its window. An object that keeps sums gives none.
    std::vector<Frame> in, out;
    {
        const juce::SpinLock::ScopedLockType guard (input.lock);
        if (input.keep == Keep::frames)
            in.assign (input.frames.begin(), input.frames.begin() + input.frameCount);
    }
    {
        const juce::SpinLock::ScopedLockType guard (output.lock);
        if (output.keep == Keep::frames)
            output.copyWindowFrames (out);
    }

    std::vector<std::pair<juce::int64, size_t>> byIndex;
    for (size_t i = 0; i < in.size(); ++i)
        byIndex.emplace_back (in[i].index, i);
    std::sort (byIndex.begin(), byIndex.end());

    std::array<double, thirdBands> inSums {}, outSums {};
    int matched = 0;
    for (const auto& frame : out)
    {
        if (! frame.aligned)
            continue;
        // Paired with 0, the index sorts before or level with any entry of that index, so the
        // search lands on the first of them if there is one.
        const auto found = std::lower_bound (byIndex.begin(), byIndex.end(), std::make_pair (frame.index, (size_t) 0));
        if (found == byIndex.end() || found->first != frame.index)
            continue;
        const auto& twin = in[found->second];
        for (size_t j = 0; j < (size_t) thirdBands; ++j)
        {
            inSums[j] += twin.third[j];
            outSums[j] += frame.third[j];
        }
        ++matched;
    }

    // Without a single match both sides stay at -120 dB, the same value that powerDb() gives for
    // silence.
    std::array<float, thirdBands> inBands, outBands;
    inBands.fill (-120.0f);
    outBands.fill (-120.0f);
    if (matched > 0)
        for (size_t j = 0; j < (size_t) thirdBands; ++j)
        {
            inBands[j] = (float) powerDb (inSums[j] / matched);
            outBands[j] = (float) powerDb (outSums[j] / matched);
        }
    return { inBands, outBands };
}

// Drops the results but not the ring or the stream position, so the next frame can still reach
// back to samples from before the call.
void Meters::Spectrum::clearFrames()
{
    const juce::SpinLock::ScopedLockType guard (lock);
    std::fill (frames.begin(), frames.end(), Frame {});
    frameWrite = frameCount = 0;
    sums = {};
    totalWrite = totalCount = 0;
}

// The opposite of clearFrames(): the samples go, while the frames and sums measured so far stay.
void Meters::Spectrum::restart()
{
    const juce::SpinLock::ScopedLockType guard (lock);
    std::fill (ring.begin(), ring.end(), 0.0f);
    // The first frame is the first whose samples all come after this.
    analyseFrom = position.load (std::memory_order_relaxed) + fftSize;
}

// Compares the bands relative to each side's loudness, so a plain gain cancels out: -30 dB at
// loudness -20 against -24 dB at loudness -14 gives -10 - -10 = 0.
juce::var bandsDelta (const std::array<float, Meters::Spectrum::thirdBands>& inBands, double inLoudness,
                      const std::array<float, Meters::Spectrum::thirdBands>& outBands, double outLoudness)
{
    // Written as a negated test so that a loudness that is not a number also gives null.
    if (! (inLoudness >= -70.0 && outLoudness >= -70.0))
        return {};

    juce::Array<juce::var> deltas;
    for (size_t j = 0; j < inBands.size(); ++j)
    {
        // A band that is near silence on both sides has no meaningful difference. The null keeps
        // its place, so an index still names the same band.
        if (inBands[j] < -80.0f && outBands[j] < -80.0f)
            deltas.add (juce::var());
        else
            deltas.add (((double) outBands[j] - outLoudness) - ((double) inBands[j] - inLoudness));
    }
    return deltas;
}
} // namespace morlex
