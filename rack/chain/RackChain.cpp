// The chain's model: its slots, their identities and summaries, and every edit of the list.
#include "rack/chain/RackChain.h"

#include "catalogue/PluginCalls.h"

#include <algorithm>
#include <cstring>

namespace morlex
{
namespace
{
constexpr std::uint64_t fnvPrime = 0x100000001b3ull;

// One xor-and-multiply step in the style of FNV-1a, taken on a whole 64-bit value and not byte by
// byte. The result depends on the order of the calls.
void mix (std::uint64_t& h, std::uint64_t value) noexcept { h = (h ^ value) * fnvPrime; }
void mixText (std::uint64_t& h, const juce::String& text) noexcept { mix (h, (std::uint64_t) text.hashCode64()); }

std::uint64_t floatBits (float value) noexcept
{
    // Copied bit for bit, since a cast to an integer would turn 0.25 and 0.75 both into 0 and hide
    // a change.
    std::uint32_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    return bits;
}

void logLine (const juce::String& text) { juce::Logger::writeToLog ("[RackChain] " + text); }
} // namespace

//==============================================================================
juce::String RackChain::SlotLayout::text() const
{
    return "main " + juce::String (mainIn) + " in / " + juce::String (mainOut) + " out, total "
           + juce::String (totalIn) + " in / " + juce::String (totalOut) + " out";
}

bool RackChain::SlotLayout::operator== (const SlotLayout& other) const noexcept
{
    return mainIn == other.mainIn && mainOut == other.mainOut && totalIn == other.totalIn && totalOut == other.totalOut;
}

RackChain::Slot::~Slot()
{
    if (instance == nullptr)
        return;
    if (const auto thrown = callCatching ([this] { instance->releaseResources(); }))
        logLine (withThrowText (description.name + " threw while it was released", *thrown));
    // The listener goes before the instance; otherwise the plug-in would hold a pointer to a
    // destroyed Source while it shuts down.
    if (editSource != nullptr)
    {
        instance->removeListener (editSource.get());
        editSource.reset();
    }
    processException = nullptr; // what the plug-in threw may need the plug-in's own code to be destroyed
    instance.reset();
}

//==============================================================================
RackChain::UseGuard::UseGuard (RackChain& c) : chain (c), chainAlive (c.alive) { ++chain.useCount; }

RackChain::UseGuard::~UseGuard()
{
    // The rack may have gone while the user waited (a render, a plug-in's own message loop);
    // the chain's destructor then freed the parked slots itself.
    if (! chainAlive->load())
        return;
    // The last guard to end destroys what retire has parked: with two nested guards the count goes
    // 2, 1, 0 and the slots go at 0.
    if (--chain.useCount <= 0)
    {
        chain.useCount = 0;
        chain.destroyParked();
    }
}

// Sets the slot's preparedStamp to 0 during the hold and remembers the old stamp together with the
// chain's generation. An unknown id leaves found false, and release then changes nothing.
RackChain::HeldInstance::HeldInstance (RackChain& c, std::uint64_t id) : chain (c), instanceId (id)
{
    const juce::SpinLock::ScopedLockType lock (chain.slotsLock);
    if (auto* slot = chain.findSlot (id))
    {
        oldStamp = slot->preparedStamp.exchange (0);
        generation = chain.generationMirror.load();
        found = true;
    }
}

void RackChain::HeldInstance::release()
{
    if (released)
        return;
    released = true;
    if (! found)
        return;
    const juce::SpinLock::ScopedLockType lock (chain.slotsLock);
    if (chain.generationMirror.load() != generation)
        return;
    // Looked up again, because the slot may have left the list since. The old stamp comes back
    // only over a 0, so a newer stamp set meanwhile is kept, and a slot marked dry is left as it
    // is.
    if (auto* slot = chain.findSlot (instanceId); slot != nullptr && slot->preparedStamp.load() == 0 && ! slot->dryFlag.load())
        slot->preparedStamp.store (oldStamp);
}

//==============================================================================
RackChain::RackChain (juce::AudioPluginFormatManager& formats, Clock clock)
    : outputGuard (std::move (clock)), formatManager (formats), alive (std::make_shared<std::atomic<bool>> (true))
{
    // Room for a full chain is taken now, so that a push_back under the spin lock does not have to
    // allocate.
    slots.reserve (maxSlots);
    parked.reserve (maxSlots);
    stagedMidi.ensureSize (16384);
}

RackChain::~RackChain()
{
    // Must come first: a UseGuard that outlives the chain reads this flag through its own shared
    // pointer and then leaves the chain's memory alone.
    alive->store (false);
    // With the count at 0, retire destroys the slots below at once instead of parking them.
    useCount = 0;
    delete missRing;
    delete newMissRing.exchange (nullptr);
    delete retiredMissRing.exchange (nullptr);
    missRing = nullptr;

    std::vector<SlotPtr> leaving;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        leaving.swap (slots);
    }
    for (auto& slot : leaving)
        retire (std::move (slot));
    destroyParked();
}

