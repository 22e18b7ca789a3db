#pragma once
// Proportions and colours of the device body, shared by the editor window and
// the click wheel.

#include <juce_graphics/juce_graphics.h>

namespace wheel
{
struct Skin
{
    float screenX, screenY, screenW, screenH;
    float wheelX, wheelY, wheelR;
    float buttonR, rimInner;
    float aspect;
    juce::Colour bodyTop, bodyMid, bodyBottom, rimLight, ringTop, ringBottom, buttonTop, buttonEdge, labelIdle,
        diceInk, labelLit, labelShade;
};

inline const Skin kSkin {
    0.073248f, 0.040144f, 0.853503f, 0.440983f,
    0.498514f, 0.745100f, 0.357749f,
    0.323442f, 0.827893f,
    0.564410f,
    juce::Colour (0xFFE9EBEC), juce::Colour (0xFFC9CCCE), juce::Colour (0xFF9BA0A3), juce::Colour (0xFFF2F4F5),
    juce::Colour (0xFFF4F4F2), juce::Colour (0xFFDCDCD8), juce::Colour (0xFFF1F1EE), juce::Colour (0xFFB9B9B4),
    juce::Colour (0xFF5D6367), juce::Colour (0xFF3B4045), juce::Colour (0xFF266656), juce::Colour (0xFF141719),
};
} // namespace wheel
