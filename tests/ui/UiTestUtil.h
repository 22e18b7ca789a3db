#pragma once
// Helpers for the editor tests: synthesised mouse events and pixel reads.

#include <juce_gui_basics/juce_gui_basics.h>

namespace uitest
{
/** A mouse event on component c at point p, pressed at down. */
inline juce::MouseEvent mouseAt (juce::Component& c, juce::Point<float> p, juce::Point<float> down,
                                 juce::ModifierKeys mods = {}, int clicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p, mods, 1.0f, 0.0f, 0.0f, 0.0f,
                             0.0f, &c, &c, now, down, now, clicks, p != down);
}

inline juce::MouseEvent mouseAt (juce::Component& c, juce::Point<float> p)
{
    return mouseAt (c, p, p);
}

inline juce::ModifierKeys leftButton() { return juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier); }
inline juce::ModifierKeys rightButton() { return juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier); }

/** A snapshot of a component at scale 1. */
inline juce::Image snap (juce::Component& c)
{
    return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
}

inline juce::Point<float> centreOf (juce::Rectangle<int> r) { return r.toFloat().getCentre(); }
} // namespace uitest
