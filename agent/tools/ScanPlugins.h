#pragma once

#include "agent/RackContext.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace morlex
{
class ScanJob;

/**
    scan_plugins: the listing of the plug-ins the rack can host, and the background scan that
    renews it. It owns the rack's one scan job; the job's thread is stopped before it goes.
    Owned by the tool dispatcher; message thread.
*/
class ScanPlugins final
{
public:
    explicit ScanPlugins (const RackContext& context);
    ~ScanPlugins();

    juce::var call (const juce::var& args);

    /** Lets the catalogue reload lists that another rack rewrote. */
    void refreshCatalogue();

    /** Whether this rack's scan runs now. */
    bool isScanning() const;

    /** The background scan's {done, total}; both 0 before the first scan. */
    juce::var progress() const;

    /** The same with running: this rack's scan runs, or another rack of this process scans the same data folder. */
    juce::var state() const;

    ScanPlugins (const ScanPlugins&) = delete;
    ScanPlugins& operator= (const ScanPlugins&) = delete;

private:
    const RackContext& rack;
    std::unique_ptr<ScanJob> scanJob;
};
} // namespace morlex
