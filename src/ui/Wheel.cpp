/*
 * Turns mouse input on a round component into wheel gestures and paints the sector labels and the
 * centre die over the body the editor draws. zoneAt sorts each point into outside, four sectors,
 * centre or rim; mouseDown records the zone and time, mouseDrag turns rim movement into rotation
 * steps or starts a drag from the bottom sector, and mouseUp turns a plain click into a pad or
 * centre callback. The 16 ms timer detects long presses and drives animation repaints. The flags
 * longPressFired, dragStarted and armed are reset on each press and make mouseUp ignore a press
 * that already produced another gesture.
 */
#include "ui/Wheel.h"

#include "ui/UIKit.h"

#include <cmath>

namespace wheel
{
// Index 0 is empty so a face number indexes directly; paint scales these unit offsets by the pip
// spacing.
const std::array<std::vector<juce::Point<float>>, 7> kPips = { {
    {},
    { { 0, 0 } },
    { { -1, -1 }, { 1, 1 } },
    { { -1, -1 }, { 0, 0 }, { 1, 1 } },
    { { -1, -1 }, { 1, -1 }, { -1, 1 }, { 1, 1 } },
    { { -1, -1 }, { 1, -1 }, { 0, 0 }, { -1, 1 }, { 1, 1 } },
    { { -1, -1 }, { 1, -1 }, { -1, 0 }, { 1, 0 }, { -1, 1 }, { 1, 1 } },
} };

namespace
{
constexpr float kPi = juce::MathConstants<float>::pi;
constexpr float kTwoPi = juce::MathConstants<float>::twoPi;
const juce::Colour kGlow (0xFFF6A64B);
} // namespace

// The 16 ms timer runs for the component's whole life but only repaints while something animates.
Wheel::Wheel() { startTimer (16); }
Wheel::~Wheel() { stopTimer(); }

// Angle in radians clockwise from straight up, in −π … π, for a point in component coordinates.
float Wheel::angleAt (juce::Point<float> p) const
{
    const float cx = (float) getWidth() / 2.0f, cy = (float) getHeight() / 2.0f;
    return std::atan2 (p.x - cx, cy - p.y);
}

int Wheel::zoneAt (juce::Point<float> p) const
{
    const float cx = (float) getWidth() / 2.0f, cy = (float) getHeight() / 2.0f;
    // R is half the shorter side, so the zones stay circular in a non-square component.
    const float R = (float) juce::jmin (getWidth(), getHeight()) / 2.0f;
    const float d = std::hypot (p.x - cx, p.y - cy);
    if (d > R)
        return -1;
    // buttonR and rimInner are fractions of R: nearer than buttonR·R is the centre button, beyond
    // rimInner·R is the rim.
    if (d < skin.buttonR * R)
        return 4;
    if (d > skin.rimInner * R)
        return 5;
    // Same clockwise-from-top angle as angleAt, folded into 0 … 2π so each sector is a 90° wedge
    // centred on its direction: a point straight to the right gives π/2, zone 1.
    float phi = std::atan2 (p.x - cx, cy - p.y);
    if (phi < 0.0f)
        phi += kTwoPi;
    if (phi < kPi / 4.0f || phi >= 7.0f * kPi / 4.0f)
        return 0;
    if (phi < 3.0f * kPi / 4.0f)
        return 1;
    if (phi < 5.0f * kPi / 4.0f)
        return 2;
    return 3;
}

void Wheel::mouseMove (const juce::MouseEvent& e)
{
    const int z = zoneAt (e.position);
    if (z != hoverZone)
    {
        hoverZone = z;
        repaint();
    }
    // A hand cursor marks the bottom sector, which can be dragged out, and a left-right cursor the
    // rim, which turns.
    setMouseCursor (z == 2   ? juce::MouseCursor::PointingHandCursor
                    : z == 5 ? juce::MouseCursor::LeftRightResizeCursor
                             : juce::MouseCursor::NormalCursor);
}

void Wheel::mouseExit (const juce::MouseEvent&)
{
    if (hoverZone != -1)
    {
        hoverZone = -1;
        repaint();
    }
}

void Wheel::mouseDown (const juce::MouseEvent& e)
{
    pressZone = zoneAt (e.position);
    // Clearing the gesture flags on every press keeps an earlier long press or drag from
    // swallowing the next click.
    longPressFired = dragStarted = armed = false;
    rotAccum = 0.0f;
    pressMs = tovel::nowMs();
    // The press angle is the reference for the first rim delta.
    lastAngle = angleAt (e.position);
    repaint();
}

void Wheel::mouseDrag (const juce::MouseEvent& e)
{
    if (pressZone == 5)
    {
        const float a = angleAt (e.position);
        // Unwrapping stops a crossing of the ±π seam below the centre from reading as almost a
        // full turn.
        float delta = a - lastAngle;
        if (delta > kPi)
            delta -= kTwoPi;
        else if (delta < -kPi)
            delta += kTwoPi;
        lastAngle = a;
        rotAccum += delta;
        // Every 0.2 rad accumulated emits one step and the remainder carries over: 0.45 rad gives
        // two steps of +1 and keeps 0.05.
        while (std::abs (rotAccum) >= 0.2f)
        {
            const int step = rotAccum > 0.0f ? 1 : -1;
            rotAccum -= 0.2f * (float) step;
            if (onRotate)
                onRotate (step);
        }
    }
    else if (pressZone == 2 && ! dragStarted)
    {
        // Only a move of more than 6 px from the press point counts, and only the first such move
        // per press starts a drag.
        if (juce::roundToInt (e.getMouseDownPosition().toFloat().getDistanceFrom (e.position)) > 6)
        {
            dragStarted = true;
            // Holding long enough to arm before dragging drags stems; otherwise the mix is
            // dragged.
            if (armed)
            {
                if (onDragStems)
                    onDragStems();
            }
            else if (onDragMix)
                onDragMix();
        }
    }
}

void Wheel::rollDice()
{
    diceStart = tovel::nowMs();
    // Adding 0 … 4 before wrapping into 1 … 6 never lands on the old face: from 5, adding 0 gives
    // 6 and adding 4 gives 4.
    face = (face + juce::Random::getSystemRandom().nextInt (5)) % 6 + 1;
    repaint();
}

void Wheel::mouseUp (const juce::MouseEvent&)
{
    const int z = pressZone;
    const bool wasArmed = armed;
    // Press state is cleared before the early return, so a suppressed click still ends the press
    // and its highlight.
    pressZone = -1;
    armed = false;
    repaint();
    // A press that already fired a long press, armed, dragged, began outside the wheel or on the
    // rim produces no click.
    if (longPressFired || wasArmed || dragStarted || z == -1 || z == 5)
        return;
    if (z == 4)
    {
        rollDice();
        if (onCentre)
            onCentre();
    }
    else if (onPad)
        onPad (z);
}

void Wheel::timerCallback()
{
    // diceStart stays non-zero until paint sees the roll end, so repaints continue through the
    // whole roll.
    if (diceStart > 0)
        repaint();
    if (pressZone < 0 || longPressFired)
        return;
    const auto elapsed = tovel::nowMs() - pressMs;
    if (pressZone == 2)
    {
        // Holding the bottom sector longer than 550 ms arms it, which changes its label and makes
        // a drag export stems.
        if (! armed && elapsed > 550)
        {
            armed = true;
            repaint();
        }
        // While armed, every tick repaints to animate the label's pulsing glow.
        if (armed)
            repaint();
    }
    else if (pressZone == 4 && elapsed > 1200)
    {
        // The centre hold fires once after 1200 ms; the flag stops repeats and makes the later
        // mouseUp skip the dice roll.
        longPressFired = true;
        if (onCentreHold)
            onCentreHold();
    }
}

std::pair<int, float> Wheel::rollFrame (int finalFace, juce::int64 h)
{
    // Times outside the 430 ms roll, including a negative span after a clock jump, show the final
    // face with no effect.
    if (h >= 430 || h < 0)
        return { finalFace, 0.0f };
    // For example h = 100 gives t = 1 − 100/430 ≈ 0.77.
    const float t = 1.0f - (float) h / 430.0f;
    int shown = finalFace;
    // For the first 340 ms the face changes every 42 ms and is never the final one (h = 100 gives
    // m = 2, face 3, or 4 if 3 is final); the last 90 ms hold the final face while t fades.
    if (h <= 339)
    {
        const int m = (int) (h / 42);
        shown = m % 6 + 1;
        if (shown == finalFace)
            shown = shown % 6 + 1;
    }
    return { shown, t };
}

juce::Path Wheel::labelPath (int sector, juce::Point<float> q, float R) const
{
    juce::Path path;
    // Sectors 0 and 2 carry text, sector 2 changing its word while armed; the other two get drawn
    // icons.
    if (sector == 0 || sector == 2)
    {
        const juce::String text = sector == 0 ? "FX" : (armed ? "STEMS" : "EXPORT");
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (tovel::fontOf (0.104f * R, tovel::Wt::SemiBold).withExtraKerningFactor (0.22f), text,
                              0.0f, 0.0f);
        glyphs.createPath (path);
        const auto b = path.getBounds();
        // Moving the path's bounds centre onto q centres the text whatever the font metrics.
        path.applyTransform (juce::AffineTransform::translation (q.x - b.getCentreX(), q.y - b.getCentreY()));
        return path;
    }
    // Icon sizes scale with R through E: triangles 0.4E wide and 0.46E tall, the bar 0.12E wide.
    const float E = 0.15f * R;
    const float tw = 0.4f * E, th = 0.46f * E, bw = 0.12f * E, gap = 0.07f * E;
    const float x0 = q.x - (2.0f * tw + 3.0f * gap + bw) / 2.0f;
    const float top = q.y - th / 2.0f, bottom = q.y + th / 2.0f;
    auto right = [&] (float x) { path.addTriangle (x, top, x + tw, q.y, x, bottom); };
    auto left = [&] (float x) { path.addTriangle (x + tw, top, x, q.y, x + tw, bottom); };
    // Sector 1 draws two right-pointing triangles and then a bar; sector 3 mirrors it with the bar
    // first.
    if (sector == 1)
    {
        right (x0);
        right (x0 + tw + gap);
        path.addRectangle (x0 + 2.0f * (tw + gap), top, bw, th);
    }
    else
    {
        path.addRectangle (x0, top, bw, th);
        left (x0 + bw + gap);
        left (x0 + bw + gap + tw + gap);
    }
    return path;
}

void Wheel::paintLabel (juce::Graphics& g, int sector, juce::Point<float> centre, float R)
{
    // Labels sit midway between the edge of the centre button and the outer edge.
    const float rho = (skin.buttonR + 1.0f) * R / 2.0f;
    // Sector directions follow zoneAt: 0 up, then 90° clockwise per sector.
    const float ang = (float) sector * kPi / 2.0f;
    const juce::Point<float> q (centre.x + rho * std::sin (ang), centre.y - rho * std::cos (ang));
    const auto path = labelPath (sector, q, R);

    float M = 0.0f;
    juce::Colour glow;
    const bool armedBottom = sector == 2 && armed;
    if (armedBottom)
    {
        const auto now = tovel::nowMs();
        // The armed bottom label pulses with a 420 ms period, M swinging between 0.1 and 1.0.
        M = std::sin (kTwoPi * (float) (now % 420) / 420.0f) * 0.45f + 0.55f;
        glow = kGlow;
    }
    else
    {
        const auto lc = skin.labelLit;
        const float r = lc.getFloatRed(), gg = lc.getFloatGreen(), b = lc.getFloatBlue();
        // A weighted brightness of the lit label colour; a dark lit colour gets a fixed glow
        // colour instead so the glow stays visible.
        const float brightness = std::sqrt (0.241f * r * r + 0.691f * gg * gg + 0.068f * b * b);
        glow = brightness > 0.5f ? lc : juce::Colour (0xFF6FE0BE);
        // A lit label outranks pressing, and pressing outranks hovering.
        if (lit[(size_t) sector])
            M = 0.85f;
        else if (pressZone == sector)
            M = 1.0f;
        else if (hoverZone == sector)
            M = 0.72f;
    }

    const bool hasGlow = M > 0.0f || armedBottom;
    if (hasGlow)
    {
        // Three strokes, each wider and fainter, build a soft halo whose alpha scales with M.
        const std::pair<float, float> passes[] = { { 0.13f, 0.082f }, { 0.19f, 0.05f }, { 0.26f, 0.026f } };
        for (const auto& [alpha, width] : passes)
        {
            g.setColour (glow.withAlpha (juce::jlimit (0.0f, 1.0f, alpha * M)));
            g.strokePath (path, juce::PathStrokeType (width * R, juce::PathStrokeType::curved,
                                                      juce::PathStrokeType::rounded));
        }
    }

    juce::Colour fill;
    if (armedBottom)
        fill = juce::Colour (0xFF9E6B30);
    else
    {
        // Glowing labels are blended toward the shade colour by up to 55 %, keeping the text
        // readable inside its halo.
        fill = lit[(size_t) sector] ? skin.labelLit : skin.labelIdle;
        if (hasGlow)
            fill = fill.interpolatedWith (skin.labelShade, 0.55f * M);
    }
    g.setColour (fill);
    g.fillPath (path);
}

void Wheel::paint (juce::Graphics& g)
{
    const juce::Point<float> c ((float) getWidth() / 2.0f, (float) getHeight() / 2.0f);
    const float R = (float) juce::jmin (getWidth(), getHeight()) / 2.0f;
    const float rb = skin.buttonR * R;

    for (int s = 0; s < 4; ++s)
        paintLabel (g, s, c, R);

    // Pressing the centre darkens the button faintly.
    if (pressZone == 4)
    {
        g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 14));
        g.fillEllipse (c.x - rb, c.y - rb, 2.0f * rb, 2.0f * rb);
    }

    int shown = face;
    float t = 0.0f;
    if (diceStart >= 1)
    {
        const auto h = tovel::nowMs() - diceStart;
        std::tie (shown, t) = rollFrame (face, h);
        // A finished roll resets diceStart here, which stops the timer's repaints.
        if (h >= 430)
            diceStart = 0;
    }
    // The phase a runs from 34 down to 0; the shake offsets scale with t², so the die wobbles
    // strongly at first and settles on the centre.
    const float a = (1.0f - t) * 34.0f;
    const juce::Point<float> cc (c.x + std::sin (a) * 0.105f * rb * t * t,
                                 c.y + std::sin (1.37f * a + 1.1f) * 0.09f * rb * t * t);
    juce::Colour ink = skin.diceInk;
    if (t > 0.0f)
    {
        // While rolling, a radial glow behind the die shrinks with t and the ink switches to the
        // glow colour.
        const float gr = (0.55f * t + 0.62f) * rb;
        juce::ColourGradient grad (kGlow.withAlpha (juce::jlimit (0.0f, 1.0f, 0.3f * t)), cc.x, cc.y,
                                   kGlow.withAlpha (0.0f), cc.x + gr, cc.y, true);
        g.setGradientFill (grad);
        g.fillEllipse (cc.x - gr, cc.y - gr, 2.0f * gr, 2.0f * gr);
        ink = kGlow;
    }

    // The die is 0.62 × the button radius at rest and up to 20 % larger at the start of a roll.
    const float s = (0.2f * t * t + 1.0f) * 0.62f * rb;
    const auto rot = juce::AffineTransform::rotation (std::sin (0.83f * a) * 0.34f * t * t, cc.x, cc.y);
    juce::Path outline;
    outline.addRoundedRectangle (cc.x - s / 2.0f, cc.y - s / 2.0f, s, s, 0.22f * s);
    juce::Path pips;
    // jlimit keeps any out-of-range face on a valid pip list; pip centres sit 0.24 s apart.
    for (const auto& p : kPips[(size_t) juce::jlimit (1, 6, shown)])
    {
        const auto pc = cc + p * (0.24f * s);
        pips.addEllipse (pc.x - 0.1f * s, pc.y - 0.1f * s, 0.2f * s, 0.2f * s);
    }
    g.setColour (ink);
    // rot is applied at draw time so outline and pips turn together about the die centre.
    g.strokePath (outline, juce::PathStrokeType (0.085f * s), rot);
    g.fillPath (pips, rot);
}
} // namespace wheel
