#include "measure/meters/SideWorker.h"

#include "measure/meters/Analyser.h"
#include "platform/ThreadPriority.h"

#include <chrono>

namespace morlex
{
namespace
{
constexpr int shortTermMark = -1;
constexpr int joinMark = -2;
/** Pieces the queue holds: about two thirds of a second of 512-sample pieces at 48 kHz. */
constexpr int queuedPieces = 64;
constexpr int pieceSamples = 512;
constexpr int channelsHeld = 2;
/** The thread is woken once this many pieces wait, not for every one. */
constexpr int wakeDepth = 4;
} // namespace

class Meters::SideWorker::Thread final : public juce::Thread
{
public:
    explicit Thread (SideWorker& w) : juce::Thread ("Halvardin capture meters"), owner (w) {}
    ~Thread() override = default;
    void run() override { owner.run(); }

private:
    SideWorker& owner;
};

Meters::SideWorker::SideWorker (Analyser& analyser) : side (analyser)
{
    queue.allocate (channelsHeld, pieceSamples, queuedPieces);
    thread = std::make_unique<Thread> (*this);
    if (! thread->startThread())
        thread.reset();
}

Meters::SideWorker::~SideWorker()
{
    if (thread == nullptr)
        return;
    {
        const std::lock_guard<std::mutex> guard (mutex);
        stopping = true;
    }
    queued.notify_all();
    // No time-out: a thread killed inside the side's analysis would leave its locks held. The
    // wait is bounded all the same: the thread runs only our own analysis of at most the pieces
    // its queue holds, and sees the stop after them.
    thread->waitForThreadToExit (-1);
}

void Meters::SideWorker::take (const juce::AudioBuffer<float>& block, int tag) noexcept
{
    auto& loudness = side.getQueue();
    if (tag == shortTermMark)
    {
        loudness.drainFifo();
        side.shortTermList().push_back (loudness.readLoudness().shortTerm);
        return;
    }
    if (tag == joinMark)
    {
        loudness.markJoin();
        return;
    }
    side.process (block, tag);
    loudness.drainFifo();
}

bool Meters::SideWorker::takeQueued() noexcept
{
    return queue.takeAll ([this] (const juce::AudioBuffer<float>& block, int tag) { take (block, tag); });
}

void Meters::SideWorker::offer (const juce::AudioBuffer<float>& block, int tag)
{
    if (thread != nullptr && queue.push (block, tag))
    {
        if (queue.queued() == wakeDepth)
        {
            {
                const std::lock_guard<std::mutex> guard (mutex);
                woken = true;
            }
            queued.notify_one();
        }
        return;
    }
    // A full queue, or a piece no place holds: this thread catches the side up, in order.
    for (;;)
    {
        if (queue.tryClaim())
        {
            takeQueued();
            take (block, tag);
            queue.releaseClaim();
            return;
        }
        progress.wait (1);
    }
}

void Meters::SideWorker::push (const juce::AudioBuffer<float>& block, int generation)
{
    offer (block, juce::jmax (0, generation));
}

void Meters::SideWorker::markShortTerm()
{
    offer (juce::AudioBuffer<float>(), shortTermMark);
}

void Meters::SideWorker::markJoin()
{
    offer (juce::AudioBuffer<float>(), joinMark);
}

void Meters::SideWorker::flush()
{
    while (queue.hasQueued())
    {
        if (queue.tryClaim())
        {
            takeQueued();
            queue.releaseClaim();
        }
        else
            progress.wait (1);
    }
    // A thread that claimed with nothing left lets go without touching the side; once it has,
    // what it analysed is seen here.
    while (! queue.tryClaim())
        progress.wait (1);
    queue.releaseClaim();
}

void Meters::SideWorker::run()
{
    // The render itself starts low: its analysis must not compete with the host's audio either.
    setThreadPriorityLow();
    while (! stopping.load())
    {
        if (queue.hasQueued() && queue.tryClaim())
        {
            takeQueued();
            queue.releaseClaim();
            progress.signal();
            continue;
        }
        std::unique_lock<std::mutex> lock (mutex);
        queued.wait_for (lock, std::chrono::milliseconds (50), [this] { return stopping.load() || woken; });
        woken = false;
    }
}
} // namespace morlex
