// A small library holding the termination marker, so that a test can load and unload it
// as a host loads and unloads the plug-in.
#include "catalogue/TerminateMarker.h"

extern "C" __attribute__ ((visibility ("default"))) void halvardinInstallTerminateMarker (const char* dataFolder)
{
    morlex::installTerminateMarker (juce::File (juce::String::fromUTF8 (dataFolder)));
}

extern "C" __attribute__ ((visibility ("default"))) const char* halvardinTerminateMarkerPath()
{
    static juce::String path;
    path = morlex::terminateMarkerPath();
    return path.toRawUTF8();
}
