#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    Where the plug-in keeps its files: one data folder and one logs folder per user.

    With MORLEX_DATA_DIR set to an absolute path, the data folder is that path and the logs
    folder its "Logs" subfolder. Otherwise they follow the XDG base directories:
    $XDG_DATA_HOME/Halvardin (~/.local/share/Halvardin) and
    $XDG_STATE_HOME/Halvardin/Logs (~/.local/state/Halvardin/Logs).
    The environment is read on every request; neither folder is created by a lookup.
    The first get() of the process carries the files of the old data folder over, once.
*/
class DataDirectory final
{
public:
    DataDirectory() = delete;

    // any thread

    /** The data folder; the first call in the process runs migrate() before it answers. */
    static juce::File get();

    /** The data folder, without the migration. */
    static juce::File resolve();

    static juce::File logsFolder();

    /** Where an earlier version kept its data; only ever read. */
    static juce::File oldDataFolder();

    /** Carries the old data folder over unless MORLEX_DATA_DIR names the data folder. */
    static void migrate();

    /** Copies each entry of the old layout that the new folder lacks, through an "<entry>.migrating"
        sibling that is renamed into place; never overwrites. True when one entry was carried over. */
    static bool carryOver (const juce::File& oldFolder, const juce::File& newFolder, int lockTimeoutMs);

    /** The per-user lock that keeps two processes from migrating at once. */
    static juce::File migrationLockFile();
};
} // namespace morlex
