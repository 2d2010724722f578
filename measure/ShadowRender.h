#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace morlex
{
class CrashGuard;

/**
    The rack's capture renderer: renders captured input offline through a private copy of the
    chain, for the measuring tools. One per RackProcessor, made with its format manager.

    This build keeps only what the processor relies on: the crash guard it hands on, the
    closing notice and the idle release. No render, no chain copy and no worker exist yet, so
    rackClosing closes at once and releaseCopyIfIdle has nothing to free.
*/
class ShadowRender final
{
public:
    explicit ShadowRender (juce::AudioPluginFormatManager& formats);
    ~ShadowRender();

    // message thread
    void setCrashGuard (CrashGuard* guard) noexcept { crashGuard = guard; }
    CrashGuard* getCrashGuard() const noexcept { return crashGuard; }

    /** The rack is closing: no render starts after this; a running one is asked to stop. */
    void rackClosing();

    /** Frees the private chain copy when keep is false and nothing renders or waits. */
    void releaseCopyIfIdle (bool keep);

    bool isClosing() const noexcept { return closing.load(); }
    bool measuresOnMessageThread() const noexcept { return onMessageThread; }

private:
    juce::AudioPluginFormatManager& formatManager;
    CrashGuard* crashGuard = nullptr;
    const bool onMessageThread;
    std::atomic<bool> closing { false };

    JUCE_DECLARE_NON_COPYABLE (ShadowRender)
};
} // namespace morlex