bool RackChain::onMessageThread() const { return juce::MessageManager::existsAndIsCurrentThread(); }

RackChain::Slot* RackChain::findSlot (std::uint64_t instanceId) const
{
    // Takes no lock itself: HeldInstance calls it with slotsLock held, and one thread cannot enter
    // a JUCE SpinLock twice. Id 0 stands for no instance.
    if (instanceId == 0)
        return nullptr;
    for (const auto& slot : slots)
        if (slot->instanceId == instanceId)
            return slot.get();
    return nullptr;
}

RackChain::Settings RackChain::currentSettings() const
{
    // Returns a copy, which lets the list edits fetch it before they take slotsLock and so avoid
    // holding both locks.
    const juce::SpinLock::ScopedLockType lock (settingsLock);
    return settings;
}

//==============================================================================
namespace
{
/** Takes the slots lock only off the message thread. */
class ListReadLock final
{
public:
    // Reading without the lock on the message thread is right only while the list is edited on
    // that thread alone. The edits still lock, to keep readers on other threads out.
    ListReadLock (juce::SpinLock& lock, bool needed) : spin (needed ? &lock : nullptr)
    {
        if (spin != nullptr)
            spin->enter();
    }
    ~ListReadLock()
    {
        if (spin != nullptr)
            spin->exit();
    }

private:
    juce::SpinLock* spin;
};
} // namespace

int RackChain::size() const
{
    const ListReadLock lock (slotsLock, ! onMessageThread());
    return (int) slots.size();
}

int RackChain::indexOfInstance (std::uint64_t instanceId) const
{
    if (instanceId == 0)
        return -1;
    const ListReadLock lock (slotsLock, ! onMessageThread());
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i]->instanceId == instanceId)
            return (int) i;
    return -1;
}

// Null for a bad index and also for a placeholder. The lock ends with the call, so the pointer
// lasts only as long as the slot; an open UseGuard keeps retire from destroying it.
juce::AudioPluginInstance* RackChain::processorAt (int index) const
{
    const ListReadLock lock (slotsLock, ! onMessageThread());
    if (index < 0 || index >= (int) slots.size())
        return nullptr;
    return slots[(size_t) index]->instance.get();
}

std::uint64_t RackChain::instanceIdAt (int index) const
{
    const ListReadLock lock (slotsLock, ! onMessageThread());
    if (index < 0 || index >= (int) slots.size())
        return 0;
    return slots[(size_t) index]->instanceId;
}

std::vector<std::uint64_t> RackChain::instanceIds() const
{
    std::vector<std::uint64_t> ids;
    ids.reserve (maxSlots);
    const ListReadLock lock (slotsLock, ! onMessageThread());
    for (const auto& slot : slots)
        ids.push_back (slot->instanceId);
    return ids;
}

