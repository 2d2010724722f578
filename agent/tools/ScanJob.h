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
    /** The files of this job that were scanned; never another scan's count. */
    int getDone() const noexcept { return filesDone.load(); }

    /** The scanner program: the context's path when it names a file, else the shipped one. */
    static juce::File findScanner (const RackContext& context);

private:
    // scan job thread
    void run() override;

    const RackContext& rack;
    PluginScanner::ScanLock scanLock;
    Lists lists;
    int total = 0;
    std::atomic<int> filesDone { 0 };
};
} // namespace morlex
