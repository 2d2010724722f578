#pragma once

#include "agent/ActivityLines.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace morlex
{
class CaptureQueue;
class DescribePlugin;
class PluginLookup;
class ScanPlugins;
class ToolFrame;

/** What a tool's handler runs with: the frame and the tools that keep state of their own.
    The tool dispatcher owns them all. Message thread. */
struct ToolKit
{
    ToolFrame& frame;
    const PluginLookup& lookup;
    CaptureQueue& captures;
    DescribePlugin& describer;
    ScanPlugins& scans;
};

/** What a call does to the rack. */
enum class RackChange
{
    none,     // it reads, or changes only what is not the rack (the plug-in lists, the meters, a file)
    adjusts,  // it changes the rack in place: values, gain, pan, a bypass, a held slot filled
    replaces, // it replaces plug-ins or their state, or reorders or removes slots
    steps     // it takes the rack back or forward one step of its history
};

/** Whether the revision rule guards the tool's changes: a given expect_revision must be the rack's. */
enum class Revision
{
    unchecked,
    checked
};

/** Whether the tool may change anything that outlives its answer (the rack, the plug-in lists,
    the meters, a saved file): what the schema calls mutates, wider than a change of the rack. */
enum class Effects
{
    answerOnly,
    lasting
};

/** Whether a successful answer carries the output guard's state while the guard holds the output down. */
enum class Guard
{
    unreported,
    reported
};

/** Whether a call waits for the rack's one capture renderer. */
enum class Capture
{
    never,
    always,
    ofCapture,     // a measure of the capture: its answer carries the revision its capture was cut at
    unstoredProbe  // a probe whose result is not stored yet
};

/** What the rack's window may call. */
enum class Window
{
    refused,
    allowed,
    captureOnly, // only the window's one form of capture measure
    itsOwn       // the window's own tool, which the tool schema does not list
};

/** When the chat must have the user's word before the AI's call runs. */
enum class Approval
{
    none,
    always,
    whenForced // with force: true, which loads a plug-in the crash guard holds back
};

/** One tool: everything the dispatcher, the window's bridge, the chat's policy and the
    processor ask of it. */
struct ToolRow
{
    const char* name;
    juce::var (*run) (ToolKit& kit, const juce::var& args);
    RackChange (*change) (const juce::var& args); // for these arguments
    Revision revision;
    Effects effects;
    Guard guard;
    Capture capture;
    Window window;
    Approval approval;
    ActivityLinesOf lines = nullptr;                            // null: none
    bool (*appliedNothing) (const juce::var& result) = nullptr; // a success that changed nothing; null: never
};

/** Every tool, in the order the dispatcher looks names up. Any thread. */
const std::vector<ToolRow>& toolRows();

/** The row of the tool of exactly this name, or null. Any thread. */
const ToolRow* findTool (const juce::String& name);

/** What the call does to the rack; none for a name no tool has. Any thread. */
RackChange rackChangeOf (const juce::String& tool, const juce::var& args);
} // namespace morlex
