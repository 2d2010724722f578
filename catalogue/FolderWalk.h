#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace morlex::FolderWalk
{
/**
    Bounded folder walks for the preset search. Preset folders are the user's and the
    vendors' own, so a walk must end whatever they hold: symbolic links are followed
    but no real folder is entered twice (no cycles), the depth is limited, and so is the
    number of entries looked at.
*/
inline constexpr int maxDepth = 8;
inline constexpr int maxEntries = 20000;

/** Where a walk stops. A walk that reaches a limit logs one line naming its folder and the limit. */
struct Limits
{
    int depth = maxDepth;
    int entries = maxEntries;
};

/** Every regular file below folder (links followed), at most limits.depth folders deep, in no particular order. Any thread. */
std::vector<juce::File> filesBelow (const juce::File& folder, Limits limits = {});

/** The immediate subfolders of folder in the order the file system lists them (at most limits.entries). */
std::vector<juce::File> subfolders (const juce::File& folder, Limits limits = {});

/** The immediate subfolders sorted by name, natural order ignoring case. */
std::vector<juce::File> subfoldersByName (const juce::File& folder);

/**
    The child of parent named by name made a legal file name, or an invalid File when
    nothing legal is left of the name or it would name parent or its parent ("." or "..").
    A name that begins with "~" is a child like any other.
*/
juce::File legalChild (const juce::File& parent, const juce::String& name);

/** Sorts files by full path, natural order ignoring case. */
void sortByPath (std::vector<juce::File>& files);
} // namespace morlex::FolderWalk
