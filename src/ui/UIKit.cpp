/*
 * Implements the shared drawing kit: embedded typefaces handed out as fonts, a fixed colour per
 * drum role, a look-and-feel that draws buttons, combo boxes and sliders in a flat dark style, and
 * the editor base that routes processor change messages and a 33 ms timer to subclass hooks. Fonts
 * go through a SharedResourcePointer, so the typefaces are built when the first holder appears and
 * reused while any holder lives; EditorBase keeps such a holder for its lifetime. The
 * look-and-feel takes its colours from the table installed in its constructor plus a few
 * file-local constants.
 */
#include "ui/UIKit.h"

#include "plugin/PluginProcessor.h"

#include "BinaryData.h"

namespace tovel
{
Typefaces::Typefaces()
{
    // The order of this array is the index order fontOf uses, matching Wt: Light 0, Medium 1,
    // SemiBold 2.
    const std::array<std::pair<const void*, int>, 3> data = { {
        { BinaryData::MontserratLight_ttf, BinaryData::MontserratLight_ttfSize },
        { BinaryData::MontserratMedium_ttf, BinaryData::MontserratMedium_ttfSize },
        { BinaryData::MontserratSemiBold_ttf, BinaryData::MontserratSemiBold_ttfSize },
    } };
    // A missing or empty resource leaves that slot a null Ptr, which fontOf detects and replaces
    // with the system sans-serif face.
    for (size_t i = 0; i < data.size(); ++i)
        if (data[i].first != nullptr && data[i].second > 0)
            faces[i] = juce::Typeface::createSystemTypefaceFor (data[i].first, (size_t) data[i].second);
}

juce::Font fontOf (float height, Wt weight)
{
    // Holding this pointer keeps the single Typefaces instance alive for the call; while an
    // EditorBase also holds one, no reload happens here.
    juce::SharedResourcePointer<Typefaces> shared;
    // Clamping keeps any out-of-range weight inside the three slots: a cast value of 5 picks
    // SemiBold, −1 picks Light.
    const auto index = (size_t) juce::jlimit (0, 2, (int) weight);
    if (auto face = shared->faces[index])
        return juce::Font (face).withHeight (height);
    return juce::Font (juce::Font::getDefaultSansSerifFontName(), height, juce::Font::plain);
}

juce::int64 nowMs()
{
    return juce::Time::currentTimeMillis();
}
} // namespace tovel