std::vector<RackChain::SlotInfo> RackChain::slotInfos() const
{
    std::vector<SlotInfo> infos;
    infos.reserve (maxSlots);
    const bool otherThread = ! onMessageThread();
    const ListReadLock lock (slotsLock, otherThread);
    // Taken after slotsLock; other code that needs both must keep this order, or two threads can
    // block each other. It covers the preset fields, which setPresetName and setPresetEdited
    // change without slotsLock.
    const ListReadLock labels (labelsLock, otherThread);
    for (size_t i = 0; i < slots.size(); ++i)
    {
        const auto& slot = *slots[i];
        SlotInfo info;
        info.index = (int) i;
        info.description = slot.description;
        info.presetName = slot.presetName;
        info.bypassed = slot.bypassed.load();
        info.layout = slot.layout;
        info.instanceId = slot.instanceId;
        info.placeholder = slot.instance == nullptr;
        if (info.placeholder)
            info.status = slot.placeholderText;
        else
            info.status = slot.dryReason.isNotEmpty() ? slot.dryReason : slot.statusText;
        info.heldSlotJson = slot.heldSlotJson;
        info.presetEdited = slot.presetEdited;
        info.held = info.placeholder && slot.heldBack;
        info.invalidOutput = slot.invalidOutput.load();
        infos.push_back (std::move (info));
    }
    return infos;
}

ParamAccess::ValueStrings* RackChain::valueCacheAt (int index) const
{
    // No lock is taken and the pointer leads into the slot itself, so it is void once the slot is
    // destroyed.
    if (index < 0 || index >= (int) slots.size() || slots[(size_t) index]->instance == nullptr)
        return nullptr;
    return &slots[(size_t) index]->valueStrings;
}

// Hashes the chain's state into one number, so that a caller can notice a change by comparing two
// results. Slots are mixed in list order, which makes a move show up as well as an edit. State
// that is not mixed in here changes unnoticed.
std::uint64_t RackChain::revision() const
{
    std::uint64_t h = ((std::uint64_t) slots.size() ^ 0x14650fb0739d0383ull) * fnvPrime;
    for (const auto& slot : slots)
    {
        mix (h, slot->instanceId);
        mix (h, slot->bypassed.load() ? 1 : 2);
        mixText (h, slot->description.fileOrIdentifier);
        mixText (h, slot->description.name);
        mixText (h, slot->presetName);
        mix (h, slot->presetEdited ? 5 : 6);
        // Packs both counts into one value: 1 in and 2 out give 1002, 2 in and 1 out give 2001.
        mix (h, (std::uint64_t) ((std::int64_t) slot->layout.mainIn * 1000 + slot->layout.mainOut));
        mix (h, (std::uint64_t) (std::int64_t) slot->layout.widest());
        mix (h, slot->instance != nullptr ? 4 : 3);
        mixText (h, slot->instance != nullptr ? slot->dryReason : slot->placeholderText);
        mixText (h, slot->statusText);
    }
    mix (h, floatBits (outputGainDb.load()));
    mix (h, floatBits (outputPan.load()));
    mix (h, rackBypassed.load() ? 5 : 6);
    return h;
}

bool RackChain::anyPluginEditorOpen()
{
    for (const auto& slot : slots)
        if (slot->instance != nullptr && slot->instance->getActiveEditor() != nullptr)
        {
            // Goes up once per call that finds an open editor, however many are open, because the
            // search ends at the first.
            ++editorEpochCount;
            return true;
        }
    return false;
}

//==============================================================================
RackChain::SlotLayout RackChain::readLayout (juce::AudioProcessor& instance)
{
    SlotLayout layout;
    // Bus 0 is the main bus. A plug-in without an input bus gets mainIn 0; a stereo effect with a
    // stereo sidechain gets mainIn 2 and totalIn 4.
    layout.mainIn = instance.getBusCount (true) > 0 ? instance.getChannelCountOfBus (true, 0) : 0;
    layout.mainOut = instance.getBusCount (false) > 0 ? instance.getChannelCountOfBus (false, 0) : 0;
    layout.totalIn = instance.getTotalNumInputChannels();
    layout.totalOut = instance.getTotalNumOutputChannels();
    return layout;
}

