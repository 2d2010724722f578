// A rack with its window's natives served to a page of the tests' own: makes a rack in this
// process with <slots> gain fixtures, opens its window, registers the window's native
// functions with the page server beside a provider that serves the given page file as "/",
// prints "URL <address>" and serves until its standard input closes.
#include "FixturePaths.h"
#include "rack/processor/RackProcessor.h"
#include "support/HostedPlugins.h"
#include "surfaces/RackEditor.h"
#include "surfaces/webview/PageServer.h"

#include <juce_events/juce_events.h>

#include <iostream>
#include <thread>

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "usage: " << argv[0] << " <page file> <slots>\n";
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
                return std::nullopt;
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

    std::thread watcher ([]
    {
        std::string line;
        while (std::getline (std::cin, line)) {}
        juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    });
    juce::MessageManager::getInstance()->runDispatchLoop();
    watcher.join();

    page.reset();
    editor.reset();
    rack.reset();
    return 0;
}
