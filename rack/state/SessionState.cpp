/*
 * Keeps a finished project state block at hand, so that a host can ask for it on any thread.
 * setState stores the host's bytes and applyPending restores them on the message thread; rebuild
 * goes the other way, from chain to snapshot to text to a published block. getState copies the
 * published block, after bringing it up to date when called on the message thread. Two sequence
 * numbers tell whether a restore is still waiting, and no build is published while one is.
 * stateMutex guards the published and pending blocks and the sequence check.
 */
#include "rack/state/SessionState.h"

#include "platform/JsonLimits.h"
#include "catalogue/PluginCalls.h"

namespace morlex
{
namespace
{
constexpr std::uint32_t editorOpenBuildMs = 2000;  // host requests while an editor is open
constexpr std::uint32_t periodicBuildMs = 30000;   // timer builds while an editor is open or the rack keeps changing
constexpr double slowSaveMs = 50.0;

bool onMessageThread() { return juce::MessageManager::existsAndIsCurrentThread(); }

// The counter has 32 bits and wraps after about 49 days, which is why times are compared by their
// difference and not by order.
std::uint32_t nowMs() { return juce::Time::getMillisecondCounter(); }
} // namespace

SessionState::SessionState (RackChain& c, UndoHistory& h, Hooks hk)
    : chain (c), history (h), hooks (std::move (hk)), alive (std::make_shared<std::atomic<bool>> (true))
{
    if (onMessageThread())
    {
        rebuild (nullptr);
    }
    else
    {
        // Plug-ins are asked on the message thread only, so an empty state stands in until the
        // first build.
        const std::lock_guard<std::mutex> lock (stateMutex);
        cachedBlock = makeEmptyState();
    }
}

SessionState::~SessionState()
{
    alive->store (false);
}

bool SessionState::restorePending() const
{
    // The caller must hold stateMutex. isRestorePending takes the lock itself, so it must not be
    // called with the lock held.
    return pendingSequence != appliedSequence;
}

bool SessionState::isRestorePending() const
{
    const std::lock_guard<std::mutex> lock (stateMutex);
    return restorePending();
}

void SessionState::setState (const void* data, int size, bool safeMode)
{
    if (data == nullptr || size <= 0)
        return;

    ProjectState::Block block = std::make_shared<const juce::MemoryBlock> (data, (size_t) size);
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        // Published at once, so a host that saves before the restore has run gets its own bytes
        // back.
        cachedBlock = block;
        pendingBlock = block;
        // Safe mode sticks when restores pile up: a safe one followed by a normal one before
        // either is applied runs the second in safe mode.
        pendingSafeMode = pendingSafeMode || safeMode;
        ++pendingSequence;
    }

    if (onMessageThread())
    {
        applyPending();
        return;
    }

    // Posting never blocks the host's thread; a message that arrives after this object is
    // gone finds the flag cleared and does nothing.
    juce::MessageManager::callAsync ([this, flag = alive]
    {
        if (flag->load())
            applyPending();
    });
}

void SessionState::applyPending()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (applying)
        return;

    // A nested call returns above and leaves its restore to the loop below; the flag is cleared
    // even when applyState throws.
    const juce::ScopedValueSetter<bool> clearWhenDone (applying, true, false);

    std::unique_lock<std::mutex> lock (stateMutex);
    while (pendingBlock != nullptr && restorePending())
    {
        auto block = pendingBlock;
        const auto sequence = pendingSequence;
        const bool safeMode = pendingSafeMode;
        pendingSafeMode = false;

        // Released while plug-ins load, so a host thread in setState or getState does not wait for
        // them. A restore that arrives meanwhile raises pendingSequence, and the loop goes round
        // again with the newer block.
        lock.unlock();
        applyState (std::move (block), sequence, safeMode);
        lock.lock();
    }
}

void SessionState::getState (juce::MemoryBlock& out)
{
    if (onMessageThread())
    {
        applyPending();
        if (! savingBlocked && ! isRestorePending() && buildDue())
            rebuild (nullptr);
    }

    ProjectState::Block block;
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        block = cachedBlock;
    }

    // A published block never changes, so its bytes are copied outside the lock.
    if (block != nullptr)
        out.replaceAll (block->getData(), block->getSize());
    else
        out.reset();
}

