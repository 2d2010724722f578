// A stand-in host process for the crash guard's tests: it loads plug-ins through JUCE's
// VST3 layer under a crash guard, as the rack does, and may die doing so.
//
//   halvardin_crash_guard_helper <data folder> <step>...
//     marker          install the termination marker
//     load:<bundle>   describe the plug-in, then load it under the guard
//     survive         let 31 s pass on the guard's clock and tick, so the loads survive
//     claim:<id>      bind a restore-only suspect to this process's session
//     wait            print "waiting" and sleep until killed
#include "catalogue/CrashGuard.h"
#include "catalogue/TerminateMarker.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>

namespace
{
std::optional<juce::PluginDescription> describe (juce::VST3PluginFormat& format, const juce::String& bundle)
{
    // The description comes from a scan made while the plug-in still behaved.
    ::setenv ("HALVARDIN_FIXTURE_SPARE", "1", 1);
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle);
    ::unsetenv ("HALVARDIN_FIXTURE_SPARE");
    if (found.isEmpty())
        return std::nullopt;
    return *found.getFirst();
}

int run (const juce::StringArray& args)
{
    juce::int64 clockOffset = 0;
    morlex::CrashGuard guard (juce::File (args[0]), [&] { return juce::Time::currentTimeMillis() + clockOffset; });
    juce::VST3PluginFormat format;
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;

    for (int i = 1; i < args.size(); ++i)
    {
        const auto step = args[i];
        if (step == "marker")
        {
            morlex::installTerminateMarker (juce::File (args[0]));
        }
        else if (step.startsWith ("load:"))
        {
            const auto description = describe (format, step.fromFirstOccurrenceOf (":", false, false));
            if (! description)
                return 3;
            const auto token = guard.beginLoad (*description);
            juce::String error;
            auto instance = format.createInstanceFromDescription (*description, 48000.0, 512, error);
            guard.markCreated();
            if (token.isNotEmpty())
                guard.endLoad (token);
            if (instance == nullptr)
                return 4;
            instances.push_back (std::move (instance));
            std::printf ("loaded %s\n", description->name.toRawUTF8());
        }
        else if (step == "survive")
        {
            clockOffset += 31'000;
            guard.tick (juce::Time::currentTimeMillis() + clockOffset, 0.0);
        }
        else if (step.startsWith ("claim:"))
        {
            guard.claimRestoreSuspect (step.fromFirstOccurrenceOf (":", false, false));
        }
        else if (step == "wait")
        {
            std::printf ("waiting\n");
            std::fflush (stdout);
            for (;;)
                std::this_thread::sleep_for (std::chrono::seconds (1));
        }
        else
        {
            return 2;
        }
        std::fflush (stdout);
    }
    instances.clear();
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    // The crashes are meant; no core files.
    const rlimit noCore { 0, 0 };
    ::setrlimit (RLIMIT_CORE, &noCore);

    if (argc < 2)
        return 2;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    const juce::ScopedJuceInitialiser_GUI juceRuntime; // this thread is the message thread
    return run (args);
}
