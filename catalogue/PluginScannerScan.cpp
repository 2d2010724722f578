// Scanning through the scanner program: which files need a scan, one scanner run per
// file under a time limit, and what each outcome does to the lists.
#include "catalogue/PluginScanner.h"

#include "catalogue/ChildProcessRunner.h"
#include "catalogue/PluginPaths.h"
#include "catalogue/ScanOutput.h"

#include <mutex>
#include <set>

namespace morlex
{
namespace
{
// Waits are cut into slices this long, so that a stop request ends a scan quickly.
constexpr int kWaitSliceMs = 200;
// The scanner answers a bare start with its usage code at once; this is ample.
constexpr int kUsageCheckLimitMs = 10000;
constexpr int kUsageExitCode = 2;

// One set for the whole process, shared by all scanner objects, so two objects on the same data
// folder exclude each other. Other processes are not held off. Touch it only while holding
// scanLockMutex.
std::set<juce::String>& scanLockRegistry()
{
    static std::set<juce::String> registry;
    return registry;
}

std::mutex& scanLockMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Only a name is made here. The random part keeps scans running at the same time from sharing a
// result file.
juce::File newResultFile()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory)
        .getChildFile ("halvardin-scan-" + juce::Uuid().toString() + ".txt");
}

// A description may name a file inside a VST3 bundle while the search returns the bundle itself,
// so either form counts as a match. The format must agree too.
bool belongsTo (const juce::PluginDescription& description, const juce::String& formatName, const juce::String& file)
{
    return description.pluginFormatName == formatName
           && (description.fileOrIdentifier == file || vst3BundleOf (description.fileOrIdentifier) == file);
}

// Stamps are kept under the bare path or identifier with no format beside it. This prefix is what
// tells Audio Unit entries from paths.
bool isAudioUnitStamp (const juce::String& key)
{
    return key.startsWith ("AudioUnit:");
}
} // namespace

//==============================================================================
PluginScanner::ScanLock::ScanLock (ScanLock&& other) noexcept
    : key (std::move (other.key)), acquired (std::exchange (other.acquired, false))
{
}

PluginScanner::ScanLock& PluginScanner::ScanLock::operator= (ScanLock&& other) noexcept
{
    if (this != &other)
    {
        // The lock held so far must be given back before its key is overwritten, or that folder
        // would stay locked. Clearing the other object's flag makes sure the key is released once.
        release();
        key = std::move (other.key);
        acquired = std::exchange (other.acquired, false);
    }
    return *this;
}

void PluginScanner::ScanLock::release()
{
    // A lock that was not acquired must not erase the key, since the entry belongs to another
    // holder. This also makes a second call harmless.
    if (! acquired)
        return;
    const std::lock_guard<std::mutex> lock (scanLockMutex());
    scanLockRegistry().erase (key);
    acquired = false;
}

PluginScanner::ScanLock PluginScanner::tryLockFolder()
{
    const auto key = dataFolder.getFullPathName();
    const std::lock_guard<std::mutex> lock (scanLockMutex());
    // insert reports true only when the folder was not yet in the set. The caller gets a ScanLock
    // either way and has to check whether it was acquired.
    return ScanLock (key, scanLockRegistry().insert (key).second);
}

bool PluginScanner::isScanRunning() const
{
    const std::lock_guard<std::mutex> lock (scanLockMutex());
    return scanLockRegistry().count (dataFolder.getFullPathName()) > 0;
}

PluginScanner::Progress PluginScanner::getProgress() const noexcept
{
    // Three separate reads: a scan may move on between them, so the values need not belong to the
    // same instant.
    return { done.load(), total.load(), running.load() };
}

//==============================================================================
juce::AudioPluginFormat* PluginScanner::findFormat (const juce::String& formatName) const
{
    for (auto* format : formats.getFormats())
        if (format->getName() == formatName)
            return format;
    return nullptr;
}

