// The parameter probe: making it, its steps and the decisions between them, its answer and
// its stored form.
#include "agent/tools/ParameterProbe.h"

#include "agent/PluginLookup.h"
#include "agent/tools/ProbePlan.h"
#include "catalogue/ParamAccess.h"
#include "catalogue/ParamRoles.h"
#include "measure/meters/Meters.h"
#include "measure/probe/ProbeReadingJson.h"
#include "catalogue/PluginCalls.h"
#include "platform/ReportNumbers.h"

#include <algorithm>
#include <cmath>

namespace morlex
{
namespace
{
// Finds out what a plug-in's parameters do to the sound by measuring a separate instance at
// several settings of each. make() creates the instance and orders the parameters; then step(),
// which measures, and next(), which decides, alternate until next() returns false, and result()
// comes last. step() leaves its readings and the flags drift and stepCut behind, and next() turns
// them into a reload, another pass of the same parameter or the next one. runNow() drives that
// loop in a single call. One time budget, counted from make(), covers the run.
constexpr std::uint32_t budgetMs = 10000;
// Once this many fresh instances have been made, nextParameter stops asking for the recheck, so a
// plug-in that keeps drifting cannot be reloaded without end.
constexpr int maxReloads = 4;
constexpr float silentLevelDb = -90.0f;

// Gives 0 for anything that is not an object. Callers take more than one member of a summary as a
// measured effect, since finishParameter does not count "at" as one.
int memberCount (const juce::var& object)
{
    auto* o = object.getDynamicObject();
    return o != nullptr ? o->getProperties().size() : 0;
}

// The digits are joined without gaps, so "EQ 2 Band 10" gives "210". The partner searches pair
// parameters whose joined digits are equal.
juce::String digitsOf (const juce::String& name)
{
    return name.retainCharacters ("0123456789");
}

/** Runs a call into the probe's instance; the plug-in's exception becomes the error text. */
template <typename Call>
bool intoPlugin (juce::String& error, Call&& call)
{
    if (const auto thrown = callCatching (std::forward<Call> (call)))
    {
        error = withThrowText ("the plugin threw while it was probed", *thrown);
        return false;
    }
    return true;
}
} // namespace

ParameterProbe::~ParameterProbe()
{
    // Caught because an exception leaving a destructor ends the program. The instance is null when
    // make() could not create it.
    if (instance != nullptr)
        callCatching ([&] { instance->releaseResources(); });
}

juce::AudioProcessorParameter* ParameterProbe::parameterAt (int index) const
{
    // Indexes are kept across a reload, and thresholdIndex may stand for no parameter, so anything
    // outside the current list gives null.
    const auto& list = instance->getParameters();
    return index >= 0 && index < list.size() ? list[index] : nullptr;
}

juce::String ParameterProbe::nameOf (int index, int length) const
{
    auto* parameter = parameterAt (index);
    return parameter != nullptr ? parameter->getName (length) : juce::String();
}

// Unsigned subtraction stays right when a 32-bit counter wraps: started at 4294967290 and read at
// 10, it gives 16.
std::uint32_t ParameterProbe::elapsedMs() const { return clock.counterMs() - startedMs; }

std::shared_ptr<ParameterProbe> ParameterProbe::make (const PluginLookup& lookup, const RackContext& rack,
                                                     const juce::PluginDescription& description, juce::String& error)
{
    std::shared_ptr<ParameterProbe> probe (new ParameterProbe());
    probe->description = description;
    probe->cacheFile = ProbePlan::probeCachePath (description);
    probe->clock = rack.clock;

    probe->instance = lookup.createInstance (description, error);
    if (probe->instance == nullptr)
        return {};

    auto& instance = *probe->instance;
    // All the calls into the new instance share one guard, so a throw anywhere in here makes the
    // whole creation fail with an error and a null probe.
    if (! intoPlugin (error, [&] {
            probe->valueStrings = ParamAccess::ValueStrings (instance);
            const double rate = rack.meters != nullptr ? rack.meters->getSampleRate() : 0.0;
            probe->settings.sampleRate = rate > 0.0 ? rate : 48000.0;
            probe->settings.blockSize = 512;
            probe->settings.tailSeconds = 4.0;
            // The budget starts here, after the instance was created, so a slow load does not use
            // it up.
            probe->startedMs = probe->clock.counterMs();
            probe->chosen = ProbePlan::chooseProbeParameters (instance, &probe->valueStrings);

            for (const int index : probe->chosen)
            {
                // The texts at both ends of the range join the label, so that a unit shown only in
                // the value text, such as "-60 dB", also helps to tell the role.
                auto* parameter = probe->parameterAt (index);
                const auto unit = parameter->getLabel() + " " + ParamAccess::textFor (*parameter, 0.0f, nullptr) + " "
                                  + ParamAccess::textFor (*parameter, 1.0f, nullptr);
                if (! parameter->isDiscrete() && parameterRole (parameter->getName (128), unit) == "threshold")
                {
                    probe->thresholdIndex = index;
                    break;
                }
            }

            // Continuous parameters first, the threshold before all; each group in index order.
            auto& order = probe->chosen;
            std::stable_partition (order.begin(), order.end(), [&] (int i) { return ! probe->parameterAt (i)->isDiscrete(); });
            if (probe->thresholdIndex >= 0)
            {
                // The threshold was picked from this list, so the search finds it. The rotation
                // moves it alone to the front: 3, 5, 7 with threshold 7 becomes 7, 3, 5. It has to
                // come first because finishParameter may derive from it the setting under which
                // the later parameters are measured.
                const auto at = std::find (order.begin(), order.end(), probe->thresholdIndex);
                std::rotate (order.begin(), at, at + 1);
            }
        }))
        return {};
    return probe;
}

// The first call takes the as-loaded reading, and each later one measures the pass that next()
// prepared. An empty return also covers a pass cut by the budget and a drift, which next() learns
// from the flags.
juce::String ParameterProbe::step (const std::atomic<bool>& cancel)
{
    juce::String error;
    if (! baseDone)
    {
        // The as-loaded reading runs whole: without it the probe has nothing to answer.
        base = measureProbe (*instance, settings, error, &cancel);
        baseDone = error.isEmpty();
        return error;
    }

    // Every other reading stops within a block of the budget, wherever it is.
    const ProbeStop stop (&cancel, clock.counterMs, startedMs, budgetMs);
    stepCut = false;
    // The instance should sound as loaded again after the earlier passes were undone. This second
    // reading checks that before a new parameter is blamed for a difference left by an older one.
    if (recheck)
    {
        const auto again = measureProbe (*instance, settings, error, stop);
        // Tested before the error, so that running out of time here ends the pass and not the
        // probe. stepReadings is still empty then, as prepareStep cleared it.
        if (stop.reason() == ProbeStop::Reason::outOfTime)
        {
            stepCut = true;
            return {};
        }
        if (error.isNotEmpty())
            return error;
        if (again.differsFrom (base))
        {
            // Nothing of the parameter has been measured yet; next() replaces the instance and
            // prepares the same pass again.
            drift = true;
            return {};
        }
    }

    // The partner settings go on only after the recheck, which has to hear the instance without
    // them.
    for (const auto& [index, value] : applied)
        if (auto* parameter = parameterAt (index))
            if (! intoPlugin (error, [&, v = value] { parameter->setValueNotifyingHost (v); }))
                return error;

    stepReadings = probeParameter (*instance, currentParam, positions, settings, stop, error);
    stepCut = stop.reason() == ProbeStop::Reason::outOfTime;
    return error;
}

// Returns true when another pass is ready for step(). False means either finished or failed, so
// the caller must look at error to tell them apart.
bool ParameterProbe::next (const PluginLookup& lookup, juce::String& error)
{
    error.clear();
    if (drift)
    {
        drift = false;
        // The repeated pass goes without a recheck: a plug-in that sounds different at every load
        // would otherwise drift again and never be measured.
        recheck = false;
        // Kept apart from error because a failed reload does not end the probe: it goes on with
        // the old instance, and reloadFailed later keeps the answer from being stored.
        juce::String createError;
        if (auto fresh = lookup.createInstance (description, createError))
        {
            callCatching ([&] { instance->releaseResources(); });
            instance = std::move (fresh);
            ++reloads;
        }
        else
        {
            reloadFailed = true;
        }
        // The pass is prepared again so that the saved values and state come from the instance now
        // in use. The copy is there because prepareStep overwrites applied.
        const auto context = applied;
        return intoPlugin (error, [&] { prepareStep (currentParam, context); });
    }

    // No parameter has been started yet, so there are no pass readings to judge and nothing to
    // restore.
    if (currentParam < 0)
    {
        bool more = false;
        return intoPlugin (error, [&] { more = nextParameter(); }) && more;
    }

    bool more = false;
    const bool went = intoPlugin (error, [&] {
        auto* parameter = parameterAt (currentParam);
        for (auto& reading : stepReadings)
            reading.text = parameter->getText (reading.norm, 64);

        // Back to the state the step began in, so that the next one starts from the same place.
        if (savedState.getSize() > 0)
            instance->setStateInformation (savedState.getData(), (int) savedState.getSize());
        // When the plug-in gave no state, these writes alone undo the pass. The partners are put
        // back in reverse order, after the parameter itself.
        parameter->setValueNotifyingHost (savedValue);
        for (size_t i = applied.size(); i-- > 0;)
            if (auto* other = parameterAt (applied[i].first); other != nullptr && i < savedAppliedValues.size())
                other->setValueNotifyingHost (savedAppliedValues[i]);

        const auto stepSummary = probeSummaryJson (stepReadings);
        const int k = memberCount (stepSummary);
        // A cut pass gets no further passes. finishCutParameter sets outOfTime, so the call to
        // nextParameter then lists all the remaining parameters as not measured and returns false.
        if (stepCut)
        {
            finishCutParameter (stepSummary);
            ++paramIndex;
            more = nextParameter();
            return;
        }
        // contextIndex 0 is the parameter's own pass; a higher number n means the pass with
        // contexts[n - 1].
        if (contextIndex == 0)
        {
            readings = stepReadings;
            summary = stepSummary;
            if (k <= 1)
            {
                // A band setting that does nothing by itself is heard again with its band switched on.
                const int e = switchPartner (currentParam);
                const int f = gainPartner (currentParam);
                if (e != -1)
                    contexts.push_back ({ { e, 1.0f } });
                // With both partners found, the switch is tried alone first and then together with
                // the gain. A gain at 0.75 is clearly off its middle: on a linear range of -12 to
                // 12 dB it is +6 dB.
                if (f != -1)
                    contexts.push_back (e == -1 ? Context { { f, 0.75f } } : Context { { e, 1.0f }, { f, 0.75f } });
            }
        }
        else if (k > 1)
        {
            // A pass with partners that shows an effect replaces the readings of the parameter's
            // own pass, and measuredWith then names the partners it needed.
            readings = stepReadings;
            summary = stepSummary;
            measuredWith = contextText (applied);
            // Drops the passes still waiting, as one effect is enough. After pass 1 of 2 the size
            // becomes 1, the test below fails and the parameter is finished.
            contexts.resize (contextIndex);
        }

        if (contextIndex < contexts.size())
        {
            ++contextIndex;
            prepareStep (currentParam, contexts[contextIndex - 1]);
            more = true;
            return;
        }

        finishParameter();
        ++paramIndex;
        more = nextParameter();
    });
    return went && more;
}

bool ParameterProbe::nextParameter()
{
    // Running out of parameters is the normal end of the probe: next() passes this false on with
    // an empty error.
    if (paramIndex >= chosen.size())
        return false;

    // Every parameter not started within the budget is listed and skipped.
    while (outOfTime || elapsedMs() > budgetMs)
    {
        notMeasured.add (nameOf (chosen[paramIndex], 64));
        if (++paramIndex >= chosen.size())
            return false;
    }

    const int a = chosen[paramIndex];
    Context context;
    measuredWith.clear();
    // thresholdNorm is 0 or more only after finishParameter found a threshold position that
    // compresses enough; until then the parameters are measured as loaded.
    if (a != thresholdIndex && thresholdNorm >= 0.0f)
    {
        if (auto* threshold = parameterAt (thresholdIndex))
            measuredWith = threshold->getName (64) + " at " + ParamAccess::textFor (*threshold, thresholdNorm, nullptr).trim();
        context.push_back ({ thresholdIndex, thresholdNorm });
    }

    contexts.clear();
    contextIndex = 0;
    prepareStep (a, context);
    // The first parameter needs no recheck, because nothing has been changed since the as-loaded
    // reading.
    recheck = reloads < maxReloads && paramIndex != 0;
    return true;
}

// Records what next() needs to undo the pass and changes nothing in the instance itself. It must
// therefore run before step() applies the context, or the altered values would be saved as the
// original ones.
void ParameterProbe::prepareStep (int parameter, const Context& context)
{
    currentParam = parameter;
    applied = context;
    auto* p = parameterAt (parameter);
    positions = p != nullptr ? ProbePlan::positionsOf (*p, ParamAccess::valueStringsAt (&valueStrings, parameter))
                             : std::vector<float> {};
    savedAppliedValues.clear();
    for (const auto& pair : context)
        if (auto* other = parameterAt (pair.first))
            savedAppliedValues.push_back (other->getValue());
    savedValue = p != nullptr ? p->getValue() : 0.0f;
    savedState.reset();
    instance->getStateInformation (savedState);
    // Cleared so that a pass cut before it measured anything is not credited with the readings of
    // the pass before.
    stepReadings.clear();
}

juce::String ParameterProbe::contextText (const Context& context, const char* separator) const
{
    juce::StringArray parts;
    for (const auto& [index, value] : context)
        if (auto* parameter = parameterAt (index))
            parts.add (parameter->getName (64) + " at "
                       + ParamAccess::textFor (*parameter, value, ParamAccess::valueStringsAt (&valueStrings, index)).trim());
    return parts.joinIntoString (separator);
}

// Turns the readings and summary that stand for the current parameter into one entry of the
// answer. next() calls it once no pass is left, and finishCutParameter when the time ran out.
void ParameterProbe::finishParameter()
{
    auto* parameter = parameterAt (currentParam);
    if (parameter == nullptr)
        return;

    // A compressor that hardly compresses as loaded is measured on with its threshold where
    // it compresses by about 4 dB, so that its other settings show what they do.
    if (currentParam == thresholdIndex && base.dynamics_db > -1.0f)
    {
        // Takes the reading nearest to -4 dB among those at -2 dB or lower. Of -1.5, -3 and -6 the
        // first is left out and -3 wins, being 1 dB away against 2. If none qualifies,
        // thresholdNorm is left alone.
        const ProbeReading* best = nullptr;
        for (const auto& reading : readings)
            if (reading.dynamics_db <= -2.0f
                && (best == nullptr || std::abs (reading.dynamics_db + 4.0f) < std::abs (best->dynamics_db + 4.0f)))
                best = &reading;
        if (best != nullptr)
            thresholdNorm = best->norm;
    }

    auto* entry = new juce::DynamicObject();
    // Wrapped at once so that the object has an owner should one of the plug-in calls below throw.
    const juce::var entryVar (entry);
    entry->setProperty ("index", currentParam);
    entry->setProperty ("name", parameter->getName (128));
    juce::Array<juce::var> shows;
    for (const auto& reading : readings)
        shows.add (ParamAccess::textFor (*parameter, reading.norm, ParamAccess::valueStringsAt (&valueStrings, currentParam)));
    entry->setProperty ("shows", shows);
    if (measuredWith.isNotEmpty())
        entry->setProperty ("measured_with", measuredWith);

    // Silence that a setting brings every time it is measured is that setting's effect (a gain
    // or a mix at 0); only silence that came and went with nothing changed marks the plug-in.
    const bool flickered = std::any_of (readings.begin(), readings.end(),
                                        [] (const ProbeReading& r) { return r.silenceCameAndWent; });
    if (flickered)
    {
        entry->setProperty ("unstable", "the plugin went silent at some positions on its own (a demo?)");
        silentSomewhere = true;
    }

    if (memberCount (summary) > 1)
    {
        // A clone, because juce::var shares objects by reference and removing "at" would otherwise
        // change summary too.
        const juce::var does (summary.getDynamicObject()->clone().get());
        does.getDynamicObject()->removeProperty ("at");
        entry->setProperty ("does", does);
        anyEffect = true;
    }
    else
    {
        entry->setProperty ("does", "nothing measurable on its own");
    }
    params.add (entryVar);
}

void ParameterProbe::finishCutParameter (const juce::var& stepSummary)
{
    // Stays set, so that nextParameter starts nothing more, whatever the clock says.
    outOfTime = true;
    const auto name = nameOf (currentParam, 64);
    if (contextIndex > 0)
    {
        // What the parameter's own pass (or an earlier partner pass) found stands; the pass
        // with its partners set is what is missing.
        finishParameter();
        notMeasured.add (name + " with " + contextText (applied, " and ")); // the list itself is joined by commas
        return;
    }

    // A pass cut short tells what the parameter does only where it compares two positions.
    auto* parameter = parameterAt (currentParam);
    // One reading has nothing to be compared with, so the whole parameter is listed as not
    // measured.
    if (parameter == nullptr || stepReadings.size() < 2)
    {
        notMeasured.add (name);
        return;
    }
    readings = stepReadings;
    summary = stepSummary;
    finishParameter();
    juce::StringArray missing;
    // Readings fill the positions from the front, so their count is the first position missing:
    // with 5 positions and 3 readings, positions 3 and 4 are listed.
    for (size_t i = stepReadings.size(); i < positions.size(); ++i)
        missing.add (ParamAccess::textFor (*parameter, positions[i], ParamAccess::valueStringsAt (&valueStrings, currentParam)).trim());
    if (! missing.isEmpty())
        notMeasured.add (name + " at " + missing.joinIntoString (" and "));
}

// For "Band 3 Freq" this finds "Band 3 Gain". A name without digits has no band to match, and a
// gain needs no gain partner, so both give -1. The first continuous match wins.
int ParameterProbe::gainPartner (int parameter) const
{
    const auto name = nameOf (parameter, 128);
    const auto digits = digitsOf (name);
    if (digits.isEmpty() || name.containsIgnoreCase ("gain"))
        return -1;
    const auto& list = instance->getParameters();
    for (int i = 0; i < list.size(); ++i)
    {
        if (i == parameter)
            continue;
        const auto other = list[i]->getName (128);
        if (digitsOf (other) == digits && other.containsIgnoreCase ("gain") && ! list[i]->isDiscrete())
            return i;
    }
    return -1;
}

int ParameterProbe::switchPartner (int parameter) const
{
    const auto digits = digitsOf (nameOf (parameter, 128));
    if (digits.isEmpty())
        return -1;
    const auto& list = instance->getParameters();
    for (int i = 0; i < list.size(); ++i)
    {
        if (i == parameter || list[i]->getNumSteps() != 2)
            continue;
        const auto other = list[i]->getName (128);
        if (digitsOf (other) != digits)
            continue;
        // The space in " on" keeps words such as "Tone" or "Resonance" from passing as a switch.
        const bool isSwitch = other.containsIgnoreCase ("active") || other.containsIgnoreCase ("used")
                              || other.containsIgnoreCase ("enable") || other.containsIgnoreCase (" on");
        // A switch that is already on is no partner, as setting it would change nothing. next()
        // asks only after restoring the instance, so the value read is the one the pass began
        // with.
        if (isSwitch && list[i]->getValue() < 0.5f)
            return i;
    }
    return -1;
}

juce::var ParameterProbe::result()
{
    // The last use of the instance for sound; what follows works on the collected readings.
    callCatching ([&] { instance->releaseResources(); });

    auto* object = new juce::DynamicObject();
    const juce::var answer (object);
    object->setProperty ("as_loaded", probeReadingJson (base));
    object->setProperty ("params", params);
    if (! notMeasured.isEmpty())
        object->setProperty ("not_measured", "out of time: " + notMeasured.joinIntoString (", "));
    if (silentSomewhere)
        object->setProperty ("unstable_output",
                             "the plugin went silent now and then by itself while it was measured (a demo does this): its figures are rough");

    // The as-loaded reading must be neutral in level, tail, width and every tone band. The verdict
    // below also needs at least one listed parameter and no effect from any, so a plug-in that is
    // merely neutral as loaded does not get it.
    const bool unchanged = std::abs (base.level_db) < 0.05f && base.tail_s == 0.0f && base.width_db < -90.0f
                           && std::all_of (base.tone_db.begin(), base.tone_db.end(), [] (float t) { return std::abs (t) < 0.05f; });
    if (unchanged && ! anyEffect && ! params.isEmpty())
        object->setProperty ("passes_audio_unchanged", "no setting changed the sound: the plugin does not process audio in this host");
    object->setProperty ("seconds", roundTo1 (elapsedMs() / 1000.0));

    // runNow hands out a stored answer without measuring again, so one that was cut short, went
    // silent by itself or failed to reload is not kept.
    if (notMeasured.isEmpty() && ! silentSomewhere && ! reloadFailed)
        ProbePlan::writeStoredProbe (cacheFile, answer); // a failed write only costs a later probe
    return answer;
}

juce::var ParameterProbe::runNow (const PluginLookup& lookup, const RackContext& rack,
                                  const juce::PluginDescription& description, juce::String& error)
{
    error.clear();
    // A stored answer is returned before an instance is created, which spares loading the plug-in
    // at all.
    if (const auto stored = ProbePlan::readStoredProbe (ProbePlan::probeCachePath (description)); stored.isObject())
        return stored;

    const auto probe = make (lookup, rack, description, error);
    if (probe == nullptr)
        return {};

    // Stays false, so this run cannot be cancelled from outside; the budget still limits all but
    // the as-loaded reading.
    const std::atomic<bool> running { false };
    for (;;)
    {
        error = probe->step (running);
        if (error.isNotEmpty())
            return {};
        if (! probe->next (lookup, error))
            break;
    }
    // The loop also ends when next() failed, so an answer is built only if no error was left
    // behind.
    if (error.isNotEmpty())
        return {};
    return probe->result();
}
} // namespace morlex
