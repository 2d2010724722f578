#pragma once

#include "agent/RackContext.h"
#include "catalogue/HostedInstance.h"
#include "catalogue/ValueStrings.h"
#include "measure/probe/ProbeReading.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace morlex
{
class PluginLookup;

/**
    A probe of what each parameter of one plug-in does, on a fresh instance no slot uses.
    It is worked off in steps: each step renders and reads (on the capture worker, or on the
    message thread for a probe run at once); between steps, on the message thread, next()
    restores the instance and decides what to measure next. Past its time budget it renders no
    further than the block it is in, and its answer names the readings it had no time for.
    result() assembles the answer and stores it for the plug-in's version when it is whole. Shared by the describe_plugin call that made it, the
    capture queue, the running step and its completion.
*/
class ParameterProbe final
{
public:
    /** Parameters set while one is measured: (index, normalised value), in order. */
    using Context = std::vector<std::pair<int, float>>;

    // message thread
    /** A probe of a fresh instance of the plug-in; null with the reason in error when none can be made. */
    static std::shared_ptr<ParameterProbe> make (const PluginLookup& lookup, const RackContext& rack,
                                                 const juce::PluginDescription& description, juce::String& error);

    /** The stored probe of the plug-in's version, else one run at once on the message thread;
        void with the reason in error when it could not be measured. */
    static juce::var runNow (const PluginLookup& lookup, const RackContext& rack,
                             const juce::PluginDescription& description, juce::String& error);

    ~ParameterProbe();

    // the rendering thread; the message thread leaves the probe alone meanwhile
    /** One step; an empty text when it went through, else what the plug-in did. */
    juce::String step (const std::atomic<bool>& cancel);

    // message thread, between steps
    /** Whether another step follows; error says why when the plug-in threw instead. */
    bool next (const PluginLookup& lookup, juce::String& error);
    /** The probe's answer, stored for the plug-in's version when it is whole. */
    juce::var result();

private:
    ParameterProbe() = default;

    bool nextParameter();
    void prepareStep (int parameter, const Context& context);
    void finishParameter();
    void finishCutParameter (const juce::var& stepSummary);
    int gainPartner (int parameter) const;
    int switchPartner (int parameter) const;
    juce::AudioProcessorParameter* parameterAt (int index) const;
    juce::String nameOf (int index, int length) const;
    juce::String contextText (const Context& context, const char* separator = ", ") const;
    std::uint32_t elapsedMs() const;

    juce::PluginDescription description;
    juce::File cacheFile;
    ProbeSettings settings;
    ParamAccess::ValueStrings valueStrings;
    HostedInstance instance;
    Clock clock;
    std::uint32_t startedMs = 0;
    ProbeReading base;
    bool baseDone = false;
    std::vector<int> chosen;
    int thresholdIndex = -1;
    float thresholdNorm = -1.0f;
    int reloads = 0;
    bool silentSomewhere = false;
    bool anyEffect = false;
    bool reloadFailed = false;
    juce::StringArray notMeasured;
    juce::Array<juce::var> params;
    unsigned paramIndex = 0;
    std::vector<ProbeReading> readings;
    juce::var summary;
    juce::String measuredWith;
    std::vector<Context> contexts;
    unsigned contextIndex = 0;
    bool recheck = false;
    int currentParam = -1;
    std::vector<float> positions;
    Context applied;
    std::vector<float> savedAppliedValues;
    float savedValue = 0.0f;
    juce::MemoryBlock savedState;
    std::vector<ProbeReading> stepReadings;
    bool drift = false;
    bool stepCut = false;   // the last step ran out of the budget
    bool outOfTime = false; // a step ran out of the budget: nothing more is started

    JUCE_DECLARE_NON_COPYABLE (ParameterProbe)
};
} // namespace morlex
