#pragma once

#include "measure/capture/CaptureThreads.h"
#include "measure/capture/OfflinePlayHead.h"
#include "measure/meters/Meters.h"
#include "measure/capture/ShadowRender.h"
#include "rack/chain/RackChain.h"

namespace morlex
{
/**
    The renderer's private copy of the chain: plug-in instances of its own, meters of its own
    and the offline play head every one of its plug-ins sees. Captures never touch the live
    chain's plug-ins. Owned by the ShadowRender, or by an orphan whose worker still renders
    through it; touched only while no job runs, or by the one job's rendering thread.
*/
class ShadowRender::ChainCopy final
{
public:
    ChainCopy (juce::AudioPluginFormatManager& formats, const Clock& clock);
    ~ChainCopy();

    /** Prepares the chain, its play head and meters for the clip's rate. Message thread. */
    void prepare (const Clip& clip);

    RackChain chain;
    Meters meters { Meters::Feed::renderThread, CaptureThreads::meterSideThreads() };
    OfflinePlayHead playHead;
};
} // namespace morlex
