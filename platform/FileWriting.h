#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>

namespace morlex
{
/** How a file written atomically, or a folder made, may be used by others. */
enum class FileAccess
{
    standard,  // as the user's umask allows; a replaced file keeps its permissions
    ownerOnly  // this user only, whatever the umask: for secrets, tokens and the records that decide what loads
};

// any thread: stateless -------------------------------------------------------------------

/** The file opened for appending in binary mode; nullptr on failure; the caller closes it. */
std::FILE* openForAppend (const juce::File& file);

/** Moves from over to, replacing it, and waits until both the data and the move are on disk. */
bool replaceFile (const juce::File& from, const juce::File& to);

/** Writes the text (UTF-8, no byte-order mark) to a temporary sibling and moves it over the
    target: the target is either the old file or the complete new one, never a partial write.
    A new standard file gets 0666 less the umask; an owner-only one 0600, also when it replaces
    a file that others could read. */
bool writeTextAtomically (const juce::File& target,
                          const juce::String& text,
                          FileAccess access = FileAccess::standard);

/** Makes the folder (and its missing parents, as the umask allows); an owner-only folder is
    made for this user alone. True when the folder exists afterwards; an existing folder keeps
    its permissions. */
bool createFolder (const juce::File& folder, FileAccess access);

/** Makes the folder and its missing parents readable, writable and searchable by this user
    only; an existing folder is left as it is. True when the folder exists afterwards. */
bool createPrivateFolder (const juce::File& folder);

/** True when the folder (symbolic links followed) belongs to this user and neither its group
    nor others may write in it, so that nobody else can plant or swap files there. */
bool isUsersOwnFolder (const juce::File& folder);
} // namespace morlex
