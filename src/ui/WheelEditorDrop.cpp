// Packs dropped on the window. The editor only hands the drop to the library
// the instances share; indexing runs on its own thread and the outcome reaches
// every instance's status line through the processor. The window takes the
// keyboard focus on a drop, so that Escape reaches it and cancels the add.

#include "ui/WheelEditor.h"

#include "plugin/PluginProcessor.h"

namespace wheel
{
bool WheelEditor::isInterestedInFileDrag (const juce::StringArray& files)
{
    return SharedLibrary::canAdd (files);
}

void WheelEditor::filesDropped (const juce::StringArray& files, int, int)
{
    if (proc.sharedLibrary != nullptr && proc.sharedLibrary->add (files))
    {
        setWantsKeyboardFocus (true);
        if (isShowing())
            grabKeyboardFocus();
    }
}

bool WheelEditor::keyPressed (const juce::KeyPress& key)
{
    return key == juce::KeyPress::escapeKey && proc.sharedLibrary != nullptr && proc.sharedLibrary->cancel();
}

void WheelEditor::mouseDown (const juce::MouseEvent& e)
{
    if (statusArea().contains (e.getPosition()) && proc.sharedLibrary != nullptr)
        proc.sharedLibrary->cancel();
}
} // namespace wheel