RackChain::SlotPtr RackChain::makeSlot (std::unique_ptr<juce::AudioPluginInstance> instance,
                                        const juce::PluginDescription& description)
{
    if (instance == nullptr)
        return nullptr;
    auto slot = std::make_unique<Slot>();
    slot->description = description;
    // The id has to be set before attachEditSource, which hands it to the listener.
    slot->instanceId = nextInstanceId();
    // This and readLayout use the instance, so they come before it is moved into the slot.
    slot->valueStrings = ParamAccess::ValueStrings (*instance);
    slot->layout = readLayout (*instance);
    slot->instance = std::move (instance);
    attachEditSource (*slot);
    return slot;
}

void RackChain::attachEditSource (Slot& slot)
{
    // The Source keeps references to manualEdits and the instance and must not outlive either;
    // ~Slot takes it off first.
    slot.editSource = std::make_unique<ManualEdits::Source> (manualEdits, *slot.instance, slot.instanceId,
                                                             slot.description.pluginFormatName == "VST3");
    slot.instance->addListener (slot.editSource.get());
}

RackChain::SlotPtr RackChain::makePlaceholder (const juce::PluginDescription& description, const juce::var& heldSlotJson,
                                               const juce::String& text, bool heldBack)
{
    auto slot = std::make_unique<Slot>();
    slot->description = description;
    slot->heldSlotJson = heldSlotJson;
    slot->placeholderText = text;
    slot->heldBack = heldBack;
    // A placeholder gets an id of its own, so insertSlot and replaceSlots can address it like a
    // loaded slot.
    slot->instanceId = nextInstanceId();
    return slot;
}

// Disposes of a slot that has already left the list. The hook runs first, while the instance still
// exists, and an exception from it is logged without stopping the removal. While a UseGuard is
// open the slot is parked, since code further up the stack may still use its instance; otherwise
// it is destroyed at once. Null, which insertSlot passes after an append, is ignored.
void RackChain::retire (SlotPtr slot)
{
    if (slot == nullptr)
        return;
    if (slot->instance != nullptr && retiringHook)
        if (const auto thrown = callCatching ([&] { retiringHook (*slot->instance); }))
            logLine (withThrowText ("the instance-retiring hook threw", *thrown));
    if (useCount == 0)
        slot.reset();
    else
        parked.push_back (std::move (slot));
}

void RackChain::destroyParked()
{
    std::vector<SlotPtr> leaving;
    // The list is emptied before anything is destroyed, so plug-in code that comes back into the
    // chain from its destructor does not meet a half-cleared vector.
    leaving.swap (parked);
    leaving.clear();
    parked.reserve (maxSlots);
}

// Appends the slot, or puts it in the place of replaceInstanceId. Preparing comes first and
// retiring last, both outside slotsLock, so other threads wait only for pointer moves and the
// staging size. An unknown id or an append to a full chain is refused; a replacement needs no free
// place.
bool RackChain::insertSlot (SlotPtr slot, std::uint64_t replaceInstanceId)
{
    if (slot == nullptr)
        return false;
    ensurePrepared (*slot);
    const auto s = currentSettings();

    SlotPtr leaving, refused;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        if (replaceInstanceId != 0)
        {
            auto it = std::find_if (slots.begin(), slots.end(), [&] (const SlotPtr& p) { return p->instanceId == replaceInstanceId; });
            if (it == slots.end())
                refused = std::move (slot);
            else
            {
                leaving = std::move (*it);
                *it = std::move (slot);
            }
        }
        else if ((int) slots.size() >= maxSlots)
            refused = std::move (slot);
        else
            slots.push_back (std::move (slot));
        if (refused == nullptr)
            sizeStaging (s);
    }
    if (refused != nullptr)
        return false; // the offered slot is destroyed here, outside the lock

    retire (std::move (leaving));
    updateTailLength();
    updateLatency();
    return true;
}

