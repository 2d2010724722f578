// Both sides of the live meters fed from the audio thread, 512-sample stereo blocks at 48 and
// 192 kHz: the cost per block as a share of the block's real-time budget (512 / 48000 s =
// 10.67 ms, a quarter of that at 192 kHz), and what the two loudness workers spend per second
// of audio beside it.
#include "measure/meters/Meters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace
{
constexpr int blockSize = 512;

double threadCpuSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + (double) now.tv_nsec * 1.0e-9;
}

double processCpuSeconds()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    const auto seconds = [] (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec * 1.0e-6; };
    return seconds (usage.ru_utime) + seconds (usage.ru_stime);
}

/** Noise-like programme material, so that every analyser has work to do. */
juce::AudioBuffer<float> programme (int blocks)
{
    juce::AudioBuffer<float> signal (2, blocks * blockSize);
    juce::Random random (3);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < signal.getNumSamples(); ++i)
            signal.setSample (ch, i, 0.3f * (random.nextFloat() * 2.0f - 1.0f) + 0.2f * (float) std::sin (0.05 * i));
    return signal;
}

void run (double sampleRate)
{
    const auto budgetMs = 1000.0 * blockSize / sampleRate;
    morlex::Meters meters;
    meters.prepare (sampleRate, 2, 3, true);
    meters.setLatencySamples (256);

    // Chunks of 4 s stay within the loudness queue's 8 s (2 s within its 2.7 s at 192 kHz), so
    // the workers measure everything; the pause after each chunk lets them catch up.
    const auto chunkSeconds = sampleRate > 96000.0 ? 2.0 : 4.0;
    const auto blocksPerChunk = (int) (chunkSeconds * sampleRate / blockSize);
    const auto chunks = (int) (60.0 / chunkSeconds);
    const auto signal = programme (blocksPerChunk);
    juce::AudioBuffer<float> block (2, blockSize);

    double feedSeconds = 0.0, worstBlockMs = 0.0;
    std::vector<double> blockMs;
    blockMs.reserve ((size_t) (chunks * blocksPerChunk));
    const auto processBefore = processCpuSeconds();
    const auto threadBefore = threadCpuSeconds();
    for (int chunk = 0; chunk < chunks; ++chunk)
    {
        for (int b = 0; b < blocksPerChunk; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom (ch, 0, signal, ch, b * blockSize, blockSize);
            const auto start = std::chrono::steady_clock::now();
            meters.pushInput (block);
            meters.pushOutput (block);
            const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
            feedSeconds += elapsed;
            worstBlockMs = std::max (worstBlockMs, elapsed * 1000.0);
            blockMs.push_back (elapsed * 1000.0);
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
    }
    const auto threadUsed = threadCpuSeconds() - threadBefore;
    const auto workersUsed = (processCpuSeconds() - processBefore) - threadUsed;

    const auto blocks = chunks * blocksPerChunk;
    const auto audioSeconds = blocks * blockSize / sampleRate;
    const auto meanBlockMs = feedSeconds * 1000.0 / blocks;
    std::printf ("meters, both sides, %d-sample stereo blocks at %.0f Hz (%d blocks, %.0f s of audio)\n", blockSize,
                 sampleRate, blocks, audioSeconds);
    std::printf ("  audio thread: %.4f ms per block = %.3f %% of the %.2f ms budget (goal: at most 2 %%)\n", meanBlockMs,
                 100.0 * meanBlockMs / budgetMs, budgetMs);
    // The blocks that finish a spectrum frame (one in 4 at 48 kHz, one in 16 at 192 kHz) are
    // the 99th percentile; the slowest block is mostly the machine taking the thread away.
    std::sort (blockMs.begin(), blockMs.end());
    const auto p99 = blockMs[(size_t) ((double) (blockMs.size() - 1) * 0.99)];
    std::printf ("  audio thread, 99th percentile block: %.4f ms = %.3f %% of the budget\n", p99, 100.0 * p99 / budgetMs);
    std::printf ("  audio thread, slowest block: %.4f ms = %.3f %% of the budget\n", worstBlockMs,
                 100.0 * worstBlockMs / budgetMs);
    std::printf ("  loudness workers: %.2f ms of CPU per second of audio (%.3f %% of one core)\n",
                 workersUsed * 1000.0 / audioSeconds, 100.0 * workersUsed / audioSeconds);

    const auto report = meters.report();
    std::printf ("  (measured: input %.1f LUFS integrated)\n", (double) report["input"]["lufs_i"]);
}
} // namespace

int main()
{
    for (const auto rate : { 48000.0, 192000.0 })
        run (rate);
    return 0;
}
