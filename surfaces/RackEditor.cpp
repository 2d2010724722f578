/*
 * The rack's window: it draws the rack's name and passes the comparison controls and the
 * diagnostics request straight on to the processor, keeping no state of its own beyond that
 * reference.
 */
#include "surfaces/RackEditor.h"

#include "rack/processor/RackProcessor.h"

namespace morlex
{
RackEditor::RackEditor (RackProcessor& processor) : juce::AudioProcessorEditor (processor), rack (processor)
{
    // JUCE expects an editor to have its size by the time its constructor ends.
    setSize (480, 320);
}

RackEditor::~RackEditor()
{
    // The hosted editors' windows outlive this one; they must not go with their owner.
    rack.getEditorWindows().detachFromEditor();
}

// The revision is read at the moment of this call, which ties the trim to the rack as it is now.
void RackEditor::setCompareTrim (float dB, bool keepWhileBypassed)
{
    JUCE_ASSERT_MESSAGE_THREAD
    rack.getOutputTrim().set (dB, keepWhileBypassed, rack.getTools().getRevision());
}

juce::var RackEditor::compareDuck (bool down)
{
    JUCE_ASSERT_MESSAGE_THREAD
    rack.getMute().set (down, juce::Time::getMillisecondCounter());
    auto* result = new juce::DynamicObject();
    result->setProperty ("ok", true);
    return juce::var (result);
}

juce::String RackEditor::diagnostics()
{
    return rack.diagnosticsReport();
}

void RackEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1e1e1e));
    g.setColour (juce::Colours::white);
    g.setFont (18.0f);
    g.drawText (rack.getRackName(), getLocalBounds(), juce::Justification::centred);
}
} // namespace morlex