// Puts a parked slot back, with its instance and id unchanged, in the place of another. Parked
// slots last only until the last UseGuard ends, so the caller needs one open from before the slot
// was retired.
bool RackChain::reinstateParked (std::uint64_t parkedInstanceId, std::uint64_t replaceInstanceId)
{
    auto parkedAt = std::find_if (parked.begin(), parked.end(),
                                  [&] (const SlotPtr& p) { return p != nullptr && p->instanceId == parkedInstanceId; });
    if (parkedAt == parked.end() || indexOfInstance (replaceInstanceId) < 0)
        return false;
    auto returning = std::move (*parkedAt);
    parked.erase (parkedAt);
    ensurePrepared (*returning);
    const auto s = currentSettings();

    SlotPtr leaving;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        // Looked up again, because ensurePrepared ran after the first check and the list may
        // differ by now.
        auto it = std::find_if (slots.begin(), slots.end(), [&] (const SlotPtr& p) { return p->instanceId == replaceInstanceId; });
        if (it != slots.end())
        {
            leaving = std::move (*it);
            *it = std::move (returning);
            sizeStaging (s);
        }
    }
    if (leaving == nullptr)
    {
        parked.push_back (std::move (returning)); // the chain moved meanwhile: it stays parked
        return false;
    }
    retire (std::move (leaving));
    updateTailLength();
    updateLatency();
    return true;
}

// The target is the position after the move: in A B C D, from 0 to 2 gives B C A D, and from 3 to
// 1 gives A D B C. The set of slots stays the same, and unlike insertSlot and unloadSlot this does
// not size the staging or update tail and latency.
bool RackChain::moveSlot (int from, int to)
{
    const juce::SpinLock::ScopedLockType lock (slotsLock);
    const int count = (int) slots.size();
    if (from < 0 || from >= count || to < 0 || to >= count)
        return false;
    auto moving = std::move (slots[(size_t) from]);
    slots.erase (slots.begin() + from);
    slots.insert (slots.begin() + to, std::move (moving));
    return true;
}

void RackChain::unloadSlot (int index)
{
    const auto s = currentSettings();
    SlotPtr leaving;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        if (index < 0 || index >= (int) slots.size())
            return;
        // Only the pointer leaves under the lock; the plug-in is taken down by retire afterwards.
        leaving = std::move (slots[(size_t) index]);
        slots.erase (slots.begin() + index);
        sizeStaging (s);
    }
    retire (std::move (leaving));
    updateTailLength();
    updateLatency();
}

// Returns the result of updateLatency, even for an index outside the list, which changes no slot.
int RackChain::setBypass (int index, bool shouldBypass)
{
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        if (index >= 0 && index < (int) slots.size())
            slots[(size_t) index]->bypassed.store (shouldBypass);
    }
    updateTailLength();
    return updateLatency();
}

void RackChain::setPresetName (int index, const juce::String& name)
{
    if (index < 0 || index >= (int) slots.size())
        return;
    // slotInfos on another thread copies both fields under this lock, so it sees the name and its
    // cleared mark change together.
    const juce::SpinLock::ScopedLockType lock (labelsLock);
    slots[(size_t) index]->presetName = name;
    slots[(size_t) index]->presetEdited = false;
}

void RackChain::setPresetEdited (int index, bool edited)
{
    if (index < 0 || index >= (int) slots.size())
        return;
    const juce::SpinLock::ScopedLockType lock (labelsLock);
    slots[(size_t) index]->presetEdited = edited;
}

