// Who may read and write each kind of file the plug-in keeps: new files as the user's umask
// allows, the records that decide what loads for this user alone.
#include "catalogue/PluginScanner.h"
#include "catalogue/TerminateMarker.h"
#include "platform/DataDirectory.h"
#include "platform/FileWriting.h"
#include "rack/state/RackPresets.h"
#include "support/CrashGuardTestSupport.h"
#include "support/JucePrinters.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

namespace morlex
{
namespace
{
// The literal 0 plus at least three padded digits gives a fixed form: 0600 reads "0600", 022 reads
// "0022" and a zero mask "0000".
juce::String octal (mode_t mode)
{
    char text[16];
    std::snprintf (text, sizeof (text), "0%03o", (unsigned) mode);
    return text;
}

/** Sets the process's umask while it lives. */
class ScopedUmask final
{
public:
    // umask returns the mask it replaces, which is how the old one is learnt. The mask belongs to
    // the whole process, so it has to be put back or later tests would create files under it.
    explicit ScopedUmask (mode_t mask) : previous (::umask (mask)) {}
    ~ScopedUmask() { ::umask (previous); }

private:
    mode_t previous;
};

/** The mode of each file and folder below the root that the test names, as "path 0NNN". */
juce::String modesOf (const juce::File& root, const juce::StringArray& relativePaths)
{
    // One line per path, so that a single comparison covers the whole set and a failure prints
    // each path beside its mode.
    juce::StringArray lines;
    for (const auto& path : relativePaths)
        lines.add (path + " " + octal (test::permissionsOf (root.getChildFile (path))));
    return lines.joinIntoString ("\n");
}

// Builds its lines in the same form and order as modesOf, since the two texts are compared as a
// whole.
juce::String expected (const juce::StringArray& relativePaths, mode_t mode)
{
    juce::StringArray lines;
    for (const auto& path : relativePaths)
        lines.add (path + " " + octal (mode));
    return lines.joinIntoString ("\n");
}
} // namespace

TEST (DataFolderPermissions, NewFilesWrittenAtomicallyHonourTheUmaskAndOwnerOnlyOnesIgnoreIt)
{
    test::TemporaryFolder folder;

    // Each pair is a umask and the mode a plain new file gets under it, 0666 without the masked
    // bits: 0666 with 027 taken away is 0640.
    const std::pair<mode_t, mode_t> cases[] = { { 022, 0644 }, { 027, 0640 }, { 077, 0600 }, { 0, 0666 } };
    for (const auto& [mask, mode] : cases)
    {
        SCOPED_TRACE ("umask " + octal (mask));
        const ScopedUmask umask (mask);
        // The mask is part of the name, so each round creates its files anew instead of replacing
        // those of the round before.
        const auto name = "file-" + octal (mask);

        ASSERT_TRUE (writeTextAtomically (folder / (name + ".json"), "plain"));
        EXPECT_EQ (test::permissionsOf (folder / (name + ".json")), mode);

        // The same 0600 is expected in each round. Under umask 0 it must come from the write
        // itself, as the mask would let 0666 through.
        ASSERT_TRUE (writeTextAtomically (folder / (name + ".secret"), "token", FileAccess::ownerOnly));
        EXPECT_EQ (test::permissionsOf (folder / (name + ".secret")), 0600u);

        // The parent does not exist yet either, so the call has to create both levels. A folder
        // needs the execute bit to be entered, hence 0700 and not 0600.
        ASSERT_TRUE (createFolder (folder / (name + "-private") / "inner", FileAccess::ownerOnly));
        EXPECT_EQ (test::permissionsOf (folder / (name + "-private") / "inner"), 0700u);
    }

    // An owner-only write takes away what a file of the same name gave others.
    const ScopedUmask umask (0);
    const auto widened = folder / "widened.json";
    ASSERT_TRUE (writeTextAtomically (widened, "one"));
    // Makes sure the file really starts out open to others; otherwise the last check would hold
    // without the second write having narrowed anything.
    ASSERT_EQ (test::permissionsOf (widened), 0666u);
    ASSERT_TRUE (writeTextAtomically (widened, "two", FileAccess::ownerOnly));
    EXPECT_EQ (test::permissionsOf (widened), 0600u);
}

TEST (DataFolderPermissions, CrashRecordsAndTheirFoldersAreTheUsersAlone)
{
    // The widest umask: nothing but an explicit mode keeps other users out.
    const ScopedUmask umask (0);
    // Built after the mask is set, so that whatever the scene creates is also created under umask
    // 0, and destroyed before the old mask returns.
    test::GuardScene scene;
    auto& guard = scene.guard;

    ASSERT_TRUE (guard.beginLoad (test::describe ("/plugins/A.vst3", "A")).isNotEmpty());
    guard.writeSessionFile();
    CrashGuard::Entries entries;
    entries["/plugins/B.vst3"].name = "B";
    guard.writeSuspects (entries);
    guard.writeCrashHistory (entries);
    // The marker gets its folder first; the write that follows takes no path of its own.
    installTerminateMarker (scene.data.get());
    writeTerminatedMarker();

    // The load record and the terminated marker share one base name in "loading" and differ in
    // their extension, so the marker's path yields both.
    const auto ownName = juce::File (terminateMarkerPath()).getFileNameWithoutExtension();
    const juce::StringArray files { "loading/" + ownName + ".json", "loading/" + ownName + ".terminated",
                                    "sessions/" + CrashGuard::sessionId() + ".json", "suspect.json", "crash_history.json" };
    EXPECT_EQ (modesOf (scene.data.get(), files), expected (files, 0600));

    const juce::StringArray folders { "loading", "sessions" };
    EXPECT_EQ (modesOf (scene.data.get(), folders), expected (folders, 0700));
}

TEST (DataFolderPermissions, CatalogueListsAreTheUsersAloneAndTheScanLogFollowsTheUmask)
{
    const ScopedUmask umask (0);
    test::TemporaryFolder data;
    juce::AudioPluginFormatManager formats;
    PluginScanner scanner (formats, data.get());

    // Creates the scan log, whose mode is checked last. The lists come from saveLists, and all six
    // are expected after this single result.
    scanner.logResult ("/plugins/A.vst3", "ok", 0, 5, "");
    ASSERT_TRUE (scanner.saveLists());

    const juce::StringArray lists { "known_plugins.xml", "blacklist.txt", "quarantined.txt",
                                    "timed_out.txt",     "missing.txt",   "scan_stamps.txt" };
    EXPECT_EQ (modesOf (data.get(), lists), expected (lists, 0600));
    // Umask 0 would give a plain atomic write 0666, so 0644 shows that the log is created with a
    // narrower mode than the lists' neighbours written that way.
    EXPECT_EQ (test::permissionsOf (data / "scan_log.txt"), 0644u); // as it has always been appended
}

TEST (DataFolderPermissions, CarriedOverListsAreTheUsersAloneAndRackPresetsFollowTheUmask)
{
    // With 027 a plain new file becomes 0640, which differs from both the 0600 wanted for the
    // lists and the 0666 of their sources, so the three cases can't be confused.
    const ScopedUmask umask (027);
    test::TemporaryFolder oldFolder, newFolder;
    for (const auto* name : { "known_plugins.xml", "blacklist.txt", "missing.txt" })
    {
        ASSERT_TRUE ((oldFolder / name).replaceWithText ("old"));
        // chmod is not subject to the umask, so the sources really are 0666. A carry-over that
        // kept the source's mode would fail the check below.
        ASSERT_EQ (::chmod ((oldFolder / name).getFullPathName().toRawUTF8(), 0666), 0);
    }
    ASSERT_TRUE (DataDirectory::carryOver (oldFolder.get(), newFolder.get(), 1000));

    const juce::StringArray carried { "known_plugins.xml", "blacklist.txt", "missing.txt" };
    EXPECT_EQ (modesOf (newFolder.get(), carried), expected (carried, 0600));

    const auto preset = newFolder / "Drums.morlex.json";
    // The result is an error text, and an empty one means the preset was written.
    ASSERT_EQ (writeRackPresetAtomically (preset, "{\"version\": 1, \"slots\": []}"), "");
    EXPECT_EQ (test::permissionsOf (preset), 0640u);
}
} // namespace morlex
