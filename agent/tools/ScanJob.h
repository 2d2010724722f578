#pragma once

#include "agent/RackContext.h"
#include "catalogue/PluginScanner.h"

#include <atomic>

namespace morlex
{
/**
    The background scan "Morlex scan": runs the scanner program once per plug-in file through
    the catalogue, then writes the catalogue's files and frees the data folder's scan lock.
    Built on the message thread, which reads its progress; one at most per rack.
*/
class ScanJob final : public juce::Thread
{
public:
    struct Lists
    {
        juce::StringArray audioUnitIds, vst3Ids;
        juce::StringArray audioUnitPresent, vst3Present; // only for a rescan of everything
        bool rescanAll = false;
    };

    // message thread
    ScanJob (const RackContext& context, Lists lists);
    ~ScanJob() override;

    bool lockAcquired() const noexcept { return scanLock.isAcquired(); }
    /** Narrows a rescan to the files that changed since their last scan. */
    void narrowToChangedFiles();
    int getTotal() const noexcept { return total; }
    /** Files done: the catalogue's counter counts this job's files only once the job's first scan began. */
    int getDone (const PluginScanner& catalogue) const noexcept
    {
        const auto progress = catalogue.getProgress();
        if (begun.load() && (progress.running || ! isThreadRunning()))
            counting = true;
        return counting ? doneOffset.load() + progress.done : doneOffset.load();
    }

    /** The scanner program: the context's path when it names a file, else the shipped one. */
    static juce::File findScanner (const RackContext& context);

private:
    // scan job thread
    void run() override;

    const RackContext& rack;
    PluginScanner::ScanLock scanLock;
    Lists lists;
    int total = 0;
    std::atomic<int> doneOffset { 0 };
    // Until the job's first scan is seen running, the catalogue's counter still holds the previous scan's figure.
    std::atomic<bool> begun { false };
    mutable bool counting = false; // message thread
};
} // namespace morlex
