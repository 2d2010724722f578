// The catalogue's lists in memory and in the data folder: loading, saving, change
// detection, stamps and the scan log.
#include "catalogue/PluginScanner.h"

#include "platform/DataDirectory.h"
#include "platform/FileReading.h"
#include "platform/FileWriting.h"
#include "platform/Utf8Text.h"
#include "platform/XmlLimits.h"

#include <fcntl.h>
#include <unistd.h>

namespace morlex
{
namespace
{
const char* const kKnownFile = "known_plugins.xml";
const char* const kBlacklistFile = "blacklist.txt";
const char* const kQuarantinedFile = "quarantined.txt";
const char* const kTimedOutFile = "timed_out.txt";
const char* const kMissingFile = "missing.txt";
const char* const kStampsFile = "scan_stamps.txt";
const char* const kScanLogFile = "scan_log.txt";

// trimScanLog cuts the log back to this many of its newest lines. In between, the log may grow
// past it, since logResult appends without counting.
constexpr int kScanLogLines = 2000;
// Far above any real catalogue; a larger file is not read.
constexpr std::size_t kListFileBytes = 64 * 1024 * 1024;
constexpr XmlReadLimits kKnownListLimits { kListFileBytes, 64 };
constexpr int kDetailLength = 200;

/** The lines of a list file that hold more than white space, as they stand. */
juce::StringArray readListLines (const juce::File& file)
{
    juce::StringArray entries;
    // A file that is missing, unreadable or over the size limit reads as empty text and so gives
    // no entries. Trimming serves the test alone: paths may begin or end with spaces, so the line
    // is added untouched.
    for (const auto& line : juce::StringArray::fromLines (readUtf8File (file, kListFileBytes).value_or (juce::String())))
        if (line.trim().isNotEmpty())
            entries.add (line);
    return entries;
}

/** Replaces the file through a temporary sibling, so that readers never see half a list.
    An empty text gives an empty file. */
bool replaceWithCrLfText (const juce::File& target, const juce::String& text, FileAccess access)
{
    // Callers must pass bare LF line ends, because a CR LF already in the text would come out as
    // CR CR LF.
    return writeTextAtomically (target, text.replace ("\n", "\r\n"), access);
}

// File times come from the system in nanoseconds: the framework's are whole seconds here, so two
// saves within a second, or a module replaced within a second at the same size, would go unseen.
juce::int64 mixFile (juce::int64 hash, const juce::File& file)
{
    // A missing file counts as time 0 and size 0, so creating or deleting a list file changes the
    // hash as an edit does.
    const bool present = file.existsAsFile();
    const auto time = present ? modificationTimeNs (file) : 0;
    const auto size = present ? file.getSize() : 0;
    // Wrapping arithmetic, done unsigned to stay defined.
    auto h = (juce::uint64) hash;
    // Multiplying between the additions makes the result depend on the order of the files and
    // keeps time and size apart. From hash 17, a missing file gives 17 * 1000003 * 1000003 =
    // 17000102000153.
    h = (h * 1000003u + (juce::uint64) time) * 1000003u + (juce::uint64) size;
    return (juce::int64) h;
}

// Milliseconds and bytes as text: a time of 1500000000 ns and 42 bytes give "1500:42", and a path
// that does not exist gives "0:0". Unlike mixFile, it accepts folders too.
juce::String timeAndSize (const juce::File& file)
{
    const bool present = file.exists();
    return juce::String (present ? modificationTimeNs (file) / 1000000 : 0) + ":"
           + juce::String (present ? file.getSize() : 0);
}

// Names the folders under a bundle's Contents that hold binaries, such as "MacOS" or "x86_64-win".
// Changes in other subfolders do not alter a stamp by themselves.
bool isModuleFolder (const juce::String& name)
{
    return name == "MacOS" || name.endsWith ("-win") || name.endsWith ("-linux");
}

// Tabs part the fields of a log line and line breaks part the entries, so both become spaces here.
// A CR LF inside the detail turns into two spaces, and the cut to 200 characters comes last.
juce::String cleanDetail (const juce::String& detail)
{
    return detail.trim()
        .replaceCharacter ('\r', ' ')
        .replaceCharacter ('\n', ' ')
        .replaceCharacter ('\t', ' ')
        .substring (0, kDetailLength);
}

/** Appends with O_APPEND, so that lines of several host processes never overwrite each other. */
void appendBytes (const juce::File& file, const juce::String& text)
{
    // O_CLOEXEC keeps the descriptor from leaking into a scanner program started at the same
    // moment by another thread. The mode matters only when the file is created.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const auto* bytes = text.toRawUTF8();
    auto left = text.getNumBytesAsUTF8();
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. An error
    // ends it quietly: logging must not fail a scan.
    while (left > 0)
    {
        const auto written = ::write (fd, bytes, left);
        if (written <= 0)
            break;
        bytes += written;
        left -= (size_t) written;
    }
    ::close (fd);
}
} // namespace

juce::File PluginScanner::defaultFolder()
{
    return DataDirectory::get();
}

// Takes the hash but reads no list. Until loadLists is called the lists stay empty, and
// reloadIfChanged sees no difference unless a file changes after construction.
PluginScanner::PluginScanner (juce::AudioPluginFormatManager& formatManager, const juce::File& folder)
    : formats (formatManager), dataFolder (folder)
{
    dataFolder.createDirectory();
    listHash = knownListHash();
}

bool PluginScanner::loadLists()
{
    // Taken before any file is read. If another process saves while the lists are loading, the
    // stored hash is already out of date and the next reloadIfChanged loads again.
    listHash = knownListHash();

    const auto knownFile = listFile (kKnownFile);
    // If the known list is missing or cannot be read, the one in memory stays as it is.
    if (knownFile.existsAsFile())
        if (const auto xml = readXmlFile (knownFile, kKnownListLimits, XmlScope::wholeDocument))
        {
            const juce::ScopedLock lock (listsLock);
            knownList.recreateFromXml (*xml);
        }

    const auto loadList = [this] (const char* name, juce::StringArray& list)
    {
        // A missing file keeps the list in memory, while an empty file empties it. Reading happens
        // before the lock is taken, so other threads wait just for the swap.
        const auto file = listFile (name);
        if (! file.existsAsFile())
            return false;
        auto entries = readListLines (file);
        const juce::ScopedLock lock (listsLock);
        list.swapWith (entries);
        return true;
    };

    // The known list carries a blacklist of its own, which recreateFromXml rebuilds. The entries
    // must therefore be added after that step, or they would be lost again.
    if (loadList (kBlacklistFile, blacklistEntries))
    {
        const juce::ScopedLock lock (listsLock);
        for (const auto& entry : blacklistEntries)
            knownList.addToBlacklist (entry);
    }
    loadList (kQuarantinedFile, quarantined);
    loadList (kTimedOutFile, timedOut);
    loadList (kMissingFile, missing);

    // The line is split at its first tab: "/p/a.vst3", tab, "5:9" stores stamp "5:9" under that
    // path. Lines without a tab are dropped, and for a repeated path the last line wins. Unlike
    // the lists above, a missing stamps file leaves no stamps.
    Stamps loaded;
    for (const auto& line : readListLines (listFile (kStampsFile)))
    {
        const int tab = line.indexOfChar ('\t');
        if (tab >= 0)
            loaded[line.substring (0, tab)] = line.substring (tab + 1);
    }
    const juce::ScopedLock lock (listsLock);
    stamps.swap (loaded);
    return true;
}

bool PluginScanner::saveLists()
{
    // Both ways out pass through here, so that the scanner's own writes, even after a partial
    // failure, are not taken for an outside change by reloadIfChanged.
    const auto finish = [this] (bool result)
    {
        listHash = knownListHash();
        return result;
    };

    std::unique_ptr<juce::XmlElement> xml;
    {
        const juce::ScopedLock lock (listsLock);
        xml = knownList.createXml();
    }
    // The known list and the side lists decide what may load, so they are this user's alone.
    if (xml == nullptr || ! writeTextAtomically (listFile (kKnownFile), xml->toString(), FileAccess::ownerOnly))
        return finish (false);

    const auto joined = [this] (const juce::StringArray& list) { return copyUnderLock (list).joinIntoString ("\n"); };
    const auto stampLines = [this]
    {
        juce::StringArray lines;
        const juce::ScopedLock lock (listsLock);
        for (const auto& [id, stamp] : stamps)
            lines.add (id + "\t" + stamp);
        return lines.joinIntoString ("\n");
    };

    // The first failed write stops the chain: files before it are already replaced, those after it
    // keep their old contents. Each text is built from a copy made under the lock, so no disk
    // write holds the lock.
    return finish (replaceWithCrLfText (listFile (kBlacklistFile), joined (blacklistEntries), FileAccess::ownerOnly)
                   && replaceWithCrLfText (listFile (kQuarantinedFile), joined (quarantined), FileAccess::ownerOnly)
                   && replaceWithCrLfText (listFile (kTimedOutFile), joined (timedOut), FileAccess::ownerOnly)
                   && replaceWithCrLfText (listFile (kStampsFile), stampLines(), FileAccess::ownerOnly)
                   && replaceWithCrLfText (listFile (kMissingFile), joined (missing), FileAccess::ownerOnly));
}

bool PluginScanner::reloadIfChanged()
{
    if (knownListHash() == listHash.load())
        return false;
    return loadLists();
}

juce::int64 PluginScanner::knownListHash() const
{
    // The scan log is left out on purpose: it grows with every logged result and would force
    // needless reloads.
    juce::int64 hash = 17;
    for (const auto* name : { kKnownFile, kBlacklistFile, kQuarantinedFile, kTimedOutFile, kMissingFile, kStampsFile })
        hash = mixFile (hash, listFile (name));
    return hash;
}

juce::StringArray PluginScanner::copyUnderLock (const juce::StringArray& list) const
{
    // The returned copy is made before the lock is let go, so callers may keep it while a scan
    // changes the list.
    const juce::ScopedLock lock (listsLock);
    return list;
}

juce::StringArray PluginScanner::getBlacklist() const { return copyUnderLock (blacklistEntries); }
juce::StringArray PluginScanner::getQuarantined() const { return copyUnderLock (quarantined); }
juce::StringArray PluginScanner::getTimedOut() const { return copyUnderLock (timedOut); }
juce::StringArray PluginScanner::getMissing() const { return copyUnderLock (missing); }

PluginScanner::Stamps PluginScanner::getStamps() const
{
    const juce::ScopedLock lock (listsLock);
    return stamps;
}

// An empty stamp means that change cannot be judged: Audio Units, identifiers that are no absolute
// path, and paths that do not exist. filesToScan then scans the file unless it is blacklisted or
// our own, and updateStamp drops the entry.
juce::String PluginScanner::stampOf (const juce::String& formatName, const juce::String& path)
{
    if (formatName == "AudioUnit" || ! juce::File::isAbsolutePath (path))
        return {};
    const juce::File target (path);
    if (! target.exists())
        return {};
    if (! target.isDirectory())
        return timeAndSize (target);

    // A folder's own time does not change when a file deeper down is replaced, so the property
    // list and the modules are stamped as well. A module Foo of 500 bytes, changed at 3000 ms,
    // adds " Foo=3000:500".
    auto stamp = timeAndSize (target) + " " + timeAndSize (target.getChildFile ("Contents/Info.plist"));
    for (const auto& entry : juce::RangedDirectoryIterator (target.getChildFile ("Contents"), false, "*",
                                                             juce::File::findDirectories))
    {
        const auto& folder = entry.getFile();
        if (! isModuleFolder (folder.getFileName()))
            continue;
        for (const auto& module : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
            stamp << " " << module.getFile().getFileName() << "=" << timeAndSize (module.getFile());
    }
    return stamp;
}

void PluginScanner::updateStamp (const juce::String& formatName, const juce::String& path)
{
    // Computed before the lock is taken, because it reads the disk.
    const auto stamp = stampOf (formatName, path);
    const juce::ScopedLock lock (listsLock);
    if (stamp.isEmpty())
        stamps.erase (path);
    else
        stamps[path] = stamp;
}

void PluginScanner::logResult (const juce::String& id, const juce::String& word, int exitField, int milliseconds,
                               const juce::String& detail)
{
    const auto line = juce::Time::getCurrentTime().toISO8601 (true) + "\t" + id + "\t" + word + "\texit="
                      + juce::String (exitField) + "\t" + juce::String (milliseconds) + "ms\t" + cleanDetail (detail);
    appendBytes (listFile (kScanLogFile), line + "\r\n");
}

void PluginScanner::trimScanLog()
{
    const auto log = listFile (kScanLogFile);
    if (! log.existsAsFile())
        return;

    // The framework's split ends lines at LF, CR LF or a lone CR; a final line end leaves an empty line.
    const auto text = readUtf8File (log, kListFileBytes);
    if (! text.has_value())
        return;
    auto lines = juce::StringArray::fromLines (*text);
    // The empty lines at the end are not entries and must not count towards the limit.
    while (! lines.isEmpty() && lines[lines.size() - 1].isEmpty())
        lines.remove (lines.size() - 1);
    if (lines.size() <= kScanLogLines)
        return;

    // The oldest lines stand first: of 2050 lines the first 50 go. The line end added below makes
    // the next appended entry start on a line of its own.
    lines.removeRange (0, lines.size() - kScanLogLines);
    replaceWithCrLfText (log, lines.joinIntoString ("\n") + "\n", FileAccess::standard);
}
} // namespace morlex