bool SessionState::buildDue()
{
    if (! built || chain.parameterFingerprint() != builtFingerprint)
        return true;

    // An open editor allows a build every 2 s even with an unchanged fingerprint: 1.5 s after the
    // last build the host gets the cached block, after 2 s a new one.
    if (chain.anyPluginEditorOpen())
        return nowMs() - lastBuildMs >= editorOpenBuildMs;

    return ! hasBaseline || (std::int64_t) chain.editorEpoch() != baseline.editorEpoch;
}

juce::String SessionState::stateJsonText (const ChainSnapshot& snapshot) const
{
    const auto name = hooks.getInstanceName ? hooks.getInstanceName() : juce::String ("Rack");
    const auto track = hooks.getTrack ? hooks.getTrack() : juce::var();
    return ProjectState::stateText (snapshot, name, track);
}

ProjectState::Block SessionState::makeStateBlock (const juce::String& text) const
{
    return ProjectState::blockFromText (conversation.isVoid() ? text : ProjectState::spliceConversation (text, conversationText));
}

const ChainSnapshot* SessionState::rebuild (const ChainSnapshot* given)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (isRestorePending())
        return nullptr;

    // While saving is blocked, an unchanged rack is not built. Once the fingerprint differs a
    // build may run, and its success lifts the block.
    if (savingBlocked && chain.parameterFingerprint() == blockedFingerprint)
        return nullptr;

    // A plug-in may cause another rebuild while it is being asked for its state. The inner build
    // then has the higher number, and the outer one drops its older result.
    const auto generation = ++buildGeneration;
    lastBuildMs = nowMs();
    // Taken before the capture, so a parameter that moves during it leaves a mismatch and leads to
    // another build.
    const auto fingerprint = chain.parameterFingerprint();
    const auto started = juce::Time::getMillisecondCounterHiRes();

    ChainSnapshot snapshot;
    juce::String text;
    ProjectState::Block block;

    if (const auto thrown = callCatching ([&]
                                          {
                                              snapshot = given != nullptr ? *given
                                                                          : ChainSnapshot::capture (chain, hasBaseline ? &baseline : nullptr);
                                              text = stateJsonText (snapshot);
                                              block = makeStateBlock (text);
                                          }))
    {
        juce::Logger::writeToLog ("[Halvardin] saving the project state: a plugin threw"
                                  + (thrown->isEmpty() ? juce::String() : " (" + *thrown + ")")
                                  + "; the host keeps the state saved before");
        return nullptr;
    }

    logSlowSave (juce::Time::getMillisecondCounterHiRes() - started);

    if (buildGeneration != generation)
        return nullptr;

    // Must run before stateText is overwritten below, because the start of a hold copies the old
    // text into heldText.
    const auto held = keepsPublished();
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        // A host thread may have queued a restore during the capture. Testing under the same lock
        // as the write keeps this block from replacing the host's bytes.
        if (restorePending())
            return nullptr;
        if (! held)
            cachedBlock = block;
    }

    stateText = text;
    lastBuiltBlock = block;
    builtFingerprint = fingerprint;
    built = true;
    baseline = std::move (snapshot);
    hasBaseline = true;
    savingBlocked = false;
    return &baseline;
}

void SessionState::periodicCheck (std::uint32_t now)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (savingBlocked || isRestorePending())
        return;

    const auto fingerprint = chain.parameterFingerprint();

    if (built && fingerprint == builtFingerprint)
    {
        changing = false;
        if (chain.anyPluginEditorOpen())
        {
            if (now - lastBuildMs >= periodicBuildMs)
                rebuild (nullptr);
        }
        else if (! hasBaseline || (std::int64_t) chain.editorEpoch() != baseline.editorEpoch)
        {
            rebuild (nullptr);
        }
        return;
    }

    if (changing && fingerprint != changingFingerprint)
    {
        // Still changing: save at most every 30 s until it settles.
        changingFingerprint = fingerprint;
        if (now - lastChangeBuildMs >= periodicBuildMs)
        {
            rebuild (nullptr);
            lastChangeBuildMs = now;
        }
        return;
    }

    // Reached at the first change and again once a changing rack has stood still for one check.
    // With fingerprints A (built), B, C, C, the B builds here, the first C waits and the second C
    // builds here.
    changing = true;
    changingFingerprint = fingerprint;
    lastChangeBuildMs = now;
    rebuild (nullptr);
}