namespace ui
{
juce::Colour Palette::role (int role)
{
    // Thirteen entries, one per role index 0 … 12; the role value passed in is the index.
    static constexpr juce::uint32 kRoleColours[13] = {
        0xFFD94A44, 0xFFD1861A, 0xFFC9762F, 0xFFC9A227, 0xFF8F5FC7, 0xFF1F8FBF, 0xFF2AA3B8,
        0xFF6D9C33, 0xFF5F9440, 0xFFA06A3A, 0xFFB45CC7, 0xFF4A7FC4, 0xFF7A6F78,
    };
    // Negative or too large values fall back to grey instead of reading outside the table.
    if (role < 0 || role > 12)
        return juce::Colour (0xFF888888);
    return juce::Colour (kRoleColours[role]);
}

namespace
{
const juce::Colour kLine (0xFF2C3138);
const juce::Colour kKnobBody (0xFF20242A);
const juce::Colour kDim (0xFF9AA0A8);
const juce::Colour kThumb (0xFFE8EAED);
const juce::Colour kAccent (0xFFFFB02E);

bool enabledWithParents (const juce::Component& c)
{
    // Component::isEnabled already returns false when any parent is disabled.
    return c.isEnabled();
}
} // namespace

TovelLookAndFeel::TovelLookAndFeel()
{
    using namespace juce;
    // Each pair is a JUCE colour ID and its ARGB value; the loop below installs them so stock
    // drawing code using this look-and-feel also picks up the dark scheme. Entries with zero alpha
    // make slider text boxes transparent.
    const std::pair<int, uint32> scheme[] = {
        { ResizableWindow::backgroundColourId, 0xFF121417 },
        { TextButton::buttonColourId, 0xFF20242A },
        { TextButton::buttonOnColourId, 0xFFFFB02E },
        { TextButton::textColourOffId, 0xFFE8EAED },
        { TextButton::textColourOnId, 0xFF000000 },
        { ComboBox::backgroundColourId, 0xFF20242A },
        { ComboBox::textColourId, 0xFFE8EAED },
        { ComboBox::outlineColourId, 0xFF2C3138 },
        { ComboBox::arrowColourId, 0xFF9AA0A8 },
        { PopupMenu::backgroundColourId, 0xFF20242A },
        { PopupMenu::textColourId, 0xFFE8EAED },
        { PopupMenu::highlightedBackgroundColourId, 0x40FFB02E },
        { PopupMenu::highlightedTextColourId, 0xFFE8EAED },
        { Slider::thumbColourId, 0xFFFFB02E },
        { Slider::trackColourId, 0xFF2C3138 },
        { Slider::backgroundColourId, 0xFF1A1D22 },
        { Slider::rotarySliderFillColourId, 0xFFFFB02E },
        { Slider::rotarySliderOutlineColourId, 0xFF2C3138 },
        { Slider::textBoxTextColourId, 0xFFE8EAED },
        { Slider::textBoxBackgroundColourId, 0x00000000 },
        { Slider::textBoxOutlineColourId, 0x00000000 },
        { Slider::textBoxHighlightColourId, 0x66FFB02E },
        { Label::textColourId, 0xFFE8EAED },
        { AlertWindow::backgroundColourId, 0xFF1A1D22 },
        { AlertWindow::textColourId, 0xFFE8EAED },
        { AlertWindow::outlineColourId, 0xFF2C3138 },
        { TextEditor::backgroundColourId, 0xFF20242A },
        { TextEditor::textColourId, 0xFFE8EAED },
        { TextEditor::outlineColourId, 0xFF2C3138 },
        { TextEditor::focusedOutlineColourId, 0xFFFFB02E },
        { TextEditor::highlightColourId, 0x66FFB02E },
    };
    for (const auto& [id, argb] : scheme)
        setColour (id, Colour (argb));
}

// Each channel moves toward 255 as f falls below 1: with f = 1/1.15 a channel of 100 becomes 255 −
// 0.87 × 155 ≈ 120, and f = 1 leaves the colour unchanged.
juce::Colour TovelLookAndFeel::brighten (juce::Colour c, float f)
{
    auto ch = [f] (juce::uint8 v) { return (juce::uint8) (int) (255.0f - f * (255.0f - (float) v)); };
    return juce::Colour (ch (c.getRed()), ch (c.getGreen()), ch (c.getBlue()), c.getAlpha());
}

void TovelLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                             const juce::Colour& backgroundColour, bool isHighlighted,
                                             bool isDown)
{
    // The half-pixel offset and one pixel less size put the 1 px outline on whole pixels instead
    // of splitting it across two.
    const auto bounds = juce::Rectangle<float> (0.5f, 0.5f, (float) juce::jmax (0, button.getWidth() - 1),
                                                (float) juce::jmax (0, button.getHeight() - 1));
    const bool on = button.getToggleState();
    // A toggled-on button ignores the supplied colour and uses the on colour from the scheme.
    auto fill = on ? button.findColour (juce::TextButton::buttonOnColourId) : backgroundColour;
    // A disabled state, own or inherited, halves the alpha instead of greying the colour.
    if (! enabledWithParents (button))
        fill = fill.withAlpha ((juce::uint8) 0x80);
    // Pressing brightens more than hovering (factor 1/1.15 against 1/1.07); either applies on top
    // of the disabled alpha.
    if (isHighlighted || isDown)
        fill = brighten (fill, isDown ? 1.0f / 1.15f : 1.0f / 1.07f);
    g.setColour (fill);
    g.fillRoundedRectangle (bounds, 3.0f);
    // An on button is outlined in a lighter shade of its own fill, any other in the common line
    // colour.
    g.setColour (on ? brighten (fill, 1.0f / 1.2f) : kLine);
    g.drawRoundedRectangle (bounds, 3.0f, 1.0f);
}

