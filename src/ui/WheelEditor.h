#pragma once
// The plug-in window: a small portable player held upright, with the screen
// in its upper half and the click wheel in its lower half. It wires every
// gesture to the processor's operations and exports by dragging files out.

#include "ui/Screen.h"
#include "ui/Skin.h"
#include "ui/UIKit.h"
#include "ui/Wheel.h"

namespace wheel
{
class WheelEditor : public tovel::EditorBase,
                    public juce::FileDragAndDropTarget
{
public:
    explicit WheelEditor (VOVEZIVIVProcessor&);
    ~WheelEditor() override;

    void resized() override;
    void paint (juce::Graphics&) override;
    void refreshUI() override;
    void tickUI() override;

    Screen screen;
    Wheel wheel;
    juce::ComponentBoundsConstrainer constrainer;
    juce::Image bodyCache;
    Skin skin = kSkin;
    juce::String shownGenre;
    juce::int64 lastResizeMs = 0;
    bool bodyFullRes = false;
    /** The processor's last message the status line showed (its statusSerial). */
    std::uint32_t shownStatusSerial = 0;

    /** Draws the device body into an image of size w × h. */
    static void drawBody (juce::Graphics&, int w, int h, const Skin&);

    /** Export by dragging: writes the files and starts the external drag from
        the source component; returns the files written (empty on failure). */
    juce::StringArray exportAndDrag (link::ExportKind, int lane, juce::Component* source);

    /** Renders the genre menu as it would open, one entry below the other. */
    juce::Image renderGenreMenu();

    /** Where the status line is drawn. */
    juce::Rectangle<int> statusArea() const;

    /** Turns the wheel's rim by steps (the wheel's onRotate). */
    void rotate (int steps);
    /** A click on a wheel sector (the wheel's onPad). */
    void pad (int sector);
    /** Shows the effects page (true) or the lane page. */
    void showPage (bool effects);

    /** A folder of loops (or audio files) dropped on the window is added to the library in the
        background; progress and the outcome come back through the status line. */
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;
    /** While a drop is being added, Escape or a click on the status line cancels it. */
    bool keyPressed (const juce::KeyPress& key) override;
    void mouseDown (const juce::MouseEvent& e) override;

private:
    void scheduleSwitches();
    void armReport (const char* format);
    bool statusWasVisible = false;
};
} // namespace wheel
