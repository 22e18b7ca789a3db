/*
 * Drives wheel::Wheel by calling its mouse handlers and timer tick directly, recording every
 * callback in fixture vectors and counters. The tests cover zone hit-testing, rim rotation steps,
 * the hold-to-arm bottom sector, a centre hold against a centre click, the dice roll animation and
 * painted pixels. A hold is simulated by moving the recorded press time back and running one timer
 * tick, so no real time has to pass. All geometry assumes a 336-pixel square with its centre at
 * (168, 168) and a radius of 168.
 */
#include "ui/Wheel.h"

#include "ui/UIKit.h"
#include "UiTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>

using uitest::mouseAt;

namespace
{
struct WheelFixture : ::testing::Test
{
    wheel::Wheel w;
    std::vector<int> steps, pads;
    // Counters for the callbacks that carry no value; steps and pads keep each value in order.
    int mix = 0, stems = 0, centre = 0, holds = 0;

    WheelFixture()
    {
        // The size sets the centre and radius that c() and at() hard-code.
        w.setSize (336, 336);
        w.onRotate = [this] (int s) { steps.push_back (s); };
        w.onPad = [this] (int s) { pads.push_back (s); };
        w.onDragMix = [this] { ++mix; };
        w.onDragStems = [this] { ++stems; };
        w.onCentre = [this] { ++centre; };
        w.onCentreHold = [this] { ++holds; };
    }

    juce::Point<float> c() const { return { 168.0f, 168.0f }; }
    // The angle is in radians, clockwise from 12 o'clock; y subtracts the cosine because screen y
    // grows downward, so at (r, 0) is straight up.
    juce::Point<float> at (float radius, float angle) const
    {
        return { 168.0f + radius * std::sin (angle), 168.0f - radius * std::cos (angle) };
    }
    /** Presses at p, with the press time moved back by heldMs, and runs one tick. */
    void pressAndHold (juce::Point<float> p, int heldMs)
    {
        w.mouseDown (mouseAt (w, p));
        // Moving pressMs back stands in for heldMs of real holding before the tick checks it.
        w.pressMs -= heldMs;
        w.timerCallback();
    }
};
} // namespace

// Expected zones: 4 for the centre, up to at least 0.32 R; 0 to 3 for the middle ring's quarters
// clockwise from the top, with 6.2 rad wrapping back to 0; 5 for the rim; -1 for a corner outside
// the circle.
TEST_F (WheelFixture, ZonesIncludingTheOuterCircle)
{
    const float R = 168.0f;
    struct Case
    {
        juce::Point<float> p;
        int zone;
    };
    const Case cases[] = {
        { c(), 4 },
        { at (0.32f * R, 1.0f), 4 },
        { at (0.6f * R, 0.0f), 0 },
        { at (0.6f * R, 1.6f), 1 },
        { at (0.6f * R, 3.14f), 2 },
        { at (0.6f * R, 4.7f), 3 },
        { at (0.6f * R, 6.2f), 0 },
        { at (0.9f * R, 2.0f), 5 },
        { { 168.0f, 0.0f }, 5 },   // exactly on the outer circle: inside
        { { 336.0f, 168.0f }, 5 }, // exactly on the outer circle: inside
        { { 2.0f, 2.0f }, -1 },
    };
    // The point is printed with a failure so the failing case can be identified.
    for (const auto& k : cases)
        EXPECT_EQ (w.zoneAt (k.p), k.zone) << k.p.toString();
}

