/*
 * Couples a rack scene with a SessionState whose hooks read and write plain fields, so a test can
 * set what a save will find and see afterwards what a restore delivered. saved() and restore()
 * call the state on whichever thread the caller is on.
 */
#pragma once

#include "RackStateScene.h"
#include "rack/state/SessionState.h"
#include "rack/state/UndoHistory.h"

namespace morlex::test
{
/** One instance's chain, history and project state, with hooks that record what they are told. */
struct SessionScene : RackStateScene
{
    // Declared ahead of state, so it is built before the SessionState that is given it and
    // destroyed after it.
    UndoHistory history { chain };
    juce::String instanceName = "Rack";
    juce::var track;
    // A restore may hand over a void conversation, so the start value is a text that tells this
    // apart from no call.
    juce::var restoredConversation = "never called";
    juce::Array<bool> safeModeCalls;
    int restoredCount = 0;
    std::unique_ptr<SessionState> state;

    SessionScene() { makeState(); }

    // The hooks capture this, so the scene must stay at its address while state lives.
    void makeState()
    {
        SessionState::Hooks hooks;
        hooks.getInstanceName = [this] { return instanceName; };
        hooks.setInstanceName = [this] (const juce::String& name) { instanceName = name; };
        hooks.onRestored = [this] { ++restoredCount; };
        hooks.restoreConversation = [this] (const juce::var& c) { restoredConversation = c; };
        hooks.setSafeMode = [this] (bool on) { safeModeCalls.add (on); };
        hooks.getTrack = [this] { return track; };
        hooks.setTrack = [this] (const juce::var& t) { track = t; };
        state = std::make_unique<SessionState> (chain, history, hooks);
    }

    juce::MemoryBlock saved()
    {
        juce::MemoryBlock bytes;
        state->getState (bytes);
        return bytes;
    }

    void restore (const juce::MemoryBlock& bytes, bool safeMode = false)
    {
        state->setState (bytes.getData(), (int) bytes.getSize(), safeMode);
    }

    static juce::String text (const juce::MemoryBlock& bytes) { return juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize()); }

    static juce::MemoryBlock bytesOf (const juce::String& text)
    {
        juce::MemoryBlock bytes;
        {
            // The stream has to end before bytes is returned, as its destructor trims the block to
            // the length written. writeString adds the closing zero.
            juce::MemoryOutputStream out (bytes, false);
            out.writeString (text);
        }
        return bytes;
    }
};
} // namespace morlex::test
