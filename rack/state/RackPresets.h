#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

/**
    Rack presets: the whole chain saved under a name in a file of its own,
    <folder>/<legal name>.morlex.json, written over several lines:
    {"version": 1 up to 8 slots, 2 from 9; "name"; "output_gain_db"; "pan"; "slots" in preset mode}.
    The folder is MORLEX_RACK_PRESET_DIR when set (it must be an absolute path, else there is
    no folder at all), otherwise "RackPresets" in the data folder. Failures are error texts.
    Message thread only.
*/
namespace morlex
{
class RackChain;

/** The largest rack preset file read: room for a full rack of large plug-in states, and a
    bound on what a file in the folder can make us allocate. */
inline constexpr std::size_t maxRackPresetBytes = (std::size_t) 512 * 1024 * 1024;

/** The override's complaint when MORLEX_RACK_PRESET_DIR is set but not absolute, else "". */
juce::String rackPresetFolderError();

/** The folder, created when missing; an invalid file when there is none. */
juce::File rackPresetFolder();

/**
    The preset's file: an existing one whose name matches ignoring case, else
    <folder>/<legal name>.morlex.json. Invalid when there is no folder or the name keeps
    no character once made legal.
*/
juce::File rackPresetFile (const juce::String& name);

/** Why no rack preset can be saved under the name: a control character (C0, C1, a line or
    paragraph separator or a text direction control) or no character at all, only dots, a file
    name that would start with a dot (a hidden file), or one longer than file systems hold; ""
    when it can be. */
juce::String rackPresetNameRefusal (const juce::String& name);

/**
    Why the name cannot be saved into the file it maps to: that file is listed under another
    name (letter case aside), as "a:b" and "a/b" both map to "ab.morlex.json". "" when the file
    is missing or holds this preset. Two names thus never share a file, whatever the caller
    allows to be overwritten.
*/
juce::String rackPresetClash (const juce::String& name);

/** The file's top level for the live chain; what a hosted plug-in throws passes to the caller. */
juce::var rackPresetJson (RackChain& chain, const juce::String& name);

/**
    Writes the chain as a preset and returns the file's full path, or "" with the error set.
    Overwrites a preset of that name (the caller decides whether that is allowed), never a
    file that holds another preset (rackPresetClash). A failure leaves an existing file
    untouched.
*/
juce::String saveRackPreset (RackChain& chain, const juce::String& name, juce::String& error);

/** The parsed top level, or void with the error set; versions above 2 are refused. */
juce::var readRackPreset (const juce::String& name, juce::String& error);

/** The saved presets' names as they were saved (the file's "name"), or the file name where
    loading that name would not find the file; regular files only, sorted ignoring case. */
juce::StringArray listRackPresets();

/**
    Writes the text to a temporary sibling, checks it reads back, then moves it over the
    target: the target is either the old file or the complete new one. "" or the error.
*/
juce::String writeRackPresetAtomically (const juce::File& target, const juce::String& text);
} // namespace morlex