juce::StringArray PluginScanner::findPluginFiles (const juce::String& formatName)
{
    auto* format = findFormat (formatName);
    if (format == nullptr)
        return {};
    // The flags ask for a search through subfolders and leave out plug-ins that need asynchronous
    // instantiation.
    return format->searchPathsForPlugins (format->getDefaultLocationsToSearch(), true, false);
}

// Decides from the lists and the disk, without starting the scanner. The tests run in order:
// blacklisted or own files are left out, earlier timeouts and quarantined files go in, then the
// stored stamp decides, and without one the known list does.
juce::StringArray PluginScanner::filesToScan (const juce::String& formatName, const juce::StringArray& files)
{
    auto* format = findFormat (formatName);
    if (format == nullptr)
        return {};

    const auto known = knownList.getTypes();
    juce::StringArray result;
    for (const auto& file : files)
    {
        bool blacklisted = false, retry = false;
        juce::String storedStamp;
        bool hasStoredStamp = false;
        {
            // The lock covers just the look-ups. stampOf, further down, reads the disk and would
            // hold up other threads.
            const juce::ScopedLock lock (listsLock);
            blacklisted = blacklistEntries.contains (file);
            retry = timedOut.contains (file) || quarantined.contains (file);
            if (const auto found = stamps.find (file); found != stamps.end())
                storedStamp = found->second, hasStoredStamp = true;
        }
        // The blacklist outranks a pending retry. Such a file is scanned again only when it is
        // handed to scanFiles with force set.
        if (blacklisted || isOwnPlugin (file))
            continue;

        const auto currentStamp = stampOf (formatName, file);
        if (retry || currentStamp.isEmpty())
        {
            result.add (file);
            continue;
        }
        // With a stamp on record the known list is not asked: "1500:42" against "1900:42" means a
        // scan, equal stamps mean none, even if the last scan found the plug-in missing or its
        // entry is gone from the known list.
        if (hasStoredStamp)
        {
            if (storedStamp != currentStamp)
                result.add (file);
            continue;
        }

        // Without a stamp, the file is skipped if it has at least one description and none of them
        // is out of date. With two descriptions and one stale, it is scanned.
        bool anyKnown = false, anyStale = false;
        for (const auto& description : known)
            if (belongsTo (description, formatName, file))
                anyKnown = true, anyStale = anyStale || format->pluginNeedsRescanning (description);

        if (anyKnown && ! anyStale)
        {
            const juce::ScopedLock lock (listsLock);
            // Adopting the stamp now lets the next call decide by comparing stamps instead of
            // asking the format.
            stamps[file] = currentStamp;
        }
        else
        {
            result.add (file);
        }
    }
    return result;
}

// Returns the number of descriptions removed; dropped stamps are not counted. presentFiles must be
// the full search result, because whatever is absent from it is forgotten.
int PluginScanner::forgetVanished (const juce::String& formatName, const juce::StringArray& presentFiles)
{
    int removed = 0;
    // getTypes returns a copy, so removing entries inside the loop does not disturb it.
    for (const auto& description : knownList.getTypes())
    {
        if (description.pluginFormatName != formatName || presentFiles.contains (description.fileOrIdentifier)
            || presentFiles.contains (vst3BundleOf (description.fileOrIdentifier)) || isOwnPlugin (description.fileOrIdentifier))
            continue;
        knownList.removeType (description);
        ++removed;
    }

    const bool audioUnits = formatName == "AudioUnit";
    const juce::ScopedLock lock (listsLock);
    for (auto it = stamps.begin(); it != stamps.end();)
    {
        // erase returns the next position, so the iterator is advanced by hand only when the entry
        // stays.
        if (isAudioUnitStamp (it->first) == audioUnits && ! presentFiles.contains (it->first))
            it = stamps.erase (it);
        else
            ++it;
    }
    return removed;
}

