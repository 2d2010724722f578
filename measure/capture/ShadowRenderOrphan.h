#pragma once

#include "measure/capture/ShadowRender.h"

#include <memory>

namespace morlex
{
/**
    Keeps a render that outlived its rack: owns the stopping job and the chain copy it renders
    through, polls every 50 ms and, once the worker is done, frees both and deletes itself.
    While any orphan lives, this library holds a reference on itself, so that a host that
    unloads it meanwhile does not pull the code from under the worker. Message thread.
*/
class ShadowRender::Orphan final : private juce::Timer
{
public:
    /** Takes both and starts polling; delete happens by itself. */
    static void adopt (std::unique_ptr<Job> job, std::unique_ptr<ChainCopy> copy);

    static int liveCount() noexcept;

private:
    Orphan (std::unique_ptr<Job> job, std::unique_ptr<ChainCopy> copy);
    ~Orphan() override;

    void timerCallback() override;

    std::unique_ptr<Job> job;
    std::unique_ptr<ChainCopy> copy;
};
} // namespace morlex
