/*
 * Carries the closing notice as an atomic that only goes from false to true, and reads the
 * environment switch once, at construction.
 */
#include "measure/ShadowRender.h"

namespace morlex
{
ShadowRender::ShadowRender (juce::AudioPluginFormatManager& formats)
    : formatManager (formats),
      onMessageThread (juce::SystemStats::getEnvironmentVariable ("MORLEX_MEASURE_ON_MESSAGE_THREAD", {}) == "1")
{
}

ShadowRender::~ShadowRender() = default;

void ShadowRender::rackClosing()
{
    closing.store (true);
}

void ShadowRender::releaseCopyIfIdle (bool keep)
{
    juce::ignoreUnused (keep);
}
} // namespace morlex
