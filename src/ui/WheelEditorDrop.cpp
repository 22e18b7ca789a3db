// Packs dropped on the window. The editor only hands the drop to the library
// the instances share; indexing runs on its own thread and the outcome reaches
// every instance's status line through the processor.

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
    if (proc.sharedLibrary != nullptr)
        proc.sharedLibrary->add (files);
}
} // namespace wheel
