// A rack with its window's natives served to a page of the tests' own: makes a rack in this
// process with <slots> gain fixtures (set to [gain dB] when given), opens its window,
// registers the window's native functions with the page server beside a provider that serves
// the given page file as "/" and every other file of the window's page as the rack serves it,
// prints "URL <address>" and serves until its standard input
// closes. Each line "audio" on its standard input runs a sine through the rack and answers
// "AUDIO <largest difference of output from input> <input RMS> <output RMS>".
#include "FixturePaths.h"
#include "plugin/RackProcessor.h"
#include "support/HostedPlugins.h"
#include "surfaces/window/RackEditor.h"
#include "surfaces/webview/PageServer.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <iostream>
#include <thread>

namespace
{
/** Four seconds of a 440 Hz sine through the rack, block by block as a host plays it; the
    last block's output against its input. */
void playThrough (morlex::RackProcessor& rack)
{
    constexpr int block = 512;
    juce::AudioBuffer<float> buffer (2, block), input (2, block);
    juce::MidiBuffer midi;
    for (int b = 0, at = 0; b < 375; ++b)
    {
        for (int i = 0; i < block; ++i, ++at)
            for (int ch = 0; ch < 2; ++ch)
                input.setSample (ch, i, 0.5f * std::sin (2.0f * juce::MathConstants<float>::pi * 440.0f * (float) at / 48000.0f));
        buffer.makeCopyOf (input);
        rack.processBlock (buffer, midi);
    }
    double difference = 0.0, in = 0.0, out = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < block; ++i)
        {
            difference = std::max (difference, (double) std::abs (buffer.getSample (ch, i) - input.getSample (ch, i)));
            in += input.getSample (ch, i) * input.getSample (ch, i);
            out += buffer.getSample (ch, i) * buffer.getSample (ch, i);
        }
    std::cout << "AUDIO " << difference << " " << std::sqrt (in / (2 * block)) << " " << std::sqrt (out / (2 * block)) << std::endl;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "usage: " << argv[0] << " <page file> <slots> [gain dB]\n";
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    const juce::File pageFile (argv[1]);
    const int slots = juce::String (argv[2]).getIntValue();

    auto rack = std::make_unique<morlex::RackProcessor>();
    rack->prepareToPlay (48000.0, 512);
    for (int i = 0; i < slots; ++i)
    {
        juce::String error;
        auto description = morlex::test::describePlugin (morlex::fixtures::kFxGain);
        auto instance = morlex::test::createPlugin (morlex::fixtures::kFxGain, 48000.0, 512, &error);
        if (argc >= 4 && instance != nullptr && ! instance->getParameters().isEmpty())
        {
            auto* gain = instance->getParameters()[0];
            gain->setValueNotifyingHost (gain->getValueForText (argv[3]));
        }
        if (! description || instance == nullptr
            || ! rack->getChain().insertSlot (rack->getChain().makeSlot (std::move (instance), *description), 0))
        {
            std::cerr << "cannot load the gain fixture: " << error << "\n";
            return 1;
        }
    }

    auto editor = std::make_unique<morlex::RackEditor> (*rack, *rack);
    const auto options = editor->webOptions().withResourceProvider (
        [pageFile] (const juce::String& path) -> std::optional<morlex::PageResource>
        {
            if (path != "/")
                return morlex::RackEditor::serveResource (path);
            juce::MemoryBlock bytes;
            pageFile.loadFileAsData (bytes);
            const auto* data = static_cast<const std::byte*> (bytes.getData());
            return morlex::PageResource { { data, data + bytes.getSize() }, "text/html;charset=utf-8" };
        });
    juce::String error;
    auto page = morlex::PageServer::registerPage (options, error);
    if (page == nullptr)
    {
        std::cerr << error << "\n";
        return 1;
    }
    std::cout << "URL " << page->rootUrl() << std::endl;

    std::thread watcher ([&rack]
    {
        std::string line;
        while (std::getline (std::cin, line))
            if (line == "audio")
                juce::MessageManager::callAsync ([&rack] { playThrough (*rack); });
        juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    });
    juce::MessageManager::getInstance()->runDispatchLoop();
    watcher.join();

    page.reset();
    editor.reset();
    rack.reset();
    return 0;
}
