#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace morlex
{
/** Protects the host from hosted plug-ins that brought it down before.

    While plug-ins load, the guard writes down in the data folder which plug-ins this host
    process is loading or loaded moments ago. At start-up it examines what host processes
    that died left behind and turns those plug-ins into suspects or crash-history entries;
    the rack and the tools then ask it whether a plug-in may be loaded.

    One guard per rack, owned by RackProcessor. All guards of one host process share that
    process's loading file, its session id and its termination marker; suspect.json and
    crash_history.json are shared by every host process of the user. Nothing here logs or
    throws: an unreadable file counts as empty and a failed write is dropped, except that
    beginLoad says when the loading file could not be written. */
class CrashGuard final
{
public:
    /** One load of one plug-in by this guard. */
    struct LoadRecord
    {
        juce::String token;       // 32 hex digits; names the load in the loading file
        juce::String pluginId;    // the description's file-or-identifier
        juce::String name;
        juce::String at;          // time text of beginLoad
        juce::int64 time = 0;     // ms since the epoch: beginLoad, then endLoad
        bool created = false;     // the creation call returned; never written
        bool setUp = false;       // endLoad ran
        bool survived = false;    // 30 s have passed since set-up
        double playAtSetUp = -1.0; // the rack's played seconds first seen after set-up
    };

    /** A suspect the user chose to load, forgiven once that load has lasted. */
    struct PendingForgive
    {
        juce::String pluginId;
        juce::int64 time = 0;
    };

    /** One member of suspect.json or crash_history.json. */
    struct SuspectEntry
    {
        int count = 1;
        juce::String lastAt;
        juce::String name;
        bool restoreOnly = false;
        juce::String session;     // the session a restore-only suspect is bound to
    };

    /** Byte order of the identifiers' UTF-8 text, the order the files are written in. */
    struct Utf8Less
    {
        bool operator() (const juce::String& a, const juce::String& b) const noexcept;
    };

    using Entries = std::map<juce::String, SuspectEntry, Utf8Less>;
    using Clock = std::function<juce::int64()>;

    /** The guard keeps its files under dataFolder; clock gives wall-clock milliseconds
        (the system's when empty) and is replaced only by tests. Creates no file. */
    explicit CrashGuard (const juce::File& dataFolder, Clock clock = {});

    /** Drops this guard's loads from the loading file. */
    ~CrashGuard();

    //==============================================================================
    // Load tracking, message thread. A load is bracketed as
    //   token = beginLoad (description); <create the instance>; markCreated();
    //   <configure>; endLoad (token) on every way out when the token is not empty.

    /** Writes the load down before the plug-in's code runs. Returns its token, or an empty
        token when the loading file could not be written (the load then goes ahead
        untracked and endLoad is not called). */
    juce::String beginLoad (const juce::PluginDescription& description);

    /** The creation call of the newest load returned, with or without an instance. */
    void markCreated();

    /** The load named by token is set up; a token of no unfinished load does nothing. */
    void endLoad (const juce::String& token);

    /** The heartbeat, from the processor's timer: survival, striking off lasting loads,
        renewing the session file and forgiving. playedSeconds is the rack's count of
        processed audio, negative when unknown. */
    void tick (juce::int64 nowMs, double playedSeconds);

    /** Drops all of this guard's loads (teardown). */
    void clearLoads();

    //==============================================================================
    // Verdicts, message thread. Nothing is cached: each call reads suspect.json afresh.

    std::optional<SuspectEntry> findSuspect (const juce::String& pluginId) const;

    /** True when the plug-in is a suspect. An unbound restore-only suspect is bound to this
        session first, so it stays held back for as long as this session lives. */
    bool claimRestoreSuspect (const juce::String& pluginId);

    /** The text a slot held back at a restore shows. */
    static juce::String notLoadedText (const SuspectEntry& entry);

    /** The text with which the load tool refuses a definite suspect. */
    static juce::String suspectWarning (const juce::PluginDescription& description, const SuspectEntry& entry);

    /** Queues the suspect for forgiving once a load of it has lasted 30 s. */
    void forgiveLater (const juce::String& pluginId);

    Entries readSuspects() const;
    Entries readCrashHistory() const;

    //==============================================================================
    // Start-up, on the thread that builds the processor.

    /** Judges the loading files of host processes that died, ages the history, retires
        stale restore-only suspects and removes leftover markers and session files.
        Returns the number of suspect updates. */
    int examinePreviousSessions();

    //==============================================================================
    // Records and files: message thread, except sessionId (any thread).

    /** This process's session id: 32 hex digits, made on first use, any thread. */
    static juce::String sessionId();

    /** Renews this session's file, or writes it. */
    void writeSessionFile();

    bool isSessionAlive (const juce::String& id) const;

    /** The load objects of a parsed loading file; an older single-load shape counts. */
    static juce::Array<juce::var> readLoads (const juce::var& loadingFile);

    /** The file's JSON when it is an object, else a void value (also for a missing file). */
    static juce::var readJsonObject (const juce::File& file);

    /** The entries of a suspect or crash-history file; empty when missing or invalid. */
    static Entries readEntries (const juce::File& file);
    /** The entries of a parsed entry file, as readEntries reads them. */
    static Entries entriesFrom (const juce::var& parsedFile);

    void writeSuspects (const Entries& suspects) const;
    void writeCrashHistory (const Entries& history) const;

    /** Where this process keeps its loads: loading/<process name>.json. */
    juce::File loadingFile() const;

private:
    juce::int64 now() const;
    juce::File loadingFolder() const;
    juce::File sessionsFolder() const;
    juce::File suspectsFile() const;
    juce::File historyFile() const;

    bool rewriteLoadingFile (const juce::StringArray& dropTokens);
    bool ownsToken (const juce::String& token) const;
    void writeSessionFileAt (juce::int64 nowMs);
    void forgive (const juce::String& pluginId);
    void forgetSurvivors (const juce::StringArray& pluginIds);

    // Process-wide: set once a restore-only suspect was bound to this session.
    static std::atomic<bool>& sessionClaimed();

    const juce::File dataFolder;
    juce::CriticalSection lock;                 // guards the three members below
    std::vector<LoadRecord> records;
    std::vector<PendingForgive> pendingForgives;
    juce::int64 lastSessionTouch = 0;
    const Clock clock;

    JUCE_DECLARE_NON_COPYABLE (CrashGuard)
};

/** A time text shown as local time "%Y-%m-%d %H:%M", or unchanged when it does not parse. */
juce::String formatCrashTime (const juce::String& timeText);
} // namespace morlex
