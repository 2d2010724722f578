#pragma once

#include "rack/chain/GainRamp.h"

#include <atomic>
#include <cstdint>

namespace morlex
{
/**
    The compare dip after the trim: silences the output over an 8 ms ramp while the window's
    A/B comparison switches, and comes back over the same ramp. The processor's timer lifts a
    dip 4 s after it was set. One per RackProcessor; muted and setAtMs are written by the
    message thread, the ramp belongs to the audio thread.
*/
struct MuteRamp
{
    static constexpr std::uint32_t maxDipMs = 4000;

    std::atomic<bool> muted { false };
    std::atomic<std::uint32_t> setAtMs { 0 };
    GainRamp ramp;

    // message thread
    /** Down: dips at once and stamps the time; up: lifts. */
    void set (bool down, std::uint32_t nowMs) noexcept;

    /** The timer's time limit: lifts a dip that has lasted maxDipMs. */
    void applyTimeLimit (std::uint32_t nowMs) noexcept;

    // prepareToPlay's thread
    void setRampLength (double sampleRate) noexcept;

    // audio thread: wait-free
    void process (juce::AudioBuffer<float>& buffer) noexcept;

    /** Offline rendering: unity at once, the dip stays set. */
    void holdAtUnity() noexcept;
};
} // namespace morlex
