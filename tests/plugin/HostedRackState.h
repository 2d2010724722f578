#pragma once

#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "ProcessorScene.h"

#include <vector>

namespace morlex::test
{
/** One plug-in of a test rack, with one parameter set by name (or its defaults). */
struct Link
{
    juce::String bundle;
    juce::String parameter; // empty: the plug-in's defaults
    float value = 0.0f;
};

/** The plug-in's state as the framework's VST3 host keeps it in a project: the component's state
    in base64 inside its own small XML document. */
inline juce::MemoryBlock asHostStores (const juce::MemoryBlock& pluginState)
{
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (pluginState.toBase64Encoding());
    juce::MemoryBlock stored;
    juce::AudioProcessor::copyXmlToBinary (state, stored);
    return stored;
}

/** The project state document inside what the host keeps, up to its zero byte. */
inline juce::String documentIn (const juce::MemoryBlock& stored)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (stored.getData(), (int) stored.getSize());
    if (xml == nullptr || xml->getChildByName ("IComponent") == nullptr)
        return {};
    juce::MemoryBlock component;
    component.fromBase64Encoding (xml->getChildByName ("IComponent")->getAllSubText());
    return juce::String::fromUTF8 ((const char*) component.getData(),
                                   (int) strnlen ((const char*) component.getData(), component.getSize()));
}

/** The project state a host keeps for a rack of these links, as a rack of this library writes it. */
inline juce::MemoryBlock savedRack (const std::vector<Link>& links)
{
    ProcessorScene scene;
    auto writer = scene.make();
    auto& chain = writer->getChain();
    for (const auto& link : links)
    {
        auto slot = hostedSlot (chain, link.bundle);
        if (slot == nullptr)
            return {};
        if (link.parameter.isNotEmpty())
            setParameter (*slot->instance, link.parameter, link.value);
        chain.insertSlot (std::move (slot), 0);
    }
    writer->getSession().rebuild (nullptr);

    juce::MemoryBlock state;
    writer->getStateInformation (state);
    return asHostStores (state);
}

/** Restores the bytes as a host does; asking for the state on the message thread applies the restore. */
inline juce::MemoryBlock restore (juce::AudioPluginInstance& rack, const juce::MemoryBlock& state)
{
    rack.setStateInformation (state.getData(), (int) state.getSize());
    juce::MemoryBlock saved;
    rack.getStateInformation (saved);
    // What the restore posted to the message thread runs before the state is read again.
    drainMessages();
    pumpMessages (100);
    saved.reset();
    rack.getStateInformation (saved);
    return saved;
}

} // namespace morlex::test
