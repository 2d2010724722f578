#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace morlex
{
class UiBridge;

/**
    What the rack's window needs of its rack beyond the gate: the diagnostics text, the hosted
    editors' owner, and the switches the window's comparison holds while it is open (the rack
    bypass, the compare trim and the output dip). The processor implements it; the window
    never sees the processor itself. Message thread.
*/
class EditorHost
{
public:
    virtual ~EditorHost() = default;

    virtual UiBridge& uiBridge() = 0;

    /** The rack's plain-text diagnostics report. */
    virtual juce::String diagnosticsReport() = 0;

    /** Hosted plug-in windows lose the rack window as their owner and stay open. */
    virtual void detachHostedEditors() = 0;

    /** The rack revision of the tool results. */
    virtual std::int64_t rackRevision() const = 0;

    /** The whole-rack bypass; set returns the flag as it stood before. */
    virtual bool isRackBypassed() const = 0;
    virtual bool setRackBypassed (bool bypassed) = 0;

    /** Stores the compare trim (already clamped) with its keep rule: kept while the rack is
        bypassed, or while the rack revision stays as it is now. */
    virtual void setCompareTrim (float dB, bool keepWhileRackOff) = 0;

    /** Dips the output while the comparison switches; nowMs stamps a dip so that the rack lifts it in time. */
    virtual void setCompareDuck (bool down, std::uint32_t nowMs) = 0;

    /** The window's side of a comparison that took undo steps back so the user hears Previous.
        Listening must not change the project: the rack asks it before a change from outside
        the window (so that change lands on Current) and whenever it saves (so the host keeps
        Current). Message thread. */
    class Comparison
    {
    public:
        virtual ~Comparison() = default;
        /** True while steps are taken back, or being taken back, and the rack has not moved since. */
        virtual bool holdsSteps() = 0;
        /** Redoes the steps taken back, so the rack is at Current again. */
        virtual void putStepsBack() = 0;
    };

    /** The open window's comparison; null when the window goes. */
    virtual void setComparison (Comparison* comparison) = 0;

    /** The composer's unsent text, kept while the rack lives so that a window the host closes
        and opens again gives it back; never saved. */
    virtual void keepDraft (const juce::String& text) = 0;
    virtual juce::String keptDraft() const = 0;
};
} // namespace morlex