// Steps follow the change in angle since the last event, not since the press point passed in each
// event.
TEST_F (WheelFixture, RimReportsOneStepPerPointTwoRadians)
{
    const float r = 0.9f * 168.0f;
    w.mouseDown (mouseAt (w, at (r, 0.3f)));
    w.mouseDrag (mouseAt (w, at (r, 0.8f), at (r, 0.3f), uitest::leftButton()));
    EXPECT_EQ (steps, (std::vector<int> { 1, 1 }));
    // 0.3 to 0.8 rad is +0.5: two steps of 0.2 are reported and 0.1 is kept in rotAccum.
    EXPECT_NEAR (w.rotAccum, 0.1f, 1.0e-4f);
    w.mouseDrag (mouseAt (w, at (r, 0.7f), at (r, 0.3f), uitest::leftButton()));
    EXPECT_EQ (steps.size(), 2u);
    // Going back to 0.7 rad uses up exactly the 0.1 remainder, so no step is emitted.
    EXPECT_NEAR (w.rotAccum, 0.0f, 1.0e-4f);
    // Crossing 12 o'clock counter-clockwise is a small negative turn, not a wrap.
    w.mouseDrag (mouseAt (w, at (r, -0.45f), at (r, 0.3f), uitest::leftButton()));
    // 0.7 to -0.45 rad is -1.15: five steps of -1, with -0.15 left over.
    EXPECT_EQ (steps, (std::vector<int> { 1, 1, -1, -1, -1, -1, -1 }));
    w.mouseUp (mouseAt (w, at (r, -0.45f)));
    // Releasing after a rim drag fires neither a pad nor a centre callback.
    EXPECT_TRUE (pads.empty());
    EXPECT_EQ (centre, 0);
}

// A 600 ms hold on the bottom sector arms it. A drag while armed fires onDragStems once per
// gesture even across several drag events, and releasing disarms it.
TEST_F (WheelFixture, BottomSectorArmsAfterAHoldAndDragsStemsOnce)
{
    const auto bottom = at (0.6f * 168.0f, 3.14159f);
    pressAndHold (bottom, 600);
    EXPECT_TRUE (w.armed);
    // The armed bottom sector still yields a non-empty label path.
    EXPECT_TRUE (w.labelPath (2, c(), 168.0f).getBounds().getWidth() > 0);

    const auto moved = bottom + juce::Point<float> (7.0f, 0.0f);
    w.mouseDrag (mouseAt (w, moved, bottom, uitest::leftButton()));
    w.mouseDrag (mouseAt (w, moved + juce::Point<float> (5.0f, 0.0f), bottom, uitest::leftButton()));
    w.mouseUp (mouseAt (w, moved));
    EXPECT_EQ (stems, 1);
    EXPECT_EQ (mix, 0);
    EXPECT_FALSE (w.armed);
    EXPECT_TRUE (pads.empty());

    // Armed and released without a drag: nothing at all.
    pressAndHold (bottom, 600);
    // An armed press that ends without a drag fires no stems drag and no pad.
    w.mouseUp (mouseAt (w, bottom));
    EXPECT_EQ (stems, 1);
    EXPECT_TRUE (pads.empty());

    // A quick drag is the mix; six pixels are not yet a drag.
    w.mouseDown (mouseAt (w, bottom));
    w.mouseDrag (mouseAt (w, bottom + juce::Point<float> (6.0f, 0.0f), bottom, uitest::leftButton()));
    EXPECT_EQ (mix, 0);
    // The mix callback fires on the first drag event past the threshold, without any hold.
    w.mouseDrag (mouseAt (w, bottom + juce::Point<float> (7.0f, 0.0f), bottom, uitest::leftButton()));
    EXPECT_EQ (mix, 1);
    w.mouseUp (mouseAt (w, bottom));
    EXPECT_TRUE (pads.empty());

    // A plain click is a pad.
    w.mouseDown (mouseAt (w, bottom));
    w.mouseUp (mouseAt (w, bottom));
    // A click without a drag reports the bottom sector's index, 2, as a pad.
    EXPECT_EQ (pads, (std::vector<int> { 2 }));
}

TEST_F (WheelFixture, ArmedLabelReadsStems)
{
    // The armed label is wider text ("STEMS" vs "EXPORT" differ in width).
    const auto idle = w.labelPath (2, c(), 168.0f).getBounds();
    // armed is set directly, since only the label's shape is under test here.
    w.armed = true;
    const auto armed = w.labelPath (2, c(), 168.0f).getBounds();
    EXPECT_NE (idle.getWidth(), armed.getWidth());
    // The armed label stays centred on x = 168 within half a pixel.
    EXPECT_NEAR (armed.getCentreX(), 168.0f, 0.5f);
}