juce::StringArray PluginScanner::scannerArguments (const juce::File& scanner, const juce::String& formatName,
                                                   const juce::String& fileOrIdentifier, const juce::File& resultFile)
{
    // The first element is the program itself. checkScannerRuns passes that element alone to
    // provoke the usage answer.
    return { scanner.getFullPathName(), formatName, fileOrIdentifier, "--no-hub", "--out", resultFile.getFullPathName() };
}

//==============================================================================
int PluginScanner::scanFiles (const juce::String& formatName, const juce::StringArray& files,
                              const juce::File& scanner, int timeLimitMs, bool force, std::atomic<int>* filesDone)
{
    if (! scanner.existsAsFile())
    {
        juce::Logger::writeToLog ("[PluginScanner] scanner executable not found: " + scanner.getFullPathName());
        return 0;
    }
    auto* format = findFormat (formatName);
    if (format == nullptr)
        return 0;

    // A scanner that cannot run at all would otherwise make every plug-in look broken.
    if (const auto check = checkScannerRuns (scanner, timeLimitMs); check.failed())
    {
        juce::Logger::writeToLog ("[PluginScanner] scanner program cannot run: " + check.getErrorMessage());
        return 0;
    }

    // The result is the net change of the known list, not the number of files scanned. It can be
    // negative: 10 entries before and 9 after, because one plug-in was missing, give -1.
    const int before = knownList.getNumTypes();
    done = 0;
    total = files.size();
    running = true;

    for (const auto& file : files)
    {
        if (juce::Thread::currentThreadShouldExit())
        {
            ++done;
            break;
        }
        const auto scanned = scanOne (*format, file, scanner, timeLimitMs, force);
        ++done;
        // This counter belongs to the caller and is not reset here, so it can run on over several
        // calls, while done and total start afresh with each scan.
        if (filesDone != nullptr)
            ++*filesDone;
        // The run was cut short in the middle of a file. Results of earlier files stay in the
        // lists, and the log is left untrimmed until a later scan.
        if (scanned == FileScan::stopped)
        {
            running = false;
            return knownList.getNumTypes() - before;
        }
    }

    // Trimming reads and may rewrite the whole log, so it is done once after the loop and not for
    // every entry.
    trimScanLog();
    running = false;
    return knownList.getNumTypes() - before;
}

// Started without arguments, a working scanner ends with exit code 2. Another code, a signal or no
// answer means that the program itself is at fault, and scanFiles then gives up before any plug-in
// is blamed.
juce::Result PluginScanner::checkScannerRuns (const juce::File& scanner, int timeLimitMs)
{
    ChildProcessRunner runner;
    const auto started = runner.start ({ scanner.getFullPathName() });
    if (started.failed())
        return started;

    // The shorter limit counts: with timeLimitMs at 30000 the wait is 10000 ms, with 3000 it is
    // 3000 ms.
    const auto exit = runner.waitForExit (juce::jmin (timeLimitMs, kUsageCheckLimitMs));
    if (! exit.has_value())
    {
        runner.kill();
        return juce::Result::fail (scanner.getFullPathName() + " did not answer");
    }
    // A host that reaps its children takes the status: the program started and ended, which is all that can be told.
    if (exit->how != ChildProcessRunner::Exit::How::unknown
        && ! (*exit == ChildProcessRunner::Exit { ChildProcessRunner::Exit::How::exited, kUsageExitCode }))
        return juce::Result::fail (scanner.getFullPathName() + " ended with " + exit->describe());
    return juce::Result::ok();
}

bool PluginScanner::mayBeScanned (juce::AudioPluginFormat& format, const juce::String& file) const
{
    // Only a path in its plain form: ".." after a link could lead the scanner elsewhere.
    if (juce::File::isAbsolutePath (file) && juce::File (file).getFullPathName() == file)
    {
        const juce::File target (file);
        const auto folders = format.getDefaultLocationsToSearch();
        for (int i = 0; i < folders.getNumPaths(); ++i)
            if (target.isAChildOf (folders[i]))
                return true;
    }
    // Identifiers that are not absolute paths can pass only here, as can plug-ins known from
    // outside the default folders.
    for (const auto& description : knownList.getTypes())
        if (belongsTo (description, format.getName(), file))
            return true;
    return false;
}

