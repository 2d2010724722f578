#include "catalogue/HostedInstance.h"

#include <cstdint>
#include <deque>

namespace morlex
{
namespace
{
// Long enough for a plug-in's own thread to answer what was last asked of it.
constexpr std::uint32_t restartGraceMs = 250;

/**
    The VST3 instances that wait to be deleted, in the order they were handed over. Its timer
    runs on the message loop, so a restart posted before an instance's deletion came due has
    run by the time it is deleted. Message thread (or while its lock is held).
*/
class PendingDeletions final : private juce::Timer, private juce::DeletedAtShutdown
{
public:
    static PendingDeletions& get()
    {
        if (current == nullptr)
            current = new PendingDeletions();
        return *current;
    }

    void add (std::unique_ptr<juce::AudioPluginInstance> instance)
    {
        entries.push_back ({ std::move (instance), juce::Time::getMillisecondCounter() });
        if (! isTimerRunning())
            startTimer ((int) restartGraceMs);
    }

private:
    struct Entry
    {
        std::unique_ptr<juce::AudioPluginInstance> instance;
        std::uint32_t since = 0;
    };

    PendingDeletions() = default;

    ~PendingDeletions() override
    {
        stopTimer();
        current = nullptr;
        // The framework shuts down: its message loop has stopped for good, so no restart can
        // reach these any more. A VST3 instance deletes itself through the message thread, and
        // waits for it without end; the thread that shuts down is the only one left to be it.
        if (! juce::MessageManager::existsAndIsLockedByCurrentThread())
            if (auto* messages = juce::MessageManager::getInstanceWithoutCreating())
                messages->setCurrentThreadAsMessageThread();
        auto leaving = std::move (entries);
        leaving.clear();
    }

    void timerCallback() override
    {
        const auto now = juce::Time::getMillisecondCounter();
        std::deque<Entry> due;
        while (! entries.empty() && now - entries.front().since >= restartGraceMs)
        {
            due.push_back (std::move (entries.front()));
            entries.pop_front();
        }
        if (entries.empty())
            stopTimer();
        // Deleted once out of the list: a plug-in's clean-up may hand the rack another deletion.
        due.clear();
    }

    static inline PendingDeletions* current = nullptr;
    std::deque<Entry> entries;
};

// Its description is not read for this: reading it makes a VST3 plug-in's factory hold on to
// the instance's host side.
bool isVst3 (const juce::AudioPluginInstance& instance)
{
    struct Visitor final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client&) override { found = true; }
        bool found = false;
    } visitor;
    instance.getExtensions (visitor);
    return visitor.found;
}
} // namespace

void HostedInstanceDeleter::operator() (juce::AudioPluginInstance* instance) const noexcept
{
    std::unique_ptr<juce::AudioPluginInstance> owned (instance);
    if (owned == nullptr || ! juce::MessageManager::existsAndIsLockedByCurrentThread() || ! isVst3 (*owned))
        return;
    // The play head belongs to the owner, which may go before the instance does.
    owned->setPlayHead (nullptr);
    PendingDeletions::get().add (std::move (owned));
}
} // namespace morlex
