// The project state comes back from the host as bytes it kept: no bytes may make the restore's
// reading of them misbehave (the document, then each slot's description and state block).
#include "FuzzInput.h"
#include "rack/state/ProjectState.h"
#include "rack/state/SlotJson.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    fuzz::onSmallStack ([&]
    {
        juce::var document;
        juce::String error;
        if (! ProjectState::readDocument (ProjectState::textFromBytes (juce::MemoryBlock (data, size)), document, error))
            return;
        for (const auto& slot : *document["slots"].getArray())
        {
            juce::PluginDescription description;
            descriptionFromSlotJson (slot, description);
            juce::MemoryBlock state;
            decodeStateBlock (slot.getProperty ("state_b64", juce::String()).toString(), state);
        }
    });
    return 0;
}