// Rebuilds the list from entries that bring a new slot or name one to keep. With A B C loaded and
// the entries keep C, new D, keep A, the result is C D A and B is retired. If the list changed
// during preparation or a kept id is unknown, the old list stays and the new slots are destroyed.
void RackChain::replaceSlots (std::vector<SlotEntry> entries)
{
    if ((int) entries.size() > maxSlots)
        entries.resize ((size_t) maxSlots);
    const auto noted = instanceIds();
    for (auto& entry : entries)
        if (entry.slot != nullptr)
            ensurePrepared (*entry.slot);
    const auto s = currentSettings();

    std::vector<SlotPtr> retiring;
    retiring.reserve (maxSlots);
    std::vector<SlotPtr> rebuilt;
    rebuilt.reserve (maxSlots);
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        // Ids are compared in order, so a move during the preparation counts as a change too.
        bool unchanged = slots.size() == noted.size();
        for (size_t i = 0; unchanged && i < slots.size(); ++i)
            unchanged = slots[i]->instanceId == noted[i];
        for (const auto& entry : entries)
            if (unchanged && entry.slot == nullptr)
                unchanged = std::find (noted.begin(), noted.end(), entry.keepInstanceId) != noted.end();
        if (unchanged)
        {
            for (auto& entry : entries)
            {
                if (entry.slot != nullptr)
                {
                    rebuilt.push_back (std::move (entry.slot));
                    continue;
                }
                auto it = std::find_if (slots.begin(), slots.end(),
                                        [&] (const SlotPtr& p) { return p != nullptr && p->instanceId == entry.keepInstanceId; });
                // An id listed twice is placed once: the first match moved the slot out and left a
                // null, which the search skips.
                if (it != slots.end())
                    rebuilt.push_back (std::move (*it));
            }
            for (auto& old : slots)
                if (old != nullptr)
                    retiring.push_back (std::move (old));
            // rebuilt was reserved to maxSlots, so the live list keeps the room that later appends
            // under the lock rely on.
            slots.swap (rebuilt);
            sizeStaging (s);
        }
    }
    // The old list's empty husks and any unused new slots go here, outside the lock.
    rebuilt.clear();
    for (auto& slot : retiring)
        retire (std::move (slot));
    updateTailLength();
    updateLatency();
}

// JUCE's SpinLock is not re-entrant: work must not call an edit such as moveSlot, which would wait
// for itself. It should be short, since other threads spin meanwhile.
void RackChain::withListLocked (const std::function<void()>& work)
{
    const juce::SpinLock::ScopedLockType lock (slotsLock);
    work();
}

juce::String RackChain::loadVeto (const juce::PluginDescription& description) const
{
    // Without a gate the answer is an empty string, the same as from a gate that gives no reason.
    return loadGate ? loadGate (description) : juce::String();
}

std::optional<juce::PluginDescription> RackChain::locateInstalled (const juce::PluginDescription& saved) const
{
    if (! installedLocator)
        return std::nullopt;
    return installedLocator (saved);
}

void RackChain::replaceAll (std::vector<SlotPtr> newSlots)
{
    // makeSlot returns null for a missing instance; such entries must go before the loops below
    // dereference them.
    newSlots.erase (std::remove (newSlots.begin(), newSlots.end(), nullptr), newSlots.end());
    while ((int) newSlots.size() > maxSlots)
    {
        auto last = std::move (newSlots.back());
        newSlots.pop_back();
        // Surplus slots pass through retire as well, so the hook also runs for their instances.
        retire (std::move (last));
    }
    for (auto& slot : newSlots)
        ensurePrepared (*slot);
    const auto s = currentSettings();
    // This vector becomes the live list, so it needs the full capacity before the swap.
    newSlots.reserve (maxSlots);
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        slots.swap (newSlots);
        sizeStaging (s);
    }
    // After the swap this holds the old list, which is taken down outside the lock.
    for (auto& slot : newSlots)
        retire (std::move (slot));
    updateTailLength();
    updateLatency();
}
} // namespace morlex