// Runs one file through the scanner. The refusals come first, then old marks are cleared, then the
// process is started and watched. Only a stop request during the wait returns stopped; failures,
// timeouts and crashes all count as handled, so the remaining files still get their turn.
PluginScanner::FileScan PluginScanner::scanOne (juce::AudioPluginFormat& format, const juce::String& file,
                                                const juce::File& scanner, int timeLimitMs, bool force)
{
    if (isOwnPlugin (file))
    {
        logResult (file, "skipped-self", 0, 0, {});
        return FileScan::handled;
    }
    // Only the format's own folders and plug-ins already known are examined: any other
    // path is outside input and never reaches a process of ours.
    if (! mayBeScanned (format, file))
    {
        logResult (file, "refused", -1, 0, "not in a plug-in folder of this format nor in the known list");
        return FileScan::handled;
    }
    bool wasQuarantined = false;
    {
        // The mark is cleared before the run and logged after the lock is released, since logging
        // writes to disk.
        const juce::ScopedLock lock (listsLock);
        wasQuarantined = quarantined.contains (file);
        quarantined.removeString (file);
    }
    if (wasQuarantined)
        logResult (file, "unquarantined", 0, 0, "com.apple.quarantine is gone");
    {
        const juce::ScopedLock lock (listsLock);
        // Without force a blacklisted file ends here, with no process started and no log line.
        // With force it leaves both the scanner's own blacklist and that of the known list, and a
        // new crash puts it back into both.
        if (blacklistEntries.contains (file))
        {
            if (! force)
                return FileScan::handled;
            blacklistEntries.removeString (file);
        }
        // Marks of earlier runs go before the new run, so that afterwards the lists show the
        // latest outcome alone.
        timedOut.removeString (file);
        missing.removeString (file);
        if (force)
            knownList.removeFromBlacklist (file);
    }

    // Taken before the start, so the time needed to launch the process counts towards the limit.
    const auto startMs = juce::Time::getMillisecondCounter();
    const auto resultFile = newResultFile();
    ChildProcessRunner runner;
    if (runner.start (scannerArguments (scanner, format.getName(), file, resultFile)).failed())
    {
        // The program ran a moment ago, so this is the system's trouble, not the plug-in's:
        // it is not blacklisted.
        logResult (file, "failed", -1, elapsedSince (startMs), "ChildProcess::start failed");
        eraseStamp (file);
        resultFile.deleteFile();
        return FileScan::handled;
    }

    for (;;)
    {
        // The remaining time is worked out anew for each slice, so the slices cannot add up past
        // the limit: 500 ms are waited as about 200, 200 and 100.
        const int remaining = timeLimitMs - elapsedSince (startMs);
        if (remaining <= 0)
            break;
        // The exit is looked at before the stop request, so a scan that has just finished is still
        // recorded.
        if (const auto exit = runner.waitForExit (juce::jmin (remaining, kWaitSliceMs)))
        {
            const auto output = ScanOutput::readResultFile (resultFile);
            resultFile.deleteFile();
            recordExit (format.getName(), file, *exit, output, startMs);
            return FileScan::handled;
        }
        if (juce::Thread::currentThreadShouldExit())
        {
            runner.kill();
            resultFile.deleteFile();
            return FileScan::stopped;
        }
    }

    // A timeout puts the file in its own list and not on the blacklist, because a slow start may
    // not happen again. filesToScan offers such files each time.
    runner.kill();
    logResult (file, "timeout", -1, elapsedSince (startMs), "killed after timeout");
    eraseStamp (file);
    {
        const juce::ScopedLock lock (listsLock);
        timedOut.addIfNotAlreadyThere (file);
    }
    resultFile.deleteFile();
    return FileScan::handled;
}

