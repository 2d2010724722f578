/*
 * Hosts VST3 plug-ins in the test process and runs its message loop. createPlugin looks the bundle
 * up through describePlugin and hands the description to the shared format manager. drainMessages
 * posts a marker and waits for it with pumpUntil, which runs the loop in short turns through
 * pumpMessages.
 */
#include "support/HostedPlugins.h"

#include <atomic>

#include "FixturePaths.h"

namespace morlex::test
{
juce::AudioPluginFormatManager& formatManager()
{
    // Built on the first call and not deleted, so its destructor does not run at exit while other
    // statics are being torn down.
    static auto* manager = []
    {
        auto* m = new juce::AudioPluginFormatManager();
        m->addFormat (new juce::VST3PluginFormat());
        return m;
    }();
    return *manager;
}

std::optional<juce::PluginDescription> describePlugin (const juce::String& bundlePath)
{
    juce::OwnedArray<juce::PluginDescription> found;
    for (auto* format : formatManager().getFormats())
        if (format->fileMightContainThisPluginType (bundlePath))
            format->findAllTypesForFile (found, bundlePath);
    if (found.isEmpty())
        return std::nullopt;
    // Returned as a copy, since found deletes its descriptions when it goes out of scope.
    return *found.getFirst();
}

std::unique_ptr<juce::AudioPluginInstance> createPlugin (const juce::String& bundlePath, double sampleRate,
                                                         int blockSize, juce::String* error)
{
    const auto description = describePlugin (bundlePath);
    if (! description)
    {
        if (error != nullptr)
            *error = "no plug-in found in " + bundlePath;
        return nullptr;
    }
    juce::String message;
    auto instance = formatManager().createPluginInstance (*description, sampleRate, blockSize, message);
    if (error != nullptr)
        *error = message;
    return instance;
}

void pumpMessages (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

bool drainMessages (int timeoutMs)
{
    // The queue is first in, first out: once the marker ran, so did everything before it.
    auto reached = std::make_shared<std::atomic<bool>> (false);
    // The callback shares ownership of the flag, as it may still run after a timeout has ended
    // this function.
    juce::MessageManager::callAsync ([reached] { *reached = true; });
    return pumpUntil ([reached] { return reached->load(); }, timeoutMs);
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
        // The deadline is checked between turns of the loop, so a slow message can overrun it. The
        // condition is asked once more before giving up, and even a zero timeout checks it.
        if (juce::Time::getMillisecondCounter() >= end)
            return done();
        pumpMessages (5);
    }
    return true;
}

juce::String systemPlugin (const juce::String& bundleName)
{
    const auto bundle = juce::File (fixtures::kSystemVst3Dir).getChildFile (bundleName);
    return bundle.exists() ? bundle.getFullPathName() : juce::String();
}
} // namespace morlex::test
