#pragma once
// The visual kit every part of the editor draws with: the dark scheme of the
// standard controls, the role colours, the embedded Montserrat faces and the
// editor base class that ties a window to the processor.

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "library/Manifest.h"

class VOVEZIVIVProcessor;

namespace tovel
{
/** Font weights of the embedded Montserrat faces. */
enum class Wt
{
    Light = 0,
    Medium = 1,
    SemiBold = 2
};

/** The three embedded typefaces, shared process-wide through a SharedResourcePointer. */
struct Typefaces
{
    Typefaces();
    std::array<juce::Typeface::Ptr, 3> faces;
};

/** A font of the given height in the embedded face of that weight, or the
    default sans-serif face when the embedded one could not be created. */
juce::Font fontOf (float height, Wt weight);

/** Wall-clock milliseconds since 1970 (seconds × 1000 + microseconds ÷ 1000). */
juce::int64 nowMs();
} // namespace tovel

namespace ui
{
struct Palette
{
    /** Colour of a drum role; FF888888 for anything that is not a role. */
    static juce::Colour role (int role);
    static juce::Colour role (zolt::Role r) { return role ((int) r); }
};

class TovelLookAndFeel : public juce::LookAndFeel_V4
{
public:
    TovelLookAndFeel();

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool isHighlighted, bool isDown) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;
    juce::Font getPopupMenuFont() override;
    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                       int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                           float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                           juce::Slider&) override;
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPosProportional,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;

    /** 255 − f × (255 − c) on red, green and blue, truncated; alpha unchanged. */
    static juce::Colour brighten (juce::Colour c, float f);
};
} // namespace ui

namespace tovel
{
/** Base of the plug-in window: listens to the processor, ticks every 33 ms and
    keeps the status line. */
class EditorBase : public juce::AudioProcessorEditor,
                   public juce::DragAndDropContainer,
                   public juce::ChangeListener,
                   public juce::Timer
{
public:
    explicit EditorBase (VOVEZIVIVProcessor&);
    ~EditorBase() override;

    virtual void refreshUI() = 0;
    virtual void tickUI() = 0;

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback() override;

    /** Shows a status text for 3.5 s. */
    void setStatus (const juce::String& text, bool isError);
    /** True while the status message is current. */
    bool statusVisible() const { return statusText.isNotEmpty() && nowMs() < statusUntilMs; }

    VOVEZIVIVProcessor& proc;
    juce::SharedResourcePointer<Typefaces> typefaces;
    ui::TovelLookAndFeel lookAndFeel;
    juce::String statusText;
    bool statusIsError = false;
    juce::int64 statusUntilMs = 0;
};
} // namespace tovel
