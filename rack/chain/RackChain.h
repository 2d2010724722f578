#pragma once

#include "catalogue/HostedInstance.h"
#include "catalogue/ValueStrings.h"
#include "rack/chain/DelayRing.h"
#include "rack/chain/LinearRamp.h"
#include "rack/chain/ManualEdits.h"
#include "rack/chain/OutputGuard.h"
#include "rack/chain/SlotLevels.h"
#include "rack/chain/StagingBuffer.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace morlex
{
class CrashGuard;
class ChainTaps;

/**
    The ordered list of at most 16 hosted plug-ins that the host's audio runs through, with
    the output gain, pan, output guard and rack bypass after them. Owned by RackProcessor (the
    capture renderer keeps a private copy of its own).

    Every edit happens on the message thread. The audio thread reads the list only while it
    holds the slots lock, which it merely tries to take: when it misses, the block passes
    through dry, delayed by the chain's latency. Hosted plug-ins are prepared, released and
    reset only on the message thread; a slot takes part in processing only while its prepared
    stamp equals the chain's generation, so a slot can be taken out of the audio path at once.
*/
class RackChain final
{
public:
    static constexpr int maxSlots = 16;
    /** The most latency the chain keeps a slot in time for (over 5 s at 192 kHz). A plug-in
        that reports more is taken at this figure: what it reports beyond is no delay any real
        plug-in has, and would make the delay lines it asks for larger than memory. */
    static constexpr int maxSlotLatencySamples = 1 << 20;

    /** The latency the chain keeps a plug-in in time for: what it reports, within 0 to
        maxSlotLatencySamples. */
    static int slotLatencyOf (juce::AudioProcessor& instance) noexcept
    {
        return juce::jlimit (0, maxSlotLatencySamples, instance.getLatencySamples());
    }

    /** Channel counts an instance ended up with after its last preparation. */
    struct SlotLayout
    {
        int mainIn = 0, mainOut = 0, totalIn = 0, totalOut = 0;

        int widest() const noexcept { return juce::jmax (totalIn, totalOut); }
        juce::String text() const;
        bool operator== (const SlotLayout& other) const noexcept;
        bool operator!= (const SlotLayout& other) const noexcept { return ! operator== (other); }
    };

    /** What the host prepared the chain for, and the generation that preparation opened. */
    struct Settings
    {
        double sampleRate = 44100.0;
        int blockSize = 512;
        int channels = 2;
        std::uint64_t generation = 1;
    };

    /** One slot: a hosted instance (null in a placeholder) and what the chain knows of it. */
    struct Slot
    {
        Slot() = default;
        ~Slot(); // releases the instance, detaches its edit listener, then deletes it

        HostedInstance instance;
        ParamAccess::ValueStrings valueStrings;
        std::unique_ptr<ManualEdits::Source> editSource;
        juce::PluginDescription description;
        juce::String presetName;          // labels lock
        bool presetEdited = false;        // labels lock
        std::atomic<bool> bypassed { false };
        SlotLayout layout;                // slots lock
        std::atomic<std::uint64_t> preparedStamp { 0 };
        std::uint64_t instanceId = 0;
        juce::var heldSlotJson;
        juce::String placeholderText;
        bool heldBack = false;
        juce::String dryReason;           // labels lock
        std::atomic<bool> dryFlag { false };
        std::atomic<bool> invalidOutput { false };
        // What the instance threw while it processed audio: the audio thread stores it only while
        // processThrew is clear and hands it over by setting the flag; the timer takes it, so the
        // exception is freed on the message thread.
        std::exception_ptr processException;
        std::atomic<bool> processThrew { false };
        bool tailThrowLogged = false;     // message thread
        juce::String statusText;          // labels lock
        std::int64_t lastIncidentMs = 0;
        int incidentCount = 0;
        bool guardBypassed = false;
        int latencySamples = 0;           // slots lock
        std::unique_ptr<DelayRing> delayRing; // slots lock

        JUCE_DECLARE_NON_COPYABLE (Slot)
    };
    using SlotPtr = std::unique_ptr<Slot>;

    /** The read-only copy of one slot handed to tools, state, presets and captures. */
    struct SlotInfo
    {
        int index = 0;
        juce::PluginDescription description;
        juce::String presetName;
        bool bypassed = false;
        SlotLayout layout;
        std::uint64_t instanceId = 0;
        bool placeholder = false;
        juce::String status;
        juce::var heldSlotJson;
        bool presetEdited = false;
        bool held = false;
        bool invalidOutput = false;
    };

    /** What a slot did that made the chain silence its piece and reset it. */
    enum class Incident
    {
        invalidAudio, // NaN or infinity in its output
        threw         // an exception out of its processing call
    };

    /** One slot that put out invalid audio, as handleInvalidAudio reports it to the timer. */
    struct InvalidAudioNotice
    {
        std::uint64_t instanceId = 0;
        juce::String name;
        bool bypassed = false;
        Incident incident = Incident::invalidAudio;
    };

    /** Whether trySetMainLayout leaves the buses after the first ones as they are. */
    enum class OtherBuses
    {
        keep,
        disable
    };

    /** One entry of replaceSlots: a new slot, or (without one) the kept slot with that id. */
    struct SlotEntry
    {
        std::uint64_t keepInstanceId = 0;
        SlotPtr slot;
    };

    /**
        While one exists, slots that leave the chain are parked rather than destroyed, so that
        instance pointers handed out earlier stay valid until the outermost operation ends.
        Message thread only.
    */
    class UseGuard final
    {
    public:
        explicit UseGuard (RackChain& chain);
        ~UseGuard();

    private:
        RackChain& chain;
        std::shared_ptr<std::atomic<bool>> chainAlive;
        JUCE_DECLARE_NON_COPYABLE (UseGuard)
    };

    /**
        Takes one slot out of the audio path for as long as it lives. On release the slot's
        stamp is put back, unless the chain was prepared again meanwhile or the slot went dry.
    */
    class HeldInstance final
    {
    public:
        HeldInstance (RackChain& chain, std::uint64_t instanceId);
        ~HeldInstance() { release(); }
        void release();

    private:
        RackChain& chain;
        std::uint64_t instanceId;
        std::uint64_t oldStamp = 0, generation = 0;
        bool found = false, released = false;
        JUCE_DECLARE_NON_COPYABLE (HeldInstance)
    };

    /** The play head every hosted instance sees: the host's, moved on by the piece offset. */
    class PieceHead final : public juce::AudioPlayHead
    {
    public:
        explicit PieceHead (const std::atomic<juce::AudioPlayHead*>& hostHead) : host (hostHead) {}

        juce::Optional<PositionInfo> getPosition() const override;
        bool canControlTransport() override;
        void transportPlay (bool shouldStartPlaying) override;
        void transportRecord (bool shouldStartRecording) override;
        void transportRewind() override;

        std::atomic<int> offset { 0 };
        std::atomic<double> rate { 44100.0 };

    private:
        const std::atomic<juce::AudioPlayHead*>& host;
    };

    /** The clock times the output guard's requested releases. */
    explicit RackChain (juce::AudioPluginFormatManager& formats, Clock clock = Clock::system());
    ~RackChain();

    // --- output stage: any thread; the audio thread reads them lock-free at its next block
    float getOutputGainDb() const noexcept { return outputGainDb.load(); }
    void setOutputGainDb (float gainDb) noexcept { outputGainDb.store (gainDb); }
    float getOutputPan() const noexcept { return outputPan.load(); }
    void setOutputPan (float pan) noexcept { outputPan.store (pan); }
    bool isRackBypassed() const noexcept { return rackBypassed.load(); }
    /** Returns whether the rack was bypassed before. */
    bool setRackBypassed (bool bypassed) noexcept { return rackBypassed.exchange (bypassed); }
    /** Offline rendering: the audio thread may wait for the lock, and the rack bypass is ignored. */
    bool isNonRealtime() const noexcept { return nonRealtime.load(); }
    /** Returns whether the chain rendered offline before. */
    bool setNonRealtime (bool offline) noexcept { return nonRealtime.exchange (offline); }

    // --- hooks and services: set by the processor on the message thread
    /** Called with each instance as it leaves the chain, before it is parked or destroyed. */
    void setRetiringHook (std::function<void (juce::AudioPluginInstance&)> hook) { retiringHook = std::move (hook); }
    /** Asked before a saved plug-in is loaded: "" lets it load, anything else is why it may not. */
    void setLoadGate (std::function<juce::String (const juce::PluginDescription&)> gate) { loadGate = std::move (gate); }
    bool hasLoadGate() const noexcept { return static_cast<bool> (loadGate); }
    /** The gate's answer for the description; "" without a gate. Message thread. */
    juce::String loadVeto (const juce::PluginDescription& description) const;
    /** Finds the installed copy of a saved plug-in that may have moved since it was saved. */
    void setInstalledLocator (std::function<std::optional<juce::PluginDescription> (const juce::PluginDescription&)> locator)
    {
        installedLocator = std::move (locator);
    }
    /** The installed copy the locator knows of; nothing without a locator. Message thread. */
    std::optional<juce::PluginDescription> locateInstalled (const juce::PluginDescription& saved) const;
    void setCrashGuard (CrashGuard* guard) noexcept { crashGuard = guard; }
    CrashGuard* getCrashGuard() const noexcept { return crashGuard; }

    // --- the chain's own services, for the threads each one names
    ManualEdits& getManualEdits() noexcept { return manualEdits; }
    OutputGuard& getOutputGuard() noexcept { return outputGuard; }
    const OutputGuard& getOutputGuard() const noexcept { return outputGuard; }
    SlotLevels& getSlotLevels() noexcept { return slotLevels; }

    // --- queries: any thread but the audio thread (off the message thread they take the slots lock)
    int size() const;
    int indexOfInstance (std::uint64_t instanceId) const;
    juce::AudioPluginInstance* processorAt (int index) const;
    std::uint64_t instanceIdAt (int index) const;
    std::vector<std::uint64_t> instanceIds() const;
    std::vector<SlotInfo> slotInfos() const;
    double playedSeconds() const noexcept { return played.load(); }
    std::uint64_t lockMissCount() const noexcept { return lockMisses.load(); }
    std::uint64_t unpreparedPieceCount() const noexcept { return unpreparedPieces.load(); }
    std::uint64_t nonFiniteOutputCount() const noexcept { return nonFiniteOutputs.load(); }
    std::uint64_t processExceptionCount() const noexcept { return processExceptions.load(); }
    Settings currentSettings() const;
    double tailLengthSeconds() const noexcept { return tailSeconds.load(); }

    // --- queries: message thread only, no lock
    ParamAccess::ValueStrings* valueCacheAt (int index) const;
    std::uint64_t revision() const;
    std::uint64_t parameterFingerprint() const;
    bool anyPluginEditorOpen();
    std::uint64_t editorEpoch() const noexcept { return editorEpochCount; }

    // --- slot edits: message thread only
    /** A slot around an instance the caller created, with the next instance id; not inserted. */
    SlotPtr makeSlot (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::PluginDescription& description);
    SlotPtr makePlaceholder (const juce::PluginDescription& description, const juce::var& heldSlotJson,
                             const juce::String& text, bool heldBack);
    /** Appends (replaceInstanceId 0) or replaces the slot with that id; false destroys the slot. */
    bool insertSlot (SlotPtr slot, std::uint64_t replaceInstanceId);
    /**
        Takes a slot that left the chain under the running use guard back in place of the slot
        with replaceInstanceId, which leaves instead: a replacement whose change was withdrawn
        is undone with the very instance and settings it replaced. False when the parked slot
        or the slot to replace is not there.
    */
    bool reinstateParked (std::uint64_t parkedInstanceId, std::uint64_t replaceInstanceId);
    bool moveSlot (int from, int to);
    void unloadSlot (int index);
    /** Returns the chain latency after the change. */
    int setBypass (int index, bool bypassed);
    void setPresetName (int index, const juce::String& name);
    void setPresetEdited (int index, bool edited);
    /** Rebuilds the list in the given order, only when nothing changed it since the call began. */
    void replaceSlots (std::vector<SlotEntry> entries);
    void replaceAll (std::vector<SlotPtr> newSlots);
    /**
        Runs work with the slots lock held, as an edit of the list holds it: meanwhile the audio
        thread passes its blocks through dry, delayed by the chain latency. work calls neither
        the chain nor a hosted plug-in: the lock is a spin lock and not re-entrant.
    */
    void withListLocked (const std::function<void()>& work);

    // --- loading: message thread only
    /**
        A created, configured and prepared slot for the description, with its saved state and
        parameter values applied; not inserted. Null with the reason in error on failure; never
        throws. The chain's crash guard brackets the load.
    */
    SlotPtr loadPlugin (const juce::PluginDescription& description, const juce::MemoryBlock* state,
                        const juce::var* parameterValues, juce::String& error);
    /** Asks for the canonical layout of that many channels on the first input and output bus. */
    static bool trySetMainLayout (juce::AudioProcessor& instance, int channels, OtherBuses otherBuses);

    // --- held instances and the timer's housekeeping: message thread only
    /**
        Runs work with the slot out of the audio path, then prepares it again when its layout
        changed. Returns "" or the dry notice of that preparation. An exception from work is
        passed on after the slot has been prepared again and released.
    */
    juce::String withHeldInstance (std::uint64_t instanceId, const std::function<void()>& work);
    /** Lets an idle VST3 instance apply parameter changes; false while the host is processing. */
    bool kickInstance (std::uint64_t instanceId, std::uint32_t intervalMs);
    /** Resets slots that put out NaN or infinity or threw while processing, and bypasses one at its third incident within 10 s. */
    std::vector<InvalidAudioNotice> handleInvalidAudio (std::int64_t nowMs);
    /** Logs, once per generation, slots the audio thread passed through for lack of staging room. */
    void logBypassedSlots();
    /** Prepares a held slot again when its layout changed or it was dry; "" or the dry notice. */
    juce::String reprepareSlot (std::uint64_t instanceId);

    // --- preparation (any thread unless noted)
    void prepare (double sampleRate, int blockSize, int channels);
    /** False when the release job could not be posted. */
    bool release();
    /** Runs fn on the message thread: at once there, else posted with a wait of at most 150 ms. */
    bool runOnMessageThread (std::function<void()> fn);
    void setHostPlayHead (juce::AudioPlayHead* head);
    /** The host's reset: the delay lines start from silence at the next block. Any thread. */
    void requestDelayLineReset() noexcept { resetDelayLines.store (true); }
    /** The next block starts from a known state, whatever the blocks before left behind: the
        delay lines silent, the output gain and pan at their values with no ramp, the bypass
        fade settled and the output guard as new. For a chain copy, whose renders must not
        hear each other. Any thread. */
    void restartProcessing() noexcept;
    /** The chain latency: recomputed on the message thread, the last value elsewhere. */
    int latencySamples();

    // message thread only
    SlotLayout prepareInstance (juce::AudioPluginInstance& instance, const Settings& settings);
    static juce::String layoutProblem (const SlotLayout& layout, int channels);
    /** Prepares the instance and judges its layout: "" or the reason it goes dry (threwText when it throws). */
    juce::String prepareChecked (juce::AudioPluginInstance& instance, const Settings& s, const char* threwText, SlotLayout& layout);
    juce::String setDryReason (Slot& slot, const juce::String& reason);
    void ensurePrepared (Slot& slot);
    /** Prepares every slot afresh (released, then prepared) at once on the calling thread; for a
        chain copy nothing processes. */
    void prepareNow();
    int updateLatency();
    void updateTailLength();

    // --- audio thread: wait-free in real time (no allocation, no lock wait, no logging)
    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, ChainTaps* taps);
    void processBypassed (juce::AudioBuffer<float>& buffer);
    static bool spreadMonoInput (juce::AudioBuffer<float>& buffer, int inputChannels);
    static bool isSupportedMainLayout (int inputs, int outputs);

private:
    friend class UseGuard;
    friend class HeldInstance;
    class AudioLock;

    // model
    bool onMessageThread() const;
    std::uint64_t nextInstanceId() { return ++instanceIdCounter; }
    void retire (SlotPtr slot);
    void destroyParked();
    Slot* findSlot (std::uint64_t instanceId) const; // caller holds the slots lock or is the message thread
    void clearDryReason (Slot& slot);
    static SlotLayout readLayout (juce::AudioProcessor& instance);
    void attachEditSource (Slot& slot);

    // preparation
    void runPrepareJob (const Settings& settings);
    void runReleaseJob (std::uint64_t generation);
    void sizeStaging (const Settings& settings); // slots lock held
    void clearDelayLines (bool includeChainRings) noexcept;

    // audio path
    void processPiece (juce::AudioBuffer<float>& piece, juce::MidiBuffer& midi, ChainTaps* taps);
    void processBypassedPiece (juce::AudioBuffer<float>& piece);
    /** levels: slot levels are measured in this piece; level is the piece's as it enters, and
        on return as it leaves the last slot. */
    bool runSlots (juce::AudioBuffer<float>& piece, juce::MidiBuffer& midi, ChainTaps* taps, bool levels,
                   SlotLevels::Stats& level);
    bool processSlot (Slot& slot, juce::AudioBuffer<float>& piece, juce::MidiBuffer& midi);
    /** False when the instance threw: the slot is flagged and what it threw kept for the timer. */
    bool callProcessBlock (Slot& slot, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept;
    bool feedMissRing (const juce::AudioBuffer<float>& piece) noexcept;
    /** True when it left every sample as it was (unity gains, no ramp). */
    bool applyGainAndPan (juce::AudioBuffer<float>& piece) noexcept;
    void applyBypassFade (juce::AudioBuffer<float>& piece, bool dryFed) noexcept;
    bool fullyBypassed() const noexcept;
    void stageMidi (const juce::MidiBuffer& midi, int start, int length) noexcept;
    enum class OfflineWait
    {
        forPreparation,
        forInvalidService
    };
    /** Offline only: waits in 1 ms sleeps, at most the wait limit; false when the lock was lost. */
    bool waitOffline (AudioLock& lock, OfflineWait wait);

    // output stage, any thread
    std::atomic<float> outputGainDb { 0.0f };
    std::atomic<float> outputPan { 0.0f };
    std::atomic<bool> rackBypassed { false };
    std::atomic<bool> nonRealtime { false };

    // hooks, set and called on the message thread
    std::function<void (juce::AudioPluginInstance&)> retiringHook;
    std::function<juce::String (const juce::PluginDescription&)> loadGate;
    std::function<std::optional<juce::PluginDescription> (const juce::PluginDescription&)> installedLocator;

    // declared before the slots, so that they outlive every slot whose edit source reports to them
    ManualEdits manualEdits;
    OutputGuard outputGuard;
    SlotLevels slotLevels;

    juce::AudioPluginFormatManager& formatManager;

    // settings, guarded by the settings lock; the generation is mirrored for the audio thread
    mutable juce::SpinLock settingsLock;
    Settings settings;
    std::atomic<std::uint64_t> generationMirror { 1 };

    // the list and everything the audio path reads of it, guarded by the slots lock
    mutable juce::SpinLock slotsLock;
    mutable juce::SpinLock labelsLock;
    std::vector<SlotPtr> slots;
    StagingBuffer staging;
    std::unique_ptr<DelayRing> dryRing;

    // latency and tail, written by the preparation, read anywhere
    std::atomic<int> latency { 0 };
    std::atomic<double> tailSeconds { 0.0 };
    std::atomic<juce::AudioPlayHead*> hostPlayHead { nullptr };
    PieceHead pieceHead { hostPlayHead };

    // services and bookkeeping, message thread
    CrashGuard* crashGuard = nullptr;
    std::uint64_t instanceIdCounter = 0;
    std::uint64_t editorEpochCount = 0;
    int useCount = 0;
    std::vector<SlotPtr> parked;
    std::shared_ptr<std::atomic<bool>> alive;
    int handedMissChannels = 0, handedMissSize = 0;

    // audio path
    std::atomic<int> preparedBlockSize { 0 };
    std::atomic<double> rampRate { 44100.0 };
    juce::MidiBuffer stagedMidi;
    DelayRing* missRing = nullptr;                      // audio thread's own
    std::atomic<DelayRing*> newMissRing { nullptr };    // message thread -> audio thread
    std::atomic<DelayRing*> retiredMissRing { nullptr }; // audio thread -> message thread
    LinearRamp<double> leftRamp, rightRamp;
    std::atomic<bool> gainRampReset { true };
    /** The gains of the last gain and pan, so that a piece with the same ones skips the maths. */
    struct OutputGains
    {
        float gainDb = std::numeric_limits<float>::quiet_NaN(), pan = 0.0f;
        bool stereo = false;
        double left = 1.0, right = 1.0;
    } outputGains;
    LinearRamp<float> bypassFade;
    std::atomic<bool> bypassFadeReset { true };
    std::atomic<bool> resetDelayLines { true };
    bool bypassPathRan = false;
    std::atomic<std::uint32_t> bypassNeeded { 0 };
    std::atomic<std::uint64_t> lockMisses { 0 }, unpreparedPieces { 0 }, nonFiniteOutputs { 0 }, processExceptions { 0 };
    std::atomic<double> played { 0.0 };
    std::atomic<std::uint32_t> lastProcessMs { 0 };
    std::int64_t waitLimitMs = 2000;
    std::uint64_t gaveUpGeneration = 0, gaveUpInvalidCount = 0;
    std::atomic<bool> invalidServiceStarted { false };
    std::uint32_t loggedBypassBits = 0;      // message thread
    std::uint64_t loggedBypassGeneration = 0; // message thread

    JUCE_DECLARE_NON_COPYABLE (RackChain)
};
} // namespace morlex
