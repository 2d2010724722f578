/*
 * Scans plug-in files on a background thread, Audio Units first and VST3 second, through a
 * separate scanner program. The job tries to take the catalogue folder's lock when it is
 * constructed and releases it after the lists are saved. Narrowing to changed files replaces the
 * id lists that run() reads, so it belongs before the thread starts.
 */
#include "agent/tools/ScanJob.h"

#include "catalogue/ScannerExecutable.h"

namespace morlex
{
namespace
{
constexpr int fileTimeLimitMs = 60000;
} // namespace

ScanJob::ScanJob (const RackContext& context, Lists given)
    : juce::Thread ("Morlex scan"), rack (context), scanLock (context.catalogue->tryLockFolder()), lists (std::move (given))
{
    total = lists.audioUnitIds.size() + lists.vst3Ids.size();
}

// Waits up to five seconds, since run() uses the members that are destroyed after this body.
ScanJob::~ScanJob()
{
    // The catalogue kills a running scanner program once asked to stop.
    stopThread (5000);
}

void ScanJob::narrowToChangedFiles()
{
    auto& catalogue = *rack.catalogue;
    lists.audioUnitIds = catalogue.filesToScan ("AudioUnit", lists.audioUnitPresent);
    lists.vst3Ids = catalogue.filesToScan ("VST3", lists.vst3Present);
    // Recounted because the constructor's total covered the lists before narrowing.
    total = lists.audioUnitIds.size() + lists.vst3Ids.size();
}

juce::File ScanJob::findScanner (const RackContext& context)
{
    // A configured path counts only when it is absolute and names an existing file; otherwise the
    // shipped scanner is tried. An empty File means neither was found, and run() then skips
    // scanning.
    if (context.scannerPath.isNotEmpty() && juce::File::isAbsolutePath (context.scannerPath)
        && juce::File (context.scannerPath).existsAsFile())
        return juce::File (context.scannerPath);
    const auto shipped = scannerExecutable();
    return shipped.existsAsFile() ? shipped : juce::File();
}

void ScanJob::run()
{
    auto& catalogue = *rack.catalogue;
    const auto scanner = findScanner (rack);
    // Named ids are retried even when an earlier scan blacklisted them; a rescan of
    // everything leaves blacklisted files alone.
    const bool retry = ! lists.rescanAll;

    if (lists.rescanAll)
    {
        if (! lists.audioUnitPresent.isEmpty())
            catalogue.forgetVanished ("AudioUnit", lists.audioUnitPresent);
        if (! lists.vst3Present.isEmpty())
            catalogue.forgetVanished ("VST3", lists.vst3Present);
    }

    if (! lists.audioUnitIds.isEmpty() && scanner.existsAsFile())
    {
        // With no list of present files, the ids to scan stand in for it. The forgetting step
        // above skipped this format in that case.
        if (lists.rescanAll && lists.audioUnitPresent.isEmpty())
            catalogue.forgetVanished ("AudioUnit", lists.audioUnitIds);
        catalogue.scanFiles ("AudioUnit", lists.audioUnitIds, scanner, fileTimeLimitMs, retry, &filesDone);
    }

    if (! lists.vst3Ids.isEmpty() && ! threadShouldExit() && scanner.existsAsFile())
    {
        if (lists.rescanAll && lists.vst3Present.isEmpty())
            catalogue.forgetVanished ("VST3", lists.vst3Ids);
        catalogue.scanFiles ("VST3", lists.vst3Ids, scanner, fileTimeLimitMs, retry, &filesDone);
    }

    // Saved before the lock goes, so the next holder finds finished lists. This is also reached
    // after an early stop or without a scanner.
    catalogue.saveLists();
    scanLock.release();
}
} // namespace morlex