TEST_F (WheelFixture, CentreHoldFiresOnceAndSuppressesTheClick)
{
    // A 1300 ms hold fires the centre-hold callback; the second tick checks that it does not fire
    // again.
    pressAndHold (c(), 1300);
    w.timerCallback();
    EXPECT_EQ (holds, 1);
    w.mouseUp (mouseAt (w, c()));
    EXPECT_EQ (centre, 0);
    // After a hold, release starts no dice roll: diceStart stays 0.
    EXPECT_EQ (w.diceStart, 0);
}

// 6 starting faces × 20 clicks gives 120 centre callbacks; every roll must land on a face from 1
// to 6 that differs from the one before it.
TEST_F (WheelFixture, CentreClickRollsToANewFace)
{
    for (int start = 1; start <= 6; ++start)
        for (int k = 0; k < 20; ++k)
        {
            w.face = start;
            w.mouseDown (mouseAt (w, c()));
            w.mouseUp (mouseAt (w, c()));
            EXPECT_NE (w.face, start);
            EXPECT_GE (w.face, 1);
            EXPECT_LE (w.face, 6);
        }
    EXPECT_EQ (centre, 120);
    EXPECT_GT (w.diceStart, 0);
}

// rollFrame (finalFace, elapsed ms) returns the face to show and a t that falls linearly from 1 at
// 0 ms to 0 at 430 ms.
TEST (WheelRoll, FacesCycleAndHideTheFinalFaceUntil340ms)
{
    for (int finalFace = 1; finalFace <= 6; ++finalFace)
    {
        for (juce::int64 h = 0; h < 340; ++h)
        {
            const auto [shown, t] = wheel::Wheel::rollFrame (finalFace, h);
            // For the first 340 ms the face shown never equals the final face.
            EXPECT_NE (shown, finalFace) << h;
            EXPECT_NEAR (t, 1.0f - (float) h / 430.0f, 1.0e-6f);
        }
        EXPECT_EQ (wheel::Wheel::rollFrame (finalFace, 340).first, finalFace);
        EXPECT_EQ (wheel::Wheel::rollFrame (finalFace, 430).second, 0.0f);
    }
    // Faces change every 42 ms.
    EXPECT_EQ (wheel::Wheel::rollFrame (6, 0).first, 1);
    EXPECT_EQ (wheel::Wheel::rollFrame (6, 41).first, 1);
    // The shown face changes every 42 ms.
    EXPECT_EQ (wheel::Wheel::rollFrame (6, 42).first, 2);
    // The cycle's first face depends on the final face: final 6 starts at 1, final 1 starts at 2.
    EXPECT_EQ (wheel::Wheel::rollFrame (1, 0).first, 2);
}

TEST_F (WheelFixture, PaintsLabelsAndTheDie)
{
    const auto img = uitest::snap (w);
    // The die's outline crosses the centre's row in the dice ink.
    int inked = 0;
    // Scans the centre row from x 120 to 215 and counts near-opaque pixels, which come from the
    // die's outline.
    for (int x = 120; x < 216; ++x)
        if (img.getPixelAt (x, 168).getAlpha() > 200)
            ++inked;
    EXPECT_GT (inked, 2);
    // The "FX" label sits above the centre button.
    int label = 0;
    // Treating skin.buttonR as a fraction of the 168-pixel radius, qy lies halfway between the
    // button's top and the wheel's top edge; buttonR 0.3 would give 168 − 1.3 × 84 = 58.8,
    // truncated to 58.
    const int qy = (int) (168 - (w.skin.buttonR + 1.0f) * 168.0f / 2.0f);
    for (int x = 140; x < 196; ++x)
        for (int y = qy - 8; y < qy + 8; ++y)
            if (img.getPixelAt (x, y).getAlpha() > 128)
                ++label;
    EXPECT_GT (label, 20);
}
