#pragma once
// The click wheel in the lower half of the editor: four sectors, a centre
// button with a die and a turning rim. It recognises gestures and reports
// them through its callbacks; the editor decides what they do.

#include "ui/Skin.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <vector>

namespace wheel
{
/** Pip positions of the die faces 1 … 6, in units of the pip spacing. */
extern const std::array<std::vector<juce::Point<float>>, 7> kPips;

class Wheel : public juce::Component,
              public juce::Timer
{
public:
    Wheel();
    ~Wheel() override;

    std::function<void (int)> onRotate;
    std::function<void()> onDragMix;
    std::function<void()> onDragStems;
    std::function<void (int)> onPad;
    std::function<void()> onCentre;
    std::function<void()> onCentreHold;

    Skin skin = kSkin;
    juce::int64 diceStart = 0;
    int face = 5;
    int pressZone = -1;
    int hoverZone = -1;
    std::array<bool, 4> lit {};
    bool longPressFired = false;
    bool dragStarted = false;
    bool armed = false;
    float rotAccum = 0.0f;
    juce::int64 pressMs = 0;
    float lastAngle = 0.0f;

    void paint (juce::Graphics&) override;
    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void timerCallback() override;

    void paintLabel (juce::Graphics&, int sector, juce::Point<float> centre, float R);

    /** Zone of a point: −1 outside, 0 … 3 sectors (top, right, bottom, left), 4 centre, 5 rim. */
    int zoneAt (juce::Point<float> p) const;

    /** Starts a roll animation now with a new face (different from the old one). */
    void rollDice();

    /** The face shown and the animation strength t (1 → 0) at h ms into a roll
        that ends on finalFace; t is 0 and the final face is shown from 430 ms. */
    static std::pair<int, float> rollFrame (int finalFace, juce::int64 h);

    /** Path of one sector's label centred on q (text or transport icon). */
    juce::Path labelPath (int sector, juce::Point<float> q, float R) const;

private:
    float angleAt (juce::Point<float> p) const;
};
} // namespace wheel
