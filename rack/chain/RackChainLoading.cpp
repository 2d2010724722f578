// Turning a plug-in description (and, when restoring, its saved state) into a ready slot.
#include "rack/chain/RackChain.h"

#include "catalogue/CrashGuard.h"
#include "catalogue/ParamAccess.h"
#include "catalogue/PluginCalls.h"
#include "catalogue/PresetLoading.h"

namespace morlex
{
namespace
{
/** Closes the crash guard's record of a load on every way out of it. */
class LoadRecord final
{
public:
    LoadRecord (CrashGuard* crashGuard, const juce::PluginDescription& description)
        : guard (crashGuard), token (guard != nullptr ? guard->beginLoad (description) : juce::String())
    {
    }
    ~LoadRecord()
    {
        if (guard != nullptr && token.isNotEmpty())
            guard->endLoad (token);
    }
    void created()
    {
        if (guard != nullptr)
            guard->markCreated();
    }

private:
    CrashGuard* const guard;
    const juce::String token;
    JUCE_DECLARE_NON_COPYABLE (LoadRecord)
};
} // namespace

bool RackChain::trySetMainLayout (juce::AudioProcessor& instance, int channels, OtherBuses otherBuses)
{
    if (instance.getBusCount (true) == 0 || instance.getBusCount (false) == 0)
        return false;
    auto layout = instance.getBusesLayout();
    const auto main = juce::AudioChannelSet::canonicalChannelSet (channels);
    layout.inputBuses.getReference (0) = main;
    layout.outputBuses.getReference (0) = main;
    if (otherBuses == OtherBuses::disable)
    {
        for (int i = 1; i < layout.inputBuses.size(); ++i)
            layout.inputBuses.getReference (i) = juce::AudioChannelSet::disabled();
        for (int i = 1; i < layout.outputBuses.size(); ++i)
            layout.outputBuses.getReference (i) = juce::AudioChannelSet::disabled();
    }
    return instance.setBusesLayout (layout);
}

RackChain::SlotPtr RackChain::loadPlugin (const juce::PluginDescription& description, const juce::MemoryBlock* state,
                                          const juce::var* parameterValues, juce::String& error)
{
    error.clear();
    const auto s = currentSettings();
    LoadRecord record (crashGuard, description);

    SlotPtr slot;
    const auto thrown = callCatching ([&]
    {
        juce::String message;
        auto instance = formatManager.createPluginInstance (description, s.sampleRate, s.blockSize, message);
        record.created();
        if (instance == nullptr)
        {
            error = message.isNotEmpty() ? message : "failed to create instance";
            return;
        }
        slot = std::make_unique<Slot>();
        slot->description = description;
        slot->instance = std::move (instance);
        auto& hosted = *slot->instance;

        // The first layout the plug-in accepts; the preparation below judges what it ended up with.
        const int c = s.channels;
        trySetMainLayout (hosted, c, OtherBuses::disable) || trySetMainLayout (hosted, c, OtherBuses::keep)
            || (c != 2 && (trySetMainLayout (hosted, 2, OtherBuses::disable) || trySetMainLayout (hosted, 2, OtherBuses::keep)));

        auto layout = prepareInstance (hosted, s);
        if (auto problem = layoutProblem (layout, c); problem.isNotEmpty())
        {
            error = problem;
            slot.reset();
            return;
        }
        slot->layout = layout;
        slot->instanceId = nextInstanceId();
        slot->preparedStamp.store (s.generation);
        slot->valueStrings = ParamAccess::ValueStrings (hosted);

        if (state != nullptr && state->getSize() > 0)
        {
            // The program the state was taken with goes first, as a snapshot restore does: the
            // state leaves the program selector as it finds it, so the slot would name one
            // program while its selector read another.
            const auto saved = parameterValues != nullptr ? ParamAccess::ExactValues::fromJson (*parameterValues)
                                                          : ParamAccess::ExactValues();
            selectSavedProgram (hosted, saved.values);
            hosted.setStateInformation (state->getData(), (int) state->getSize());
            ParamAccess::applyExactValues (hosted, saved);
        }
        else if (parameterValues != nullptr && parameterValues->isObject())
        {
            ParamAccess::setParams (hosted, *parameterValues, &slot->valueStrings);
        }

        // A state may bring its own layout: the instance is prepared for it and checked again.
        if (readLayout (hosted) != layout)
            layout = prepareInstance (hosted, s);
        slot->layout = layout;
        if (auto problem = layoutProblem (layout, c); problem.isNotEmpty())
        {
            error = problem;
            slot.reset();
            return;
        }

        // What loading made the plug-in report is the program's own doing, not an edit by hand.
        manualEdits.endProgramEdit();
        attachEditSource (*slot);
    });
    if (thrown)
    {
        error = withThrowText ("plugin threw while loading", *thrown);
        slot.reset();
    }
    return slot;
}
} // namespace morlex
