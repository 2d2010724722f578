#pragma once

#include "catalogue/ChildProcessRunner.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <map>

namespace morlex
{
/**
    The plug-in catalogue of one rack: JUCE's known-plugin list plus the blacklist and
    the quarantined, timed-out and missing lists with the scan stamps, all mirrored in
    files of the data folder that every rack of every host process shares. Scans run
    the scanner program once per plug-in file and record each outcome in the lists.

    Owned by the rack's processor. The lists are touched only under the lists lock,
    which is never held while a file is written or a scanner runs.
*/
class PluginScanner final
{
public:
    /** The scan counters handed to the page and the tools. */
    struct Progress
    {
        int done = 0;
        int total = 0;
        bool running = false;
    };

    /**
        The claim on one data folder's scan: at most one scan of a data folder runs in a
        host process at a time. A lock that was not acquired means a scan already runs.
        Released by release() or by its destructor, once.
    */
    class ScanLock final
    {
    public:
        ScanLock() = default;
        ScanLock (juce::String folderKey, bool wasAcquired) : key (std::move (folderKey)), acquired (wasAcquired) {}
        ~ScanLock() { release(); }

        ScanLock (ScanLock&& other) noexcept;
        ScanLock& operator= (ScanLock&& other) noexcept;
        ScanLock (const ScanLock&) = delete;
        ScanLock& operator= (const ScanLock&) = delete;

        bool isAcquired() const noexcept { return acquired; }
        const juce::String& folderKey() const noexcept { return key; }

        // scan job thread or any
        void release();

    private:
        juce::String key;
        bool acquired = false;
    };

    using Stamps = std::map<juce::String, juce::String>;

    /** The per-user data folder that every rack's catalogue shares. */
    static juce::File defaultFolder();

    /** Creates the data folder when it is missing; the lists stay empty until loadLists. */
    PluginScanner (juce::AudioPluginFormatManager& formats, const juce::File& dataFolder);

    //==============================================================================
    // Lists and files: message thread or the scan job's thread.

    /** Reads every list file there is; a missing or broken file leaves its list as it is
        (a missing stamps file empties the stamps). Always true. */
    bool loadLists();

    /** Writes the six list files, each through a temporary sibling; stops at the first
        file that cannot be written and returns false. */
    bool saveLists();

    /** Reloads the lists when their files changed since this catalogue last read or wrote them. */
    bool reloadIfChanged();

    /** A hash of the list files' modification times and sizes (not their contents). */
    juce::int64 knownListHash() const;

    juce::StringArray getBlacklist() const;
    juce::StringArray getQuarantined() const;
    juce::StringArray getTimedOut() const;
    juce::StringArray getMissing() const;
    Stamps getStamps() const;

    juce::KnownPluginList& getKnownList() noexcept { return knownList; }
    const juce::File& getDataFolder() const noexcept { return dataFolder; }

    /** A text that changes when the plug-in's files change; empty when there is none to take. */
    static juce::String stampOf (const juce::String& formatName, const juce::String& path);

    /** Stores the plug-in's current stamp, or forgets it when it has none. */
    void updateStamp (const juce::String& formatName, const juce::String& path);

    /** Appends one line to scan_log.txt; a line that cannot be written is lost. */
    void logResult (const juce::String& id, const juce::String& word, int exitField, int milliseconds,
                    const juce::String& detail);

    /** Keeps the last 2000 lines of the scan log. */
    void trimScanLog();

    //==============================================================================
    // Scanning.

    // any thread
    juce::AudioPluginFormat* findFormat (const juce::String& formatName) const;
    Progress getProgress() const noexcept;

    // message thread
    juce::StringArray findPluginFiles (const juce::String& formatName);
    juce::StringArray filesToScan (const juce::String& formatName, const juce::StringArray& files);
    ScanLock tryLockFolder();
    bool isScanRunning() const;

    // scan job thread
    int forgetVanished (const juce::String& formatName, const juce::StringArray& presentFiles);

    /** Scans each file in the scanner program, one after another, at most timeLimitMs
        each, and returns the known descriptions after minus before. Honours the calling
        thread's stop request before each file and between waits. */
    int scanFiles (const juce::String& formatName, const juce::StringArray& files, const juce::File& scanner,
                   int timeLimitMs, bool force, std::atomic<int>* filesDone = nullptr);

    /** Whether the scanner program starts and answers as it should, within timeLimitMs. Any thread. */
    static juce::Result checkScannerRuns (const juce::File& scanner, int timeLimitMs);

    static juce::StringArray scannerArguments (const juce::File& scanner, const juce::String& formatName,
                                               const juce::String& fileOrIdentifier, const juce::File& resultFile);

private:
    enum class FileScan
    {
        handled,
        stopped
    };

    juce::File listFile (const char* name) const { return dataFolder.getChildFile (name); }
    juce::StringArray copyUnderLock (const juce::StringArray& list) const;
    bool mayBeScanned (juce::AudioPluginFormat& format, const juce::String& file) const;
    FileScan scanOne (juce::AudioPluginFormat& format, const juce::String& file, const juce::File& scanner,
                      int timeLimitMs, bool force);
    void recordExit (const juce::String& formatName, const juce::String& file, const ChildProcessRunner::Exit& exit,
                     const juce::String& output, juce::uint32 startMs);
    void recordCrash (const juce::String& formatName, const juce::String& file, int exitField,
                      const juce::String& detail, juce::uint32 startMs);
    void eraseStamp (const juce::String& file);
    static int elapsedSince (juce::uint32 startMs);

    juce::AudioPluginFormatManager& formats;
    const juce::File dataFolder;
    juce::KnownPluginList knownList;

    mutable juce::CriticalSection listsLock; // guards the lists below and the known list's own blacklist
    juce::StringArray blacklistEntries;
    juce::StringArray quarantined;
    juce::StringArray timedOut;
    juce::StringArray missing;
    Stamps stamps;

    std::atomic<juce::int64> listHash { 0 };
    std::atomic<int> done { 0 };
    std::atomic<int> total { 0 };
    std::atomic<bool> running { false };
};
} // namespace morlex
