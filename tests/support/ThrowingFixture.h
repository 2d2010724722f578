#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

namespace morlex::test
{
/** The positions of the FxThrow fixture's "Throw in" switch: where the plug-in throws. */
enum class ThrowIn
{
    off,
    process,
    tail,
    editor,
    save,
    restore // when a state saved in this position is handed back
};

/** Moves the switch of a hosted FxThrow, as a host would. */
inline void setThrowIn (juce::AudioProcessor& instance, ThrowIn where)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName (64) == "Throw in")
        {
            parameter->setValueNotifyingHost ((float) where / 5.0f);
            return;
        }
    ADD_FAILURE() << instance.getName() << " has no \"Throw in\" switch";
}
} // namespace morlex::test
