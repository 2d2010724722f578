// The plug-in library's entry point: JUCE's VST3 layer asks for one processor per instance.
#include "plugin/RackProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new morlex::RackProcessor();
}
