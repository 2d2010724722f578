// measure: the live meters; a measure of the capture goes to the capture queue.
#include "agent/tools/MeasureTool.h"

#include "agent/ToolArgs.h"
#include "agent/ToolResult.h"
#include "agent/tools/CaptureQueue.h"
#include "agent/tools/SourceGuess.h"
#include "measure/meters/Meters.h"
#include "rack/chain/RackChain.h"

namespace morlex::tools
{
// Answers in one of two ways: a request for the capture goes whole to the capture queue, and any
// other is built from the live meters' report. To that report it adds the output guard, the slot
// levels, an optional source guess and the capture's state. The arguments "of" and "seconds" are
// checked before the meters are woken, so a call refused for them resets nothing.
juce::var measure (ToolFrame& frame, CaptureQueue& captures, const juce::var& args)
{
    const auto& rack = frame.rack();
    auto mode = juce::String ("live");
    if (const auto* object = args.getDynamicObject(); object != nullptr && object->hasProperty ("of"))
    {
        const auto& of = object->getProperty ("of");
        // A value that is not text becomes an empty mode, which fails the test below, while "
        // Capture " passes as "capture".
        mode = of.isString() ? of.toString().trim().toLowerCase() : juce::String();
        if (mode != "live" && mode != "capture")
            return ToolResult::error ("of must be \"live\" or \"capture\"");
    }
    if (mode == "capture")
        return captures.measureNow (args);

    if (args.hasProperty ("seconds"))
        return ToolResult::error ("seconds is for measure {of: \"capture\"}; a live measure reads its own window");
    if (rack.meters == nullptr)
        return ToolResult::error ("analysis snapshot unavailable");

    wakeMeters (rack);
    auto& chain = *rack.chain;
    if (argIsTrue (args, "reset"))
    {
        // Both restarts come before the report is read, so this same answer already shows the
        // figures after the reset.
        rack.meters->reset();
        chain.getSlotLevels().restart();
    }

    auto report = rack.meters->report();
    auto* object = report.getDynamicObject();
    if (object == nullptr)
        return ToolResult::error ("analysis snapshot unavailable");

    object->setProperty ("guard", chain.getOutputGuard().toJson());
    object->setProperty ("slots", chain.getSlotLevels().report (chain));

    if (argIsTrue (args, "classify"))
    {
        const auto rate = rack.meters->getSampleRate();
        std::vector<float> samples;
        rack.meters->copyRecentMono (samples, 3);
        if (worthClassifying (samples.data(), (int) samples.size(), rate))
            object->setProperty ("source_guess", labelsToJson (classifyAudio (samples.data(), (int) samples.size(), rate, 5)));
        else
        {
            // The empty list keeps source_guess present whenever classify was asked for; the note
            // tells why it is empty.
            object->setProperty ("source_guess", juce::var (juce::Array<juce::var>()));
            object->setProperty ("source_guess_note", silentSourceNote);
        }
    }

    if (rack.inputHistory != nullptr)
        object->setProperty ("capture", captures.liveCaptureInfo());
    return ToolResult::ok (report);
}
} // namespace morlex::tools
