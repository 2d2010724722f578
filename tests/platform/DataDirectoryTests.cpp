/*
 * Checks where data and logs are kept, how data from an older folder is carried over, and the file
 * lock that keeps two processes from copying at once. The migration tests each begin with a
 * ScratchUser, which points HOME and the XDG variables into a temporary folder, so the real user's
 * data plays no part. There, migrate finds both folders through the environment, while carryOver
 * is given them along with a limit on the wait for the lock. Results are judged by file contents,
 * by the names left in the new folder and by the captured log lines.
 */
#include "platform/DataDirectory.h"
#include "platform/FileLock.h"

#include "support/LogCapture.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace morlex
{
namespace
{
/** A user of our own: home, XDG folders and runtime folder all inside one temporary folder. */
struct ScratchUser
{
    // The variables given nullopt are unset, so values from the real session cannot redirect a
    // lookup and the defaults below HOME apply. The runtime folder has to be created here, because
    // the migration lock lives in it and a FileLock does not make a missing folder.
    ScratchUser()
        : home ("HOME", root.get().getFullPathName()),
          dataHome ("XDG_DATA_HOME", std::nullopt),
          stateHome ("XDG_STATE_HOME", std::nullopt),
          configHome ("XDG_CONFIG_HOME", std::nullopt),
          runtime ("XDG_RUNTIME_DIR", (root / "run").getFullPathName()),
          dataDir ("MORLEX_DATA_DIR", std::nullopt)
    {
        (root / "run").createDirectory();
    }

    // Both paths are spelled out rather than asked of DataDirectory, so the tests have something
    // independent to compare its answers with.
    juce::File oldFolder() const { return root.get().getChildFile (".config/Application Support/Morlex"); }
    juce::File newFolder() const { return root.get().getChildFile (".local/share/Halvardin"); }

    // Must stay the first member: members are built in the order they are declared, and the
    // variables below read its path. They are destroyed in reverse order, so the folder outlasts
    // them.
    test::TemporaryFolder root;
    test::ScopedEnvironment home, dataHome, stateHome, configHome, runtime, dataDir;
};

// Makes missing parent folders first. A failed ASSERT returns from this helper only, so the
// calling test is marked as failed but runs on.
void write (const juce::File& file, const juce::String& text)
{
    file.getParentDirectory().createDirectory();
    ASSERT_TRUE (file.replaceWithText (text));
}

} // namespace

TEST (DataDirectoryFolders, FollowMorlexDataDirOnlyWhenItIsAbsolute)
{
    const ScratchUser user;
    const auto home = user.root.get();

    struct Case
    {
        const char* name;
        std::optional<juce::String> dataDir, xdgData, xdgState;
        juce::File data, logs;
    };

    // An absolute MORLEX_DATA_DIR takes the logs along, in a Logs folder inside it. Otherwise data
    // and logs part ways, one under the XDG data folder and the other under the XDG state folder.
    const Case cases[] = {
        { "absolute data dir", home.getFullPathName() + "/mine", std::nullopt, std::nullopt,
          home.getChildFile ("mine"), home.getChildFile ("mine/Logs") },
        { "relative data dir is ignored", juce::String ("relative/mine"), std::nullopt, std::nullopt,
          home.getChildFile (".local/share/Halvardin"), home.getChildFile (".local/state/Halvardin/Logs") },
        { "empty data dir is unset", juce::String(), std::nullopt, std::nullopt,
          home.getChildFile (".local/share/Halvardin"), home.getChildFile (".local/state/Halvardin/Logs") },
        { "XDG folders", std::nullopt, home.getFullPathName() + "/d", home.getFullPathName() + "/s",
          home.getChildFile ("d/Halvardin"), home.getChildFile ("s/Halvardin/Logs") },
        { "relative XDG folders are ignored", std::nullopt, juce::String ("d"), juce::String ("s"),
          home.getChildFile (".local/share/Halvardin"), home.getChildFile (".local/state/Halvardin/Logs") },
        { "data dir wins over XDG", home.getFullPathName() + "/mine", home.getFullPathName() + "/d",
          home.getFullPathName() + "/s", home.getChildFile ("mine"), home.getChildFile ("mine/Logs") },
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", row.dataDir);
        const test::ScopedEnvironment xdgData ("XDG_DATA_HOME", row.xdgData);
        const test::ScopedEnvironment xdgState ("XDG_STATE_HOME", row.xdgState);

        EXPECT_EQ (DataDirectory::resolve(), row.data);
        // The environment changes from row to row, so get must follow it and cannot hold on to its
        // first answer.
        EXPECT_EQ (DataDirectory::get(), row.data);
        EXPECT_EQ (DataDirectory::logsFolder(), row.logs);
        EXPECT_FALSE (row.data.exists()); // a lookup creates nothing
        EXPECT_FALSE (row.logs.exists());
    }
}

TEST (DataDirectoryMigration, CopiesWhatIsMissingOnceAndNeverOverwrites)
{
    const ScratchUser user;
    const auto oldFolder = user.oldFolder();
    const auto newFolder = user.newFolder();
    // If either folder differed, the files written below would lie where migrate does not look.
    ASSERT_EQ (DataDirectory::oldDataFolder(), oldFolder);
    ASSERT_EQ (DataDirectory::resolve(), newFolder);

    write (oldFolder / "chat.json", "old chat");
    write (oldFolder / "RackPresets/Vocals.json", "vocals");
    write (oldFolder / "RackPresets/Drums/Kick.json", "kick");
    write (oldFolder / "known_plugins.xml", "<old/>");
    write (oldFolder / "unrelated.txt", "stays behind");
    // Already present in the new folder, so this text must survive the migration.
    write (newFolder / "chat.json", "new chat");

    {
        const test::LogCapture log;
        DataDirectory::migrate();
        // One line covers the whole migration, however many items were copied.
        EXPECT_EQ (log.lines(), juce::StringArray ("[DataDirectory] carried rack presets, plugin cards or the chat "
                                                 "configuration over from " + oldFolder.getFullPathName()));
    }

    EXPECT_EQ ((newFolder / "chat.json").loadFileAsString(), "new chat");
    EXPECT_EQ ((newFolder / "RackPresets/Vocals.json").loadFileAsString(), "vocals");
    EXPECT_EQ ((newFolder / "RackPresets/Drums/Kick.json").loadFileAsString(), "kick");
    EXPECT_EQ ((newFolder / "known_plugins.xml").loadFileAsString(), "<old/>");
    // Only items known by name are carried over, so unrelated.txt is missing here.
    EXPECT_EQ (test::namesIn (newFolder), juce::StringArray ({ "RackPresets", "chat.json", "known_plugins.xml" }));
    EXPECT_EQ ((oldFolder / "chat.json").loadFileAsString(), "old chat"); // the old folder is only read

    // The next launch finds nothing to fill and changes nothing, even what the user changed since.
    write (newFolder / "RackPresets/Vocals.json", "edited");
    const test::LogCapture log;
    // False here means there was nothing to copy. A held lock and a folder that cannot be made
    // give the same answer in a later test, and only the log tells those failures apart.
    EXPECT_FALSE (DataDirectory::carryOver (oldFolder, newFolder, 1000));
    EXPECT_EQ ((newFolder / "RackPresets/Vocals.json").loadFileAsString(), "edited");
    EXPECT_TRUE (log.lines().isEmpty());
}

TEST (DataDirectoryMigration, AnEmptyRackPresetFolderIsFilledButOneHoldingPresetsIsLeftAlone)
{
    const ScratchUser user;
    const auto oldFolder = user.oldFolder();
    const auto newFolder = user.newFolder();
    write (oldFolder / "RackPresets/Vocals.json", "vocals");
    write (oldFolder / "cards/card.json", "card");

    // A lookup of the rack presets made their folder before the old ones were carried over.
    ASSERT_TRUE ((newFolder / "RackPresets").createDirectory());
    write (newFolder / "cards/mine.json", "mine");

    // True because the rack presets were copied, even though the cards were not.
    EXPECT_TRUE (DataDirectory::carryOver (oldFolder, newFolder, 1000));
    EXPECT_EQ ((newFolder / "RackPresets/Vocals.json").loadFileAsString(), "vocals");
    // A folder is taken whole or not at all: one card already there keeps the old card.json out,
    // with no merging file by file.
    EXPECT_EQ (test::namesIn (newFolder / "cards"), juce::StringArray ({ "mine.json" }));
    EXPECT_EQ (test::namesIn (newFolder), juce::StringArray ({ "RackPresets", "cards" })) << "no copy is left behind";
}

TEST (DataDirectoryMigration, ALeftoverMigratingCopyIsReplacedWithoutFollowingItsLinks)
{
    const ScratchUser user;
    const auto oldFolder = user.oldFolder();
    const auto newFolder = user.newFolder();
    const auto outside = user.root / "outside";
    write (outside / "precious.txt", "keep me");
    write (oldFolder / "known_plugins.xml", "<complete/>");
    write (oldFolder / "RackPresets/A.json", "a");

    // An interrupted launch left a half copy of each; one is a folder holding a link out.
    write (newFolder / "known_plugins.xml.migrating", "<half");
    ASSERT_TRUE ((newFolder / "RackPresets.migrating").createDirectory());
    ASSERT_TRUE (outside.createSymbolicLink (newFolder / "RackPresets.migrating/link", true));

    // Leftovers do not count as data already present, so both items are copied afresh from the old
    // folder.
    EXPECT_TRUE (DataDirectory::carryOver (oldFolder, newFolder, 1000));

    EXPECT_EQ ((newFolder / "known_plugins.xml").loadFileAsString(), "<complete/>");
    EXPECT_EQ (test::namesIn (newFolder / "RackPresets"), juce::StringArray ("A.json"));
    EXPECT_EQ (test::namesIn (newFolder), juce::StringArray ({ "RackPresets", "known_plugins.xml" }));
    // Removing the leftover folder took away the link inside it, not the files the link leads to.
    EXPECT_EQ ((outside / "precious.txt").loadFileAsString(), "keep me");
}

TEST (DataDirectoryMigration, CopiesKeepSecretsPrivateAndLinksAsLinks)
{
    const ScratchUser user;
    const auto oldFolder = user.oldFolder();
    const auto newFolder = user.newFolder();
    write (oldFolder / "chat.json", "{\"api_key\": \"k\"}");
    // Set outright, since the mode of a new file depends on the umask; the copy must not inherit
    // this read access for everyone.
    ASSERT_EQ (::chmod ((oldFolder / "chat.json").getFullPathName().toRawUTF8(), 0644), 0);
    write (oldFolder / "RackPresets/A.json", "a");
    // A link back up would send a copy that follows links round for ever.
    ASSERT_TRUE (oldFolder.getChildFile ("RackPresets").createSymbolicLink (oldFolder / "RackPresets/loop", true));

    EXPECT_TRUE (DataDirectory::carryOver (oldFolder, newFolder, 1000));

    // Readable by its owner alone, as the chat configuration can hold an API key.
    EXPECT_EQ (test::permissionsOf (newFolder / "chat.json"), 0600u);
    EXPECT_TRUE ((newFolder / "RackPresets/loop").isSymbolicLink());
    // The target is kept as it was, so the copied link still leads to the old folder and not to
    // the new one.
    EXPECT_EQ ((newFolder / "RackPresets/loop").getLinkedTarget(), oldFolder / "RackPresets");
}

TEST (DataDirectoryMigration, ProblemsAreLoggedAndLeftForTheNextLaunch)
{
    const ScratchUser user;
    const auto oldFolder = user.oldFolder();
    write (oldFolder / "chat.json", "chat");

    {
        SCOPED_TRACE ("another process holds the lock");
        // This process can play the other one, because two FileLock objects on the same path
        // exclude each other even within a process.
        FileLock other (DataDirectory::migrationLockFile());
        ASSERT_TRUE (other.acquire (0));
        const test::LogCapture log;
        EXPECT_FALSE (DataDirectory::carryOver (oldFolder, user.newFolder(), 50));
        EXPECT_EQ (log.lines(), juce::StringArray ("[DataDirectory] another process is copying the old data across; "
                                                 "the next launch checks again"));
        // The lock is taken before anything is created, so a launch that gives up leaves no empty
        // folder behind.
        EXPECT_FALSE (user.newFolder().exists());
    }

    {
        SCOPED_TRACE ("the new folder cannot be made");
        // A plain file where a parent folder should be makes creation fail for any user, whereas a
        // permission bit would not stop root.
        write (user.root / "a-file", "x");
        const auto impossible = user.root / "a-file/Halvardin";
        const test::LogCapture log;
        EXPECT_FALSE (DataDirectory::carryOver (oldFolder, impossible, 1000));
        EXPECT_EQ (log.lines(), juce::StringArray ("[DataDirectory] could not create " + impossible.getFullPathName()));
    }

    {
        SCOPED_TRACE ("no old folder");
        const test::LogCapture log;
        // Having no old data is an ordinary case, not a problem, so nothing is logged.
        EXPECT_FALSE (DataDirectory::carryOver (user.root / "nothing", user.newFolder(), 1000));
        EXPECT_TRUE (log.lines().isEmpty());
    }
}

TEST (DataDirectoryMigration, IsSkippedWhenMorlexDataDirNamesTheFolder)
{
    const ScratchUser user;
    write (user.oldFolder() / "chat.json", "chat");
    const auto chosen = user.root / "chosen";
    // Replaces the unset value from ScratchUser for the rest of this test.
    const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", chosen.getFullPathName());

    DataDirectory::migrate();

    // Old data exists, yet migrate copies nothing and does not even create the chosen folder.
    EXPECT_FALSE (chosen.exists());
    EXPECT_FALSE (user.newFolder().exists());
}

TEST (DataDirectoryMigration, TheLockBelongsToTheUser)
{
    const ScratchUser user;
    EXPECT_EQ (DataDirectory::migrationLockFile().getParentDirectory(), user.root / "run");

    // Without a runtime folder of the user's own, the uid in the file name keeps different users
    // from sharing a lock.
    const test::ScopedEnvironment noRuntime ("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_TRUE (DataDirectory::migrationLockFile().getFileName().contains (juce::String ((int) ::getuid())));
}

TEST (FileLockTests, ExcludesOtherHoldersUntilReleased)
{
    test::TemporaryFolder folder;
    const auto path = folder / "x.lock";
    FileLock first (path), second (path);

    ASSERT_TRUE (first.acquire (0));
    // Waits for a short while and then gives up; a wait of 0 fails at once if the lock is held.
    EXPECT_FALSE (second.acquire (20));
    EXPECT_FALSE (second.acquire (0, FileLock::Mode::shared));
    first.release();
    EXPECT_TRUE (second.acquire (0));
    second.release();

    // Shared holders keep out only an exclusive one.
    ASSERT_TRUE (first.acquire (0, FileLock::Mode::shared));
    EXPECT_TRUE (second.acquire (0, FileLock::Mode::shared));
    FileLock third (path);
    // Two shared holders remain, so an exclusive request is refused.
    EXPECT_FALSE (third.acquire (0));
}

TEST (FileLockTests, RefusesAMissingFolderAndAPlantedLink)
{
    test::TemporaryFolder folder;
    FileLock nowhere (folder / "missing/x.lock");
    EXPECT_FALSE (nowhere.acquire (0));

    const auto target = folder / "elsewhere.txt";
    ASSERT_TRUE (target.replaceWithText ("do not touch"));
    ASSERT_TRUE (target.createSymbolicLink (folder / "planted.lock", true));
    FileLock planted (folder / "planted.lock");
    // Opening through the link would put the lock on a file elsewhere, so acquire refuses and the
    // target keeps its text.
    EXPECT_FALSE (planted.acquire (0));
    EXPECT_EQ (target.loadFileAsString(), "do not touch");
}
} // namespace morlex
