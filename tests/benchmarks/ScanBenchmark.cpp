// The cost of examining plug-ins out of process: a full scan of the zam-plugins bundles
// through the scanner program (one process start per file) against the same files
// examined in this process by JUCE's VST3 format.
#include "FixturePaths.h"
#include "catalogue/PluginScanner.h"
#include "support/BundledScanner.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace
{
// Filled in by timeScans through a reference. A figure stays 0 when its benchmark is filtered out
// or skipped, which main checks before printing.
double scannerMsPerScan = 0.0;
double inProcessMsPerScan = 0.0;
int bundleCount = 0;

// The bundles are directories, hence the search for directories rather than files. Sorting without
// regard to case gives both benchmarks the same list in the same order.
juce::StringArray zamBundles()
{
    juce::StringArray files;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File (morlex::fixtures::kSystemVst3Dir), false, "Za*.vst3",
                                                             juce::File::findDirectories))
        files.add (entry.getFile().getFullPathName());
    files.sort (true);
    return files;
}

// The format is added on the first call only, so index 0 is the VST3 format, which scanInProcess
// relies on.
juce::AudioPluginFormatManager& formats()
{
    static juce::AudioPluginFormatManager manager;
    if (manager.getNumFormats() == 0)
        manager.addFormat (new juce::VST3PluginFormat());
    return manager;
}

// Runs either kind of scan on the same list and stores its mean time. The scan is called with the
// files and returns how many plug-ins it found.
template <typename Scan>
void timeScans (benchmark::State& state, double& msPerScan, Scan&& scan)
{
    const auto files = zamBundles();
    if (files.isEmpty())
    {
        state.SkipWithError ("zam-plugins is not installed");
        return;
    }
    bundleCount = files.size();
    double totalMs = 0.0;
    for (auto _ : state)
    {
        // The clock spans the scan alone, without the check of its result. Five scans taking 2000
        // ms together would give 400 ms per scan.
        const auto start = std::chrono::steady_clock::now();
        const int found = scan (files);
        totalMs += std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        if (found < files.size())
            state.SkipWithError ("a bundle was not found");
    }
    msPerScan = totalMs / (double) state.iterations();
    state.counters["ms_per_scan"] = msPerScan;
}

void scanThroughScannerProgram (benchmark::State& state)
{
    timeScans (state, scannerMsPerScan, [] (const juce::StringArray& files)
    {
        // A new path for each scan means the catalogue starts with no results from an earlier one.
        // The folder is removed recursively because the temporary file's own clean-up can't delete
        // a directory with contents; that removal is inside the measured time.
        const juce::TemporaryFile folder;
        morlex::PluginScanner catalogue (formats(), folder.getFile());
        const int found = catalogue.scanFiles ("VST3", files, morlex::test::bundledScanner(), 60000, false);
        folder.getFile().deleteRecursively();
        return found;
    });
}

void scanInProcess (benchmark::State& state)
{
    timeScans (state, inProcessMsPerScan, [] (const juce::StringArray& files)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        for (const auto& file : files)
            formats().getFormat (0)->findAllTypesForFile (found, file);
        return found.size();
    });
}
} // namespace

// Real time is used because the scanner's work is done in other processes, whose CPU time would
// not show in this one's.
BENCHMARK (scanThroughScannerProgram)->Unit (benchmark::kMillisecond)->Iterations (5)->UseRealTime();
BENCHMARK (scanInProcess)->Unit (benchmark::kMillisecond)->Iterations (5)->UseRealTime();

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI runtime;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Needs both figures, which also keeps the ratio from dividing by zero. For example, 3000 ms
    // against 1000 ms prints 3.00.
    if (scannerMsPerScan > 0.0 && inProcessMsPerScan > 0.0)
        std::printf ("full scan of %d zam-plugins bundles: scanner program %.1f ms, in process %.1f ms, ratio %.2f\n",
                     bundleCount, scannerMsPerScan, inProcessMsPerScan, scannerMsPerScan / inProcessMsPerScan);
    return 0;
}
