#pragma once

#include "agent/ActivityLog.h"
#include "agent/ToolDispatcher.h"
#include "catalogue/CrashGuard.h"
#include "surfaces/window/HostedEditorWindows.h"
#include "catalogue/PluginScanner.h"
#include "chat/ChatSession.h"
#include "measure/meters/Meters.h"
#include "measure/capture/ShadowRender.h"
#include "rack/chain/InputHistory.h"
#include "plugin/MuteRamp.h"
#include "plugin/OutputTrimRamp.h"
#include "rack/chain/RackChain.h"
#include "rack/state/SessionState.h"
#include "platform/Clock.h"
#include "platform/ThreadLog.h"
#include "rack/state/TrackIdentity.h"
#include "rack/state/UndoHistory.h"
#include "surfaces/window/EditorHost.h"
#include "surfaces/hub/SessionHub.h"
#include "surfaces/window/UiBridge.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace morlex
{
/**
    The plug-in's audio processor, one per instance, and the composition root of the rack:
    it owns every per-instance part, builds them in the order of its members, wires them to
    each other and to the process-wide services, and destroys them in reverse order.

    The host's audio thread calls processBlock; the host may call the preparation and the
    state entry points on threads of its own; everything else (the timer, the hooks, the tool
    handlers) runs on the message thread.
*/
class RackProcessor final : public juce::AudioProcessor,
                            public EditorHost,
                            private juce::Timer
{
public:
    static constexpr const char* version = HALVARDIN_VERSION; // the project version, from the build

    /** What the host's play head said for one block. */
    struct HostPosition
    {
        bool playing = true;
        double tempo = 0.0;
        std::int64_t position = -1;
        juce::AudioPlayHead::PositionInfo info;
    };

    /** The clock is the system's in a host; tests pass one they move by hand. */
    explicit RackProcessor (Clock clock = Clock::system());
    ~RackProcessor() override;

    //==============================================================================
    // The framework's entry points.
    const juce::String getName() const override { return "Halvardin"; }

    // the host's choice of thread
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;
    void memoryWarningReceived() override;

    // audio thread: wait-free
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    // any thread
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    void reset() override;
    void setNonRealtime (bool isNonRealtime) noexcept override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // message thread
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Halvardin"; }
    void changeProgramName (int, const juce::String&) override {}

    // the host's state thread or the message thread
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    // the host's choice of thread
    void updateTrackProperties (const TrackProperties& properties) override;

    //==============================================================================
    // Track identity: any thread unless noted.
    static juce::String sanitiseName (const juce::String& name) { return TrackIdentity::sanitiseName (name); }
    juce::var identityJson() const { return identity.toJson(); }
    juce::String trackName() const { return identity.name(); }
    /** Message thread: the identity of a restored project state; true when it changed. */
    bool setIdentity (const juce::var& track);

    //==============================================================================
    // Wiring, message thread.
    std::optional<juce::PluginDescription> locateInstalledPlugin (const juce::PluginDescription& saved);
    juce::String loadVeto (const juce::PluginDescription& description);

    void handleChatToolCall (const juce::String& tool, const juce::var& args,
                             std::function<void (const juce::var&)> reply, std::function<bool()> stillWanted);
    void handleHubToolCall (const juce::String& tool, const juce::var& args,
                            std::function<void (const juce::var&)> reply, std::function<bool()> stillWanted);
    std::unique_ptr<ChatEngine> makeChatEngine();
    void reloadChatEngine();
    UiBridge::Hooks uiHooks();
    SessionState::Hooks sessionHooks();

    /** False when MORLEX_NO_HUB is set or the host only inspects plug-ins (unless forced). */
    static bool hubAllowed();
    juce::var hubStatus() const;
    juce::var activityJson() const { return activity.toJson(); }
    juce::String diagnosticsReport() override;

    //==============================================================================
    // What the rack's window needs of it (EditorHost), message thread.
    UiBridge& uiBridge() override { return bridge; }
    void detachHostedEditors() override { editorWindows.detachFromEditor(); }
    std::int64_t rackRevision() const override { return tools.getRevision(); }
    bool isRackBypassed() const override { return chain.isRackBypassed(); }
    bool setRackBypassed (bool bypassed) override { return chain.setRackBypassed (bypassed); }
    void setCompareTrim (float dB, bool keepWhileRackOff) override { trim.set (dB, keepWhileRackOff, tools.getRevision()); }
    void setCompareDuck (bool down, std::uint32_t nowMs) override { mute.set (down, nowMs); }
    void setComparison (Comparison* windowComparison) override { comparison = windowComparison; }
    void keepDraft (const juce::String& text) override { windowDraft = text; }
    juce::String keptDraft() const override { return windowDraft; }

    /** Tells the host that the state changed: at most once every 500 ms, only when it did. */
    void notifyHost();
    void updateIdleState();

    //==============================================================================
    // The parts, for the rack's own window and for tests.
    RackChain& getChain() noexcept { return chain; }
    ToolDispatcher& getTools() noexcept { return tools; }
    ShadowRender& getCaptureRenderer() noexcept { return shadowRender; }
    HostedEditorWindows& getEditorWindows() noexcept { return editorWindows; }
    OutputTrimRamp& getOutputTrim() noexcept { return trim; }
    MuteRamp& getMute() noexcept { return mute; }
    UiBridge& getBridge() noexcept { return bridge; }
    Meters& getMeters() noexcept { return meters; }
    ChatSession* getChat() noexcept { return chat.get(); }
    CrashGuard& getCrashGuard() noexcept { return crashGuard; }
    PluginScanner& getCatalogue() noexcept { return catalogue; }
    SessionState& getSession() noexcept { return session; }
    UndoHistory& getHistory() noexcept { return history; }
    const juce::String& getHubId() const noexcept { return hubId; }
    const juce::String& getRackName() const noexcept { return rackName; }
    bool isSafeModeOn() const noexcept { return safeMode.load(); }

    /** The safe-mode decision of one restore; elapsed counts from the instance's first restore. */
    static bool restoreRunsInSafeMode (bool forced, bool keysHeld, bool sticky, std::uint32_t elapsedMs) noexcept;

private:
    // audio thread
    void trackPeak (std::atomic<float>& peak, const juce::AudioBuffer<float>& buffer) noexcept;
    void applyOutputTrim (juce::AudioBuffer<float>& buffer) noexcept { trim.process (buffer); }
    void applyMute (juce::AudioBuffer<float>& buffer) noexcept { mute.process (buffer); }
    HostPosition hostPosition (juce::AudioPlayHead* head) const noexcept;
    void processInput (juce::AudioBuffer<float>& buffer);

    // message thread
    void timerCallback() override;
    /** The three steps that end the rack's background work; safe to run more than once. */
    void stopBackgroundWork (const char* event);
    void reportLatency();
    /** A change from outside the window meets Current: a comparison at Previous puts its steps back first. */
    void endComparisonBefore (const juce::String& tool, const juce::var& args);
    std::int64_t stateHash() const;
    void tellHost();
    void sendNotification();
    void onConversationChanged();
    /** The chat as the project keeps it; none for a chat with nothing in it, as a new rack
        saves, so that a project saved, reopened and saved unchanged keeps its bytes. */
    juce::var conversationToSave() const;
    /** Carries a changed conversation into the saved state; the timer's, and before the host's save. */
    void saveConversation();
    void noteLatencyChange();
    void flushPendingNotification();
    void checkInvalidAudio();
    void checkHandEdits();
    void onRestored();

    bool hostNotified = false;
    bool notifyPending = false;
    bool conversationChanged = false;
    std::int64_t lastStateHash = 0;
    std::uint32_t lastNotifyMs = 0;
    int lastLatency = -1;
    bool latencyNoteShown = false;
    std::uint32_t lastLatencyNoteMs = 0;
    std::atomic<bool> hostPlaying { false };

    const Clock clock; // every time the processor reads, and its chain's
    juce::AudioPluginFormatManager formatManager;
    PluginScanner catalogue { formatManager, PluginScanner::defaultFolder() };
    CrashGuard crashGuard { PluginScanner::defaultFolder() };

    std::atomic<bool> safeMode { false };
    std::atomic<bool> firstRestoreSeen { false };
    std::atomic<std::uint32_t> firstRestoreMs { 0 };
    std::atomic<bool> safeModeSticky { false };

    RackChain chain { formatManager, clock };
    UndoHistory history { chain, 50, 64ull * 1024 * 1024 };
    Meters meters;
    std::atomic<std::int64_t> lastToolCallMs { -1 };
    // The open window's comparison, asked by the project state, so it is set before that is built.
    Comparison* comparison = nullptr;
    // The window's unsent composer text, from one window of this rack to the next.
    juce::String windowDraft;
    InputHistory inputHistory;
    ShadowRender shadowRender { formatManager };
    ThreadLog threadLog;

    juce::String hubId;
    juce::String rackName { "Rack" };
    juce::String lastHubTrack;
    TrackIdentity identity;
    std::atomic<bool> identityDirty { false };

    ActivityLog activity;
    SessionState session;
    ToolDispatcher tools;

    std::atomic<float> inputPeak { 0.0f }, outputPeak { 0.0f };
    OutputTrimRamp trim;
    MuteRamp mute;
    HostedEditorWindows editorWindows { chain };
    std::unique_ptr<ChatSession> chat;
    UiBridge bridge;
    int timerTicks = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackProcessor)
};
} // namespace morlex
