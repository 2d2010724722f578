#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** Makes this host process leave loading/<process name>.terminated in the data folder when
    it ends through the runtime's termination path (an exception nothing catches, for
    instance), so that a later examination can tell such an end from a hard crash.

    Process-wide: the handler is installed once per process and the path is prepared
    beforehand, because the handler may run on any thread while others still run. When
    the library is unloaded, the handler that was there before is put back, so the host
    never calls into code that is gone. Any thread. */
void installTerminateMarker (const juce::File& dataFolder);

/** The termination handler: creates the marker, calls the previous handler, aborts. */
[[noreturn]] void onTerminate();

/** Creates the empty marker file from the stored path; nothing else. */
void writeTerminatedMarker();

/** The marker path this process would write, empty before installTerminateMarker. */
juce::String terminateMarkerPath();
} // namespace morlex