juce::Font TovelLookAndFeel::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    // Text height follows the button but caps at 20 − 8 = 12; a 16 px button gets 8.
    return juce::Font (juce::Font::getDefaultSansSerifFontName(), (float) (juce::jmin (buttonHeight, 20) - 8),
                       juce::Font::bold);
}

juce::Font TovelLookAndFeel::getAlertWindowTitleFont()
{
    return juce::Font (juce::Font::getDefaultSansSerifFontName(), 15.0f, juce::Font::bold);
}

juce::Font TovelLookAndFeel::getAlertWindowMessageFont()
{
    return juce::Font (juce::Font::getDefaultSansSerifFontName(), 13.0f, juce::Font::plain);
}

// The alert, popup menu and combo box fonts all share the 13 px message font.
juce::Font TovelLookAndFeel::getAlertWindowFont() { return getAlertWindowMessageFont(); }
juce::Font TovelLookAndFeel::getPopupMenuFont() { return getAlertWindowMessageFont(); }
juce::Font TovelLookAndFeel::getComboBoxFont (juce::ComboBox&) { return getAlertWindowMessageFont(); }

void TovelLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                     juce::ComboBox& box)
{
    // Same half-pixel inset as the button background, so the outline stays sharp.
    const auto r = juce::Rectangle<float> (0.5f, 0.5f, (float) juce::jmax (0, width - 1),
                                           (float) juce::jmax (0, height - 1));
    g.setColour (box.findColour (juce::ComboBox::backgroundColourId));
    g.fillRoundedRectangle (r, 3.0f);
    g.setColour (kLine);
    g.drawRoundedRectangle (r, 3.0f, 1.0f);

    // The arrow is a downward triangle 8 px wide and 5 px tall, placed 8 to 16 px from the right
    // edge around the vertical middle.
    const float w = (float) width, h2 = (float) height / 2.0f;
    juce::Path arrow;
    arrow.addTriangle (w - 16.0f, h2 - 2.0f, w - 8.0f, h2 - 2.0f, w - 12.0f, h2 + 3.0f);
    g.setColour (kDim);
    g.fillPath (arrow);
}

void TovelLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                         float, float, juce::Slider::SliderStyle, juce::Slider& slider)
{
    // A 4 px high track spans the full width, centred vertically.
    const float cy = (float) y + (float) height / 2.0f;
    g.setColour (kLine);
    g.fillRoundedRectangle ((float) x, cy - 2.0f, (float) width, 4.0f, 2.0f);

    const auto minimum = slider.getMinimum(), maximum = slider.getMaximum();
    float z = (float) x;
    // For a range that crosses zero the fill starts at the zero position and a tick marks it; a
    // range −1 … 1 over 100 px puts z at x + 50. Otherwise the fill starts at the left end.
    if (minimum < 0.0 && maximum > minimum)
    {
        z = (float) x + (float) width * (float) ((0.0 - minimum) / (maximum - minimum));
        g.setColour (kDim);
        g.fillRect (z - 0.5f, cy - 6.0f, 1.0f, 12.0f);
    }
    g.setColour (enabledWithParents (slider) ? kAccent : kDim);
    // min and abs let the fill grow either way from z, so negative values fill leftward from the
    // zero tick.
    g.fillRoundedRectangle (juce::jmin (sliderPos, z), cy - 2.0f, std::abs (sliderPos - z), 4.0f, 2.0f);
    g.setColour (kThumb);
    // The thumb is a 4 × 12 px bar centred on the slider position.
    g.fillRect (sliderPos - 2.0f, cy - 6.0f, 4.0f, 12.0f);
}

void TovelLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                         float sliderPosProportional, float startAngle, float endAngle,
                                         juce::Slider& slider)
{
    // Drawing stays 4 px inside each side; components smaller than 8 px collapse to zero size.
    const auto area = juce::Rectangle<float> ((float) x + 4.0f, (float) y + 4.0f, (float) juce::jmax (0, width - 8),
                                              (float) juce::jmax (0, height - 8));
    const auto c = area.getCentre();
    const float R = juce::jmin (area.getWidth(), area.getHeight()) / 2.0f;
    // The arc runs 3 px inside the outer radius so the 3 px stroke stays within the area.
    const float A = R - 3.0f;
    const juce::PathStrokeType stroke (3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
    const bool enabled = enabledWithParents (slider);

    juce::Path track;
    track.addCentredArc (c.x, c.y, A, A, 0.0f, startAngle, endAngle, true);
    g.setColour (kLine);
    g.strokePath (track, stroke);

    // Current angle, interpolated between the rotary start and end angles by the normalised
    // position.
    const float a = startAngle + sliderPosProportional * (endAngle - startAngle);
    float zero = startAngle;
    const auto minimum = slider.getMinimum(), maximum = slider.getMaximum();
    // As with the linear slider, a range crossing zero fills from the zero angle; for −1 … 1 that
    // is halfway between start and end.
    if (minimum < 0.0 && maximum > minimum)
        zero = startAngle + (endAngle - startAngle) * (float) ((0.0 - minimum) / (maximum - minimum));
    juce::Path value;
    // Ordering the two angles lets the value arc run either way from the zero angle.
    value.addCentredArc (c.x, c.y, A, A, 0.0f, juce::jmin (zero, a), juce::jmax (zero, a), true);
    g.setColour (enabled ? kAccent : juce::Colour (0x669AA0A8));
    g.strokePath (value, stroke);

    g.setColour (kKnobBody);
    // The knob body sits 7 px inside the outer radius, leaving a gap between the arc and the body.
    g.fillEllipse (c.x - (R - 7.0f), c.y - (R - 7.0f), 2.0f * (R - 7.0f), 2.0f * (R - 7.0f));
    g.setColour (kLine);
    g.drawEllipse (c.x - (R - 7.0f), c.y - (R - 7.0f), 2.0f * (R - 7.0f), 2.0f * (R - 7.0f), 1.0f);

    // Angles count clockwise from straight up, so sin gives x and −cos gives y in screen
    // coordinates; the pointer is a short line from R − 18 to R − 10 along that direction.
    const juce::Point<float> dir (std::sin (a), -std::cos (a));
    g.setColour (enabled ? kThumb : kDim);
    g.drawLine (juce::Line<float> (c + dir * (R - 18.0f), c + dir * (R - 10.0f)), 2.0f);
}
} // namespace ui

namespace tovel
{
// Registering here makes every change broadcast from the processor call refreshUI; the 33 ms timer
// drives tickUI at about 30 Hz.
EditorBase::EditorBase (VOVEZIVIVProcessor& p)
    : juce::AudioProcessorEditor (p), proc (p)
{
    proc.addChangeListener (this);
    startTimer (33);
}

// Stopping the timer and unregistering keeps callbacks from reaching an editor being destroyed;
// clearing the look-and-feel detaches it before the lookAndFeel member is destroyed, since JUCE
// objects to a LookAndFeel deleted while a component still uses it.
EditorBase::~EditorBase()
{
    stopTimer();
    proc.removeChangeListener (this);
    setLookAndFeel (nullptr);
}

// Both callbacks only forward to the pure virtual hooks the concrete editor supplies.
void EditorBase::changeListenerCallback (juce::ChangeBroadcaster*) { refreshUI(); }
void EditorBase::timerCallback() { tickUI(); }

// The text expires 3500 ms from now; statusVisible compares against that time, so the subclass
// must repaint again after expiry to clear it.
void EditorBase::setStatus (const juce::String& text, bool isError)
{
    statusText = text;
    statusIsError = isError;
    statusUntilMs = nowMs() + 3500;
    repaint();
}
} // namespace tovel
