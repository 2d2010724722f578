// The probe worked off through the capture queue: each step a task on the capture worker,
// the decisions between steps on the message thread, the answer when the last step is done.
#include "agent/ToolDispatcherProbe.h"

#include "measure/capture/ShadowRender.h"

#include <exception>

namespace morlex
{
bool ToolDispatcher::continueProbe (std::shared_ptr<Probe> probe, juce::var describeResult, Reply completion,
                                    StillWanted stillWanted, juce::String& errorText)
{
    errorText.clear();
    if (rack.shadowRender == nullptr)
    {
        errorText = "no capture renderer";
        return false;
    }

    // The step's own failure travels in the probe: the worker runs it without throwing.
    auto stepError = std::make_shared<juce::String>();
    auto task = [probe, stepError] (const std::atomic<bool>& cancel) { *stepError = probe->step (cancel); };

    auto flag = alive;
    auto done = [this, flag, probe, stepError, describeResult, completion, stillWanted] (const juce::var&, const juce::String& taskError)
    {
        if (! flag->load())
        {
            completion (cancelledResult (taskError));
            return;
        }

        juce::String text = taskError.isNotEmpty() ? taskError : *stepError;
        bool more = false;
        juce::var measured;
        if (text.isEmpty())
        {
            try
            {
                juce::String nextError;
                more = probe->next (*this, nextError);
                text = nextError;
                if (text.isEmpty() && ! more && flag->load())
                    measured = probe->result();
            }
            catch (const std::exception& e)
            {
                text = "tool describe_plugin threw: " + juce::String::fromUTF8 (e.what());
            }
            catch (...)
            {
                text = "tool describe_plugin threw an unknown exception";
            }
        }
        if (! flag->load())
        {
            completion (cancelledResult ({}));
            return;
        }

        juce::var answer;
        if (text.isNotEmpty())
        {
            answer = finishProbe (describeResult, text);
        }
        else if (more)
        {
            juce::String refusal;
            if (continueProbe (probe, describeResult, completion, stillWanted, refusal))
                return; // the queue stays busy until the last step has answered
            answer = finishProbe (describeResult, refusal);
        }
        else
        {
            if (auto* result = describeResult["result"].getDynamicObject())
                result->setProperty ("measured", measured);
            answer = describeResult;
        }

        busy = false;
        completion (withRevision (answer));
        if (flag->load())
            runCaptures();
    };

    return rack.shadowRender->startTask (std::move (task), std::move (done), errorText, stillWanted);
}
} // namespace morlex