void SessionState::refreshNow()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (savingBlocked || isRestorePending())
        return;

    // Asking plug-ins for their state can make them report parameter changes of their own.
    chain.getManualEdits().endProgramEdit();
    rebuild (nullptr);
    chain.getManualEdits().endProgramEdit();
}

bool SessionState::refreshAfterProgramEdit()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (savingBlocked || isRestorePending())
        return false;

    rebuild (nullptr);
    chain.getManualEdits().endProgramEdit();
    return true;
}

const ChainSnapshot* SessionState::baselineSnapshot() const
{
    // While a restore waits, the baseline describes a rack that is about to be replaced.
    return hasBaseline && ! isRestorePending() ? &baseline : nullptr;
}

bool SessionState::setConversation (const juce::var& newConversation)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto text = ProjectState::jsonLine (newConversation);
    if (text == conversationText && newConversation.isVoid() == conversation.isVoid())
        return false;

    conversation = newConversation.clone();
    conversationText = text;

    // The new conversation is stored by now, and the next build picks it up.
    if (applying || savingBlocked)
        return false;

    if (keepsPublished())
    {
        // During a hold the host goes on seeing the held rack, but with the new conversation. The
        // latest rack text gets it too, ready for the end of the hold.
        auto replacement = makeStateBlock (heldText);
        {
            const std::lock_guard<std::mutex> lock (stateMutex);
            if (restorePending())
                return false;
            cachedBlock = std::move (replacement);
        }
        lastBuiltBlock = makeStateBlock (stateText);
        return true;
    }

    ProjectState::Block current;
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        if (restorePending() || cachedBlock == nullptr)
            return false;
        current = cachedBlock;
    }

    if (current != lastBuiltBlock)
    {
        // The cached block holds a host's restored bytes: carry them on without their old conversation.
        juce::var document;
        if (parseJsonLimited (ProjectState::textFromBytes (*current), document).failed() || ! document.isObject())
            return false;
        // Without this the spliced text would carry the member twice.
        document.getDynamicObject()->removeProperty ("conversation");
        stateText = ProjectState::jsonLine (document);
    }

    auto replacement = makeStateBlock (stateText);
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        // Another block may have been published since the copy was taken, such as a host's
        // restore; that one stays.
        if (restorePending() || cachedBlock != current)
            return false;
        cachedBlock = replacement;
    }
    lastBuiltBlock = std::move (replacement);
    return true;
}

bool SessionState::keepsPublished()
{
    const auto keep = built && hooks.keepPublished && hooks.keepPublished();
    // Copied on entering the hold only, so later builds can move stateText on while heldText stays
    // what the host sees.
    if (keep && ! publishHeld)
        heldText = stateText;
    publishHeld = keep;
    return keep;
}

void SessionState::checkPublishedHold()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! publishHeld || keepsPublished())
        return;

    // keepsPublished has just ended the hold, so the newest build, kept back until now, is
    // published.
    const std::lock_guard<std::mutex> lock (stateMutex);
    if (! restorePending() && lastBuiltBlock != nullptr)
        cachedBlock = lastBuiltBlock;
}

void SessionState::logSlowSave (double ms)
{
    if (ms <= slowSaveMs)
    {
        // A quick save forgets the list, so the next slow one is logged even with the same
        // plug-ins; slow saves in a row with one list are logged once.
        slowSaveNames = {};
        return;
    }

    juce::StringArray names;
    for (const auto& info : chain.slotInfos())
        names.add (info.description.name);
    const auto list = names.isEmpty() ? juce::String ("no plugins") : names.joinIntoString (", ");

    if (list == slowSaveNames)
        return;

    slowSaveNames = list;
    juce::Logger::writeToLog ("[Halvardin] saving the project state took " + juce::String (juce::roundToInt (ms))
                              + " ms on the message thread (" + list + ")");
}
} // namespace morlex