// Turns the way the scanner ended into list changes. Code 0 adds the descriptions read back, 1
// marks the plug-in as missing, 2 is a usage error, and a signal or any other code puts the file
// on the blacklist.
void PluginScanner::recordExit (const juce::String& formatName, const juce::String& file,
                                const ChildProcessRunner::Exit& exit, const juce::String& output, juce::uint32 startMs)
{
    using How = ChildProcessRunner::Exit::How;
    if (exit.how == How::unknown)
    {
        // Nothing is known of how the run went, so nothing is held against the plug-in: the next scan tries again.
        logResult (file, "failed", -1, elapsedSince (startMs), "the scanner ended, but another part of the host took its exit status; the next scan tries again");
        eraseStamp (file);
        return;
    }
    // Signal 11, for instance, is logged as exit=139.
    if (exit.how == How::signalled)
    {
        // Reported as a shell does, 128 + the signal number.
        recordCrash (formatName, file, 128 + exit.code, (exit.describe() + " " + output).trim(), startMs);
        return;
    }

    switch (exit.code)
    {
        case 0:
        {
            int added = 0;
            for (const auto& description : ScanOutput::descriptions (output))
            {
                // A description already in the list is updated, not added twice. The counter goes
                // up regardless, so rescanning a known plug-in still counts as a success.
                knownList.addType (description);
                ++added;
            }
            if (added == 0)
            {
                // Found, but nothing came back (the result file was not written): try again next time.
                logResult (file, "failed", 0, elapsedSince (startMs), "no plug-in description was read back " + output);
                eraseStamp (file);
                return;
            }
            logResult (file, "ok", 0, elapsedSince (startMs), output);
            updateStamp (formatName, file);
            return;
        }
        case 1:
        {
            // Only exact matches are removed here; unlike belongsTo, entries that name a file
            // inside the bundle are left alone.
            for (const auto& description : knownList.getTypes())
                if (description.fileOrIdentifier == file)
                    knownList.removeType (description);
            {
                const juce::ScopedLock lock (listsLock);
                missing.addIfNotAlreadyThere (file);
            }
            logResult (file, "missing", 1, elapsedSince (startMs), output);
            // If the path still exists, its stamp keeps filesToScan from offering it again until
            // it changes. If it is gone, the stamp is empty and updateStamp erases the entry.
            updateStamp (formatName, file);
            return;
        }
        // The scanner rejected its arguments, which says nothing about the plug-in, so the file is
        // not blacklisted.
        case kUsageExitCode:
            logResult (file, "usage-error", kUsageExitCode, elapsedSince (startMs), output);
            eraseStamp (file);
            return;
        default:
            recordCrash (formatName, file, exit.code, output, startMs);
            return;
    }
}

void PluginScanner::recordCrash (const juce::String& formatName, const juce::String& file, int exitField,
                                 const juce::String& detail, juce::uint32 startMs)
{
    {
        // Both blacklists change under one lock: blacklistEntries is what saveLists writes to the
        // text file, and the known list keeps its own.
        const juce::ScopedLock lock (listsLock);
        blacklistEntries.addIfNotAlreadyThere (file);
        knownList.addToBlacklist (file);
    }
    logResult (file, "crashed", exitField, elapsedSince (startMs), detail);
    updateStamp (formatName, file);
}

void PluginScanner::eraseStamp (const juce::String& file)
{
    const juce::ScopedLock lock (listsLock);
    stamps.erase (file);
}

// Started at 4294967290 and read at 10, the counter gives 16 ms.
int PluginScanner::elapsedSince (juce::uint32 startMs)
{
    // The counter wraps; the difference taken modulo 2^32 stays right.
    return (int) (juce::Time::getMillisecondCounter() - startMs);
}
} // namespace morlex
