/*
 * Lists folders within fixed limits and builds child paths that stay inside their parent.
 * filesBelow keeps its own stack of folders with their depths and a set of real paths, so it needs
 * no recursion and link cycles end by themselves. subfolders reads a single level, and
 * subfoldersByName sorts that list. A walk that runs out of entries returns what it has found so
 * far.
 */
#include "catalogue/FolderWalk.h"

#include "platform/FileReading.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

namespace morlex::FolderWalk
{
namespace
{
/** The folder's real path, symbolic links resolved, so a link back up the tree is seen as visited. */
std::string realPathOf (const juce::File& folder)
{
    char resolved[PATH_MAX];
    // A path that cannot be resolved stands for itself, so the walk goes on.
    if (::realpath (folder.getFullPathName().toRawUTF8(), resolved) == nullptr)
        return folder.getFullPathName().toStdString();
    return resolved;
}

void logEntryLimit (const juce::File& folder, int entries)
{
    juce::Logger::writeToLog ("[FolderWalk] stopped in " + folder.getFullPathName() + " after "
                              + juce::String (entries) + " entries");
}
} // namespace

std::vector<juce::File> filesBelow (const juce::File& folder, Limits limits)
{
    std::vector<juce::File> files;
    std::set<std::string> visited;
    std::vector<std::pair<juce::File, int>> pending { { folder, 0 } };
    int entries = 0;
    bool tooDeep = false;

    while (! pending.empty())
    {
        const auto [current, depth] = pending.back();
        pending.pop_back();
        // Tested when a folder is taken off the stack, not when it is put on: one queued through
        // two links is entered by the first and skipped by the second.
        if (! current.isDirectory() || ! visited.insert (realPathOf (current)).second)
            continue;

        for (const auto& entry : juce::RangedDirectoryIterator (current, false, "*", juce::File::findFilesAndDirectories))
        {
            // The count covers the whole walk, files and folders alike: with a limit of 20000 the
            // 20001st entry ends it.
            if (++entries > limits.entries)
            {
                logEntryLimit (folder, limits.entries);
                return files;
            }
            if (entry.isDirectory())
            {
                // With a depth limit of 8, a folder at depth 8 still gives its files but its
                // subfolders are left out.
                if (depth < limits.depth)
                    pending.emplace_back (entry.getFile(), depth + 1);
                else
                    tooDeep = true;
            }
            else if (isRegularFile (entry.getFile()))
            {
                // FIFOs, sockets and devices (or links to them) are no presets, and opening one can block.
                files.push_back (entry.getFile());
            }
        }
    }
    // Logged once after the walk, however many folders were left out.
    if (tooDeep)
        juce::Logger::writeToLog ("[FolderWalk] left out folders more than " + juce::String (limits.depth)
                                  + " levels below " + folder.getFullPathName());
    return files;
}

std::vector<juce::File> subfolders (const juce::File& folder, Limits limits)
{
    std::vector<juce::File> found;
    if (! folder.isDirectory())
        return found;
    int entries = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findDirectories))
    {
        if (++entries > limits.entries)
        {
            logEntryLimit (folder, limits.entries);
            break;
        }
        found.push_back (entry.getFile());
    }
    return found;
}

std::vector<juce::File> subfoldersByName (const juce::File& folder)
{
    auto found = subfolders (folder);
    // Natural order puts "Bank 2" before "Bank 10"; names that differ only in case keep the listed
    // order.
    std::stable_sort (found.begin(), found.end(), [] (const juce::File& a, const juce::File& b)
                      { return a.getFileName().compareNatural (b.getFileName(), false) < 0; });
    return found;
}

juce::File legalChild (const juce::File& parent, const juce::String& name)
{
    const auto legal = juce::File::createLegalFileName (name);
    // Making the name legal removes separators, so "a/b" becomes "ab", but dots survive and need
    // this test.
    if (legal.isEmpty() || legal == "." || legal == "..")
        return {};
    // Not getChildFile: it reads a name that starts with "~" as the home folder.
    auto base = parent.getFullPathName();
    // A root folder's path already ends with a separator.
    if (! base.endsWithChar (juce::File::getSeparatorChar()))
        base += juce::File::getSeparatorChar();
    return juce::File (base + legal);
}

void sortByPath (std::vector<juce::File>& files)
{
    std::stable_sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b)
                      { return a.getFullPathName().compareNatural (b.getFullPathName(), false) < 0; });
}
} // namespace morlex::FolderWalk
