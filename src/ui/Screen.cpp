/*
 * Paints the editor's main panel and turns mouse input into processor commands. The panel has a
 * header with the genre pill, a title and a tinted logo, followed by either the lane list (colour
 * chip, name, lock, re-roll, gain knob and waveform thumbnail per row) or four effect cards,
 * depending on page. All geometry scales from unit, which paint refreshes from the height, and
 * rowsFor and fxRowsFor recompute rectangles on demand, so painting and hit-testing share one
 * layout. Waveforms are cached in two steps: rebuildShapes builds unit-box shapes when the set
 * generation or lane gains change, and placeShapes scales them into rows when the list area moves.
 * Mouse handlers resolve a row and zone, call link functions, then notify onChanged.
 */
#include "ui/Screen.h"

#include "plugin/PluginProcessor.h"
#include "effects/FxChain.h"
#include "effects/FxNames.h"
#include "ui/UIKit.h"

#include "BinaryData.h"

#include <cmath>

namespace zolt
{
// Maps a role index to its display name; anything outside 0 to 12 gives "?".
const char* roleDisplay (int role)
{
    static const char* const kNames[13] = { "Kick", "Snare", "Off Snare", "Clap",   "Rim",     "Hi-Hat", "Open Hat",
                                            "Perc", "Shaker", "Tom",      "Impact", "Cymbals", "Break" };
    return role >= 0 && role < 13 ? kNames[role] : "?";
}
} // namespace zolt

namespace wheel
{
namespace
{
/** Rounds to the nearest integer, halves to even. */
int rnd (double x) { return (int) std::nearbyint (x); }

/** An RGB colour at alpha a (0 … 1). */
juce::Colour rgbA (juce::uint32 rgb, float a)
{
    // Alpha is clamped to 0 to 255 and rounded half to even, so a = 0.5 gives rnd(127.5) = 128.
    const auto alpha = a >= 1.0f ? 255 : a <= 0.0f ? 0 : rnd (a * 255.0f);
    // Only the low 24 bits of rgb are kept, so any alpha already in the input, such as from
    // getARGB in colourA, is replaced.
    return juce::Colour (((juce::uint32) alpha << 24) | (rgb & 0xFFFFFFu));
}

juce::Colour colourA (juce::Colour c, float a) { return rgbA (c.getARGB(), a); }

const juce::uint32 kGrey = 0x6E7681;
const juce::uint32 kBlue = 0x397CFF;
const juce::Colour kInk (0xFF1B1D21);
const juce::Colour kLine (0xFFCBD4E0);
const juce::Colour kCard (0xFFFBFCFE);
const juce::Colour kSelected (0x3395BFFF);
const juce::Colour kSoloName (0xFF1F5FD8);

// Angle 0 points straight up and grows clockwise, matching the angle convention of
// Path::addCentredArc used by the knobs.
juce::Point<float> polar (juce::Point<float> c, float radius, float angle)
{
    return { c.x + radius * std::sin (angle), c.y - radius * std::cos (angle) };
}

juce::PathStrokeType roundStroke (float w)
{
    return juce::PathStrokeType (w, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
}

void drawTextIn (juce::Graphics& g, const juce::String& text, const juce::Font& f, juce::Colour c,
                 juce::Rectangle<float> r, juce::Justification j)
{
    g.setFont (f);
    g.setColour (c);
    g.drawText (text, r, j, true);
}

} // namespace

// Indices 0 to 3 pick a fixed colour per effect slot; any other index falls back to a neutral
// value.
juce::Colour fxColour (int index)
{
    static constexpr juce::uint32 kColours[4] = { 0xFFCF7430, 0xFF2F9AA8, 0xFFB5952B, 0xFF8A5FC7 };
    return juce::Colour (index >= 0 && index < 4 ? kColours[index] : 0xFF888888);
}

// Draws a 4.88 rad sweep centred on the top, with a faint full track, a value arc and a pointer
// line. Bipolar knobs fill from the top towards the value; others fill from the left end.
void drawGainKnob (juce::Graphics& g, juce::Rectangle<float> bounds, float value, bool active, float alpha,
                   juce::Colour colour, bool bipolar)
{
    const auto c = bounds.getCentre();
    const float R = bounds.getWidth() / 2.0f;
    // Value is clamped to ±12 and mapped linearly onto -2.44 to 2.44 rad: 0 dB lands at 0 (top),
    // +12 at 2.44 and -6 at -1.22.
    const float a = -2.44f + 4.88f * (juce::jlimit (-12.0f, 12.0f, value) + 12.0f) / 24.0f;
    auto arc = [&] (float from, float to, juce::Colour col, float width) {
        // Arcs shorter than 0.004 rad are skipped, so a bipolar knob at exactly 0 draws no value
        // arc.
        if (std::abs (to - from) < 0.004f)
            return;
        juce::Path p;
        p.addCentredArc (c.x, c.y, 0.86f * R, 0.86f * R, 0.0f, juce::jmin (from, to), juce::jmax (from, to), true);
        g.setColour (col);
        g.strokePath (p, roundStroke (width));
    };
    arc (-2.44f, 2.44f, colourA (colour, 0.26f * alpha), 0.14f * R);
    // Both ends go through jmin and jmax inside arc, so a negative value sweeps from a back to 0
    // without reversing.
    arc (bipolar ? 0.0f : -2.44f, a, colourA (colour, (active ? 1.0f : 0.9f) * alpha), 0.19f * R);
    g.setColour (colourA (colour, (active ? 1.0f : 0.84f) * alpha));
    juce::Path pointer;
    pointer.startNewSubPath (polar (c, 0.2f * R, a));
    pointer.lineTo (polar (c, 0.62f * R, a));
    g.strokePath (pointer, juce::PathStrokeType (0.13f * R, juce::PathStrokeType::curved,
                                                 juce::PathStrokeType::butt));
}

// Draws a padlock sized from size: a rounded body with a keyhole and a stroked shackle, then
// shifts both so their combined bounds centre on centre.
void drawLock (juce::Graphics& g, juce::Point<float> centre, float size, juce::Colour colour, bool locked)
{
    const float e = 0.98f * size;
    const float cx = centre.x;
    const float bh = 0.7f * e;
    const float ty = centre.y - 0.0175f * e;
    const float l = 0.108f * e;

    juce::Path body;
    body.addRoundedRectangle (cx - e / 2.0f, ty, e, bh, 0.16f * e);
    // The keyhole circle and wedge overlap the body rectangle; even-odd winding below turns them
    // into a hole rather than filling them.
    body.addEllipse (cx - l, ty + 0.38f * bh - l, 2.0f * l, 2.0f * l);
    body.startNewSubPath (cx - 0.58f * l, ty + 0.38f * bh);
    body.lineTo (cx - 0.3f * l, ty + 0.72f * bh);
    body.lineTo (cx + 0.3f * l, ty + 0.72f * bh);
    body.lineTo (cx + 0.58f * l, ty + 0.38f * bh);
    body.closeSubPath();
    body.setUsingNonZeroWinding (false);

    const float sr = 0.29f * e;
    const float top = ty - 0.3f * e;
    juce::Path shackle;
    shackle.startNewSubPath (cx - sr, ty + 0.1f * e);
    shackle.lineTo (cx - sr, top);
    // Traces the shackle's top half-circle from the left leg to the right leg in 0.05 rad steps.
    for (float ang = juce::MathConstants<float>::pi; ang > 0.0f; ang -= 0.05f)
        shackle.lineTo (cx + sr * std::cos (ang), top - sr * std::sin (ang));
    shackle.lineTo (cx + sr, top);
    // A locked shackle returns fully into the body. An unlocked one stops with a shorter right leg
    // and is rotated 0.22 rad about its top-left point so it swings open.
    if (locked)
        shackle.lineTo (cx + sr, ty + 0.1f * e);
    else
    {
        shackle.lineTo (cx + sr, top + 0.3f * e - 0.45f * 0.3f * e);
        shackle.applyTransform (juce::AffineTransform::rotation (0.22f, cx - sr, top));
    }

    const float sw = 0.15f * e;
    // Bounds include half the stroke width, so centring accounts for the visible thickness of the
    // shackle.
    auto bounds = body.getBounds().getUnion (shackle.getBounds().expanded (sw / 2.0f));
    const auto shift = juce::AffineTransform::translation (centre.x - bounds.getCentreX(),
                                                           centre.y - bounds.getCentreY());
    body.applyTransform (shift);
    shackle.applyTransform (shift);
    g.setColour (colour);
    g.strokePath (shackle, roundStroke (sw));
    g.fillPath (body);
}

namespace
{
// Fills a tapered circular arrow whose size is set by Rp. The band runs 4.81 rad from angle 1.05,
// widening from a half-width of 0.05·Rp to 0.098·Rp. A triangular head points along the tangent at
// the far end, a round cap closes the near end, and the union is centred on c.
void drawRerollIcon (juce::Graphics& g, juce::Point<float> c, float Rp, juce::Colour colour)
{
    const float radius = 0.52f * Rp;
    const float a0 = 1.05f, a1 = 1.05f + 4.81f;
    const int segments = 44;
    auto halfWidth = [&] (float t) { return 0.05f * Rp + (0.098f - 0.05f) * Rp * t; };
    auto at = [&] (float ang, float rr) { return polar ({ 0, 0 }, rr, ang); };

    juce::Path band;
    for (int i = 0; i <= segments; ++i)
    {
        const float t = (float) i / segments;
        const auto p = at (a0 + t * (a1 - a0), radius + halfWidth (t));
        if (i == 0)
            band.startNewSubPath (p);
        else
            band.lineTo (p);
    }
    // Walks back along the inner edge, so outer and inner edges form one closed band outline.
    for (int i = segments; i >= 0; --i)
    {
        const float t = (float) i / segments;
        band.lineTo (at (a0 + t * (a1 - a0), radius - halfWidth (t)));
    }
    band.closeSubPath();

    const auto end = at (a1, radius);
    // travel is the derivative of polar's direction at a1 (the tangent), and radial is the outward
    // direction, so the head points along the arc and spreads across it.
    const juce::Point<float> travel (std::cos (a1), std::sin (a1));
    const juce::Point<float> radial (std::sin (a1), -std::cos (a1));
    const auto base = end - travel * (0.02f * Rp);
    const float spread = 1.95f * 0.098f * Rp;
    juce::Path head;
    head.addTriangle (end + travel * (0.31f * Rp), base + radial * spread, base - radial * spread);

    const auto start = at (a0, radius);
    juce::Path cap;
    cap.addEllipse (start.x - 0.05f * Rp, start.y - 0.05f * Rp, 0.1f * Rp, 0.1f * Rp);

    juce::Path all;
    all.addPath (band);
    all.addPath (head);
    all.addPath (cap);
    // Drawn around the origin and then centred by actual bounds, because the arrow's mass is not
    // symmetric about the arc's centre.
    const auto b = all.getBounds();
    all.applyTransform (juce::AffineTransform::translation (c.x - b.getCentreX(), c.y - b.getCentreY()));
    g.setColour (colour);
    g.fillPath (all);
}
} // namespace

// ---------------------------------------------------------------------------
// Genre menu look and feel

void GenreMenuLnF::getIdealPopupMenuItemSize (const juce::String&, bool, int, int& idealWidth, int& idealHeight)
{
    // Item sizes scale with scale, which genreMenuLookAndFeel sets to the screen's unit before
    // each menu is shown.
    idealWidth = rnd (34.0f * scale);
    idealHeight = rnd (6.2f * scale);
}

void GenreMenuLnF::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    const float s = scale;
    g.setColour (juce::Colours::white);
    g.fillRoundedRectangle (0.0f, 0.0f, (float) width, (float) height, 0.9f * s);
    g.setColour (juce::Colour (0xFFB6C1D0));
    g.drawRoundedRectangle (0.5f, 0.5f, (float) juce::jmax (0, width - 1), (float) juce::jmax (0, height - 1),
                            0.9f * s, 1.0f);
}

// Paints one genre entry. A highlighted, enabled item gets a gradient fill and white text,
// disabled items are drawn muted, and the ticked item (the shown genre) uses a heavier weight plus
// a check mark at its right.
void GenreMenuLnF::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool, bool isActive,
                                      bool isHighlighted, bool isTicked, bool, const juce::String& text,
                                      const juce::String&, const juce::Drawable*, const juce::Colour*)
{
    const float s = scale;
    const juce::Rectangle<float> inner ((float) area.getX() + 0.7f * s, (float) area.getY() + 0.2f * s,
                                        juce::jmax (0.0f, (float) area.getWidth() - 1.4f * s),
                                        juce::jmax (0.0f, (float) area.getHeight() - 0.4f * s));
    const bool hot = isHighlighted && isActive;
    juce::Colour textColour;
    if (hot)
    {
        g.setGradientFill (juce::ColourGradient (juce::Colour (0xFF5A9BFF), 0.0f, inner.getY(),
                                                 juce::Colour (0xFF1F5FD8), 0.0f, inner.getBottom(), false));
        g.fillRoundedRectangle (inner, 0.5f * s);
        textColour = juce::Colours::white;
    }
    else
        textColour = isActive ? kInk : juce::Colour (0xFFA8B0BA);

    const auto f = tovel::fontOf (3.0f * s, isTicked ? tovel::Wt::SemiBold : tovel::Wt::Medium);
    // The text width leaves 1.6·scale on each side plus 3·scale for the tick, so long names clip
    // before the check mark.
    const juce::Rectangle<float> textArea (inner.getX() + 1.6f * s, inner.getY(),
                                           juce::jmax (0.0f, juce::jmax (0.0f, inner.getWidth() - 3.2f * s) - 3.0f * s),
                                           inner.getHeight());
    drawTextIn (g, text, f, textColour, textArea, juce::Justification::centredLeft);

    if (isTicked)
    {
        const float cx = inner.getRight() - 2.0f * s, cy = inner.getY() + inner.getHeight() / 2.0f;
        juce::Path tick;
        tick.startNewSubPath (cx - 0.9f * s, cy);
        tick.lineTo (cx - 0.27f * s, cy + 0.648f * s);
        tick.lineTo (cx + 0.9f * s, cy - 0.702f * s);
        g.setColour (hot ? juce::Colours::white : juce::Colour (0xFF397CFF));
        g.strokePath (tick, roundStroke (0.34f * s));
    }
}

// ---------------------------------------------------------------------------
// Screen: layout

Screen::Screen (VOVEZIVIVProcessor& p) : processor (p) {}
Screen::~Screen() = default;

// weight is an int cast to tovel::Wt, and kerning is only applied when it is non-zero.
juce::Font Screen::font (float h, int weight, float kerning)
{
    auto f = tovel::fontOf (h, (tovel::Wt) weight);
    return kerning != 0.0f ? f.withExtraKerningFactor (kerning) : f;
}

// Layout unit is one hundredth of the height, never below 1.6. Only paint calls this, so
// hit-testing uses the unit from the last paint.
void Screen::updateUnit() { unit = juce::jmax (1.6f, (float) getHeight() / 100.0f); }

int Screen::headerHeight() const { return rnd (8.6f * unit); }

// The list starts 12 units down: with unit 5 that is rnd(60) = 60, below a header of rnd(43) = 43.
int Screen::listTop() const
{
    const float sum = (7.0f * unit + 2.4f * unit) + 2.6f * unit;
    return rnd (sum);
}

int Screen::margin() const { return rnd (3.0f * unit); }

// Keeps a margin of 3 units on the left, right and bottom. For a 500-pixel-high screen, unit 5
// gives {15, 60, width - 30, 425}.
juce::Rectangle<int> Screen::listArea() const
{
    const int m3 = margin(), T = listTop();
    return { m3, T, getWidth() - rnd (6.0f * unit), getHeight() - m3 - T };
}

// Splits the list height evenly over the lanes and places each row's controls from that row height
// d. A name band of 0.37·d sits on top, and the lock, re-roll and knob are vertically centred at K
// in the gap below it.
std::vector<Screen::Row> Screen::rowsFor() const
{
    const float u = unit;
    const int W = getWidth(), H = getHeight();
    const int m3 = margin(), T = listTop();
    // At least one row is laid out even with no lanes, so the divisions below never divide by
    // zero.
    const int count = juce::jmax (1, (int) lanes.size());
    // Worked example: 425 pixels over 5 lanes gives d = 85, f = 31 and gsp = 51. The knob radius m
    // is min(45 / 2, 17) = 17, and the button radius o is rnd(16.2) = 16.
    const int d = juce::jmax (8, (H - m3 - T) / count);
    const int f = rnd (0.37 * d);
    const int gsp = d - rnd (0.6f * u) - f;
    const int m = juce::jmax (3, juce::jmin ((gsp - rnd (1.3f * u)) / 2, rnd (3.4f * u)));
    const int o = juce::jmax (2, rnd (0.955 * m));
    const int r = rnd (30.0f * u);
    const int t = m3 + rnd (5.0f * u);
    const int s = rnd (0.8f * u) + 2 * o;
    // Centres the knob in the space between the re-roll button and the thumbnail's left edge.
    const int kx = (m3 + r + t + 2 * o + s) / 2 - m;
    const int E = W - rnd (6.0f * u);

    std::vector<Row> rows ((size_t) count);
    for (int i = 0; i < count; ++i)
    {
        const int y = T + i * d;
        const int K = y + f + gsp / 2;
        auto& R = rows[(size_t) i];
        R.row = { m3, y, E, d };
        // The colour chip is a narrow pill at the left edge, covering 66% of the row height from
        // 17% down.
        R.chip = { m3 + rnd (1.6f * u), y + rnd (0.17 * d), rnd (1.5f * u), rnd (0.66 * d) };
        R.thumb = { m3 + r, y + rnd (0.8f * u), E - r - rnd (1.8f * u), d - rnd (1.6f * u) };
        R.knob = { kx, K - m, 2 * m, 2 * m };
        R.name = { t, y, r - rnd (7.0f * u), f };
        R.lock = { t, K - o, 2 * o, 2 * o };
        R.reroll = { t + s, K - o, 2 * o, 2 * o };
    }
    return rows;
}

// Same arithmetic as rowsFor but always for four rows with a slightly smaller name band, and a
// power button in place of lock and re-roll.
std::vector<Screen::FxRow> Screen::fxRowsFor() const
{
    const float u = unit;
    const int W = getWidth(), H = getHeight();
    const int m3 = margin(), T = listTop();
    const int d = juce::jmax (8, (H - m3 - T) / 4);
    const int f = rnd (0.34 * d);
    const int gsp = d - rnd (0.6f * u) - f;
    const int m = juce::jmax (3, juce::jmin ((gsp - rnd (1.3f * u)) / 2, rnd (3.4f * u)));
    const int o = juce::jmax (2, rnd (0.955 * m));
    const int r = rnd (30.0f * u);
    const int p = m3 + rnd (5.0f * u);
    // Centres the knob between the power button's right edge and the card.
    const int kx = (p + m3 + r + 2 * o) / 2 - m;
    const int E = W - rnd (6.0f * u);

    std::vector<FxRow> rows (4);
    for (int j = 0; j < 4; ++j)
    {
        const int y = T + j * d;
        const int K = y + f + gsp / 2;
        auto& F = rows[(size_t) j];
        F.row = { m3, y, E, d };
        F.chip = { m3 + rnd (1.6f * u), y + rnd (0.17 * d), rnd (1.5f * u), rnd (0.66 * d) };
        F.card = { m3 + r, y + rnd (0.8f * u), E - r - rnd (1.8f * u), d - rnd (1.6f * u) };
        F.knob = { kx, K - m, 2 * m, 2 * m };
        F.power = { p, K - o, 2 * o, 2 * o };
    }
    return rows;
}

// Hit-testing on the effects page uses whole rows, not just the picture cards, despite the name.
std::vector<juce::Rectangle<int>> Screen::cardsFor() const
{
    std::vector<juce::Rectangle<int>> cards;
    for (const auto& F : fxRowsFor())
        cards.push_back (F.row);
    return cards;
}

// Falls back to "NO LIBRARY" only when nothing is shown and the manifest failed to load. A known
// id shows its display name and an unknown one shows the raw id, both uppercased.
juce::String Screen::genreLabel() const
{
    const auto shown = link::shownGenre (processor);
    if (shown.isEmpty() && ! processor.manifestOk)
        return "NO LIBRARY";
    for (const auto& info : processor.manifest.genres)
        if (info.id == shown)
            return info.name.toUpperCase();
    return shown.toUpperCase();
}

// The pill is the genre text width plus 7.4 units, at least 14 units, otherwise leaving 26 units
// of header free, and never wider than the space after the left margin. With unit 5 and 100 pixels
// of text it is 137 pixels, provided the header is wide enough.
juce::Rectangle<int> Screen::genrePill() const
{
    const float u = unit;
    const float tw = font (3.4f * u, (int) tovel::Wt::Light, 0.24f).getStringWidthFloat (genreLabel());
    const int avail = juce::jmax (0, getWidth() - margin());
    const int l = rnd (7.4f * u) + rnd (tw);
    int w = l < rnd (14.0f * u) ? rnd (14.0f * u) : juce::jmin (avail - rnd (26.0f * u), l);
    w = juce::jmin (avail, w);
    return { margin(), 0, w, headerHeight() };
}

// Returns the full-height strip of the list around position pos (0 to 1 of the loop), or an empty
// rectangle before any thumbnail area is known.
juce::Rectangle<int> Screen::playheadStrip (double pos) const
{
    if (thumbArea.getWidth() <= 0 || thumbArea.getHeight() <= 0)
        return {};
    const double L = loopSeconds;
    const int m3 = margin(), T = listTop();
    const int rowH = (getHeight() - m3 - T) / juce::jmax (1, (int) lanes.size());
    // The strip reaches left of the playhead by two units, plus 0.16 s of loop width (with the
    // loop length floored at 0.25 s), plus 0.62 of a row height. It reaches right of it by 2.4
    // units.
    const int a = rnd (2.0f * unit) + rnd (0.16 / juce::jmax (0.25, L) * thumbArea.getWidth()) + rnd (0.62 * rowH);
    return { rnd (juce::jlimit (0.0, 1.0, pos) * thumbArea.getWidth()) + thumbArea.getX() - a, T,
             a + rnd (2.4f * unit), getHeight() - m3 - T };
}

// ---------------------------------------------------------------------------
// Screen: painting

bool Screen::fxIsOn (int j) const { return link::fxOn (processor, j); }
float Screen::fxAmt (int j) const { return link::fxAmount (processor, j); }

// Refreshes unit first, because every layout helper below depends on it. The header is then drawn,
// followed by exactly one body: effects, stems, library help or the dice prompt.
void Screen::paint (juce::Graphics& g)
{
    updateUnit();
    const float u = unit;
    const int W = getWidth();
    const int hh = headerHeight();

    g.fillAll (juce::Colours::white);

    g.setGradientFill (juce::ColourGradient (juce::Colour (0xFFF4F8FE), 0.0f, 0.0f, juce::Colour (0xFFDDE7F6), 0.0f,
                                             (float) hh, false));
    g.fillRect (0, 0, W, hh);
    g.setColour (juce::Colour (0xFFEAF1FB));
    g.fillRect (0.0f, 0.22f * (float) hh, (float) W, 0.55f * (float) hh);
    g.setColour (kLine);
    g.fillRect (0.0f, (float) hh - 0.12f * u, (float) W, 0.12f * u);

    // Genre pill
    const bool active = page != 0 || (set != nullptr && ! lanes.empty());
    // Pill text and chevron are dimmed while the stem page has no set or lanes to show.
    const auto pill = genrePill();
    drawTextIn (g, genreLabel(), font (3.0f * u, (int) tovel::Wt::SemiBold),
                juce::Colour (active ? 0xFF6E7681 : 0x806E7681),
                { (float) pill.getX(), (float) pill.getY(), (float) juce::jmax (0, pill.getWidth() - margin()),
                  (float) pill.getHeight() },
                juce::Justification::centredLeft);
    {
        const float xr = (float) pill.getX() + (float) pill.getWidth() - 1.6f * u;
        const float yc = (float) pill.getHeight() / 2.0f;
        juce::Path chevron;
        chevron.startNewSubPath (xr - 0.9f * u, yc - 0.44f * u);
        chevron.lineTo (xr, yc + 0.55f * u);
        chevron.lineTo (xr + 0.9f * u, yc - 0.44f * u);
        g.setColour (juce::Colour (active ? 0xE66E7681 : 0x736E7681));
        g.strokePath (chevron, roundStroke (0.24f * u));
    }

    // Title
    {
        const auto f = font (4.4f * u, (int) tovel::Wt::SemiBold, -0.01f);
        const float tw = f.getStringWidthFloat ("Kavrin");
        drawTextIn (g, "Kavrin", f, kInk, { ((float) W - tw) / 2.0f, 0.0f, tw, (float) hh },
                    juce::Justification::centred);
    }

    // Logo, as a tinted mask
    if (! logo.isValid())
        logo = juce::ImageCache::getFromMemory (BinaryData::BrenwickLogo_png, BinaryData::BrenwickLogo_pngSize);
    // Loading is retried on each paint until the image is valid. Drawing with the alpha-fill flag
    // paints the logo's shape in the current colour rather than its own pixels.
    if (logo.isValid())
    {
        const float lh = 3.3f * u;
        const float lw = (float) logo.getWidth() * lh / (float) juce::jmax (1, logo.getHeight());
        g.setColour (juce::Colour (0xD96E7681));
        g.drawImage (logo, { (float) W - 2.6f * u - lw, (float) (hh / 2) - lh / 2.0f, lw, lh },
                     juce::RectanglePlacement::stretchToFit, true);
    }

    if (page != 0)
        paintEffects (g);
    else if (set != nullptr && ! lanes.empty())
        paintStems (g, listArea());
    else if (processor.libraryHelp.isNotEmpty())
        paintNoLibrary (g);
    else
        drawTextIn (g, "PRESS THE DICE", font (2.6f * u, (int) tovel::Wt::Medium, 0.2f), juce::Colour (0x8C6E7681),
                    listArea().toFloat(), juce::Justification::centred);
}

// Lays out the library help below a title, giving its last line its own larger line under the
// rest. With no newline the whole text is the body and no command line is drawn.
void Screen::paintNoLibrary (juce::Graphics& g)
{
    // The help ends with the command to run: it gets a line of its own in ink.
    const float u = unit;
    const auto& help = processor.libraryHelp;
    const int split = help.lastIndexOfChar ('\n');
    const auto body = split >= 0 ? help.substring (0, split).trimEnd() : help;
    const auto command = split >= 0 ? help.substring (split + 1) : juce::String();

    auto area = listArea().reduced (rnd (3.0f * u), 0).withTrimmedTop (rnd ((float) listArea().getHeight() * 0.14f));
    const int titleH = rnd (6.0f * u), lineH = rnd (3.6f * u);
    drawTextIn (g, "NO STEM LIBRARY", font (3.0f * u, (int) tovel::Wt::SemiBold, 0.2f), kInk,
                area.removeFromTop (titleH).toFloat(), juce::Justification::centred);
    // The body area gets one line height per source line, and drawFittedText may shrink text
    // horizontally to 70% to fit.
    const int lines = juce::StringArray::fromLines (body).size();
    g.setFont (font (2.6f * u, (int) tovel::Wt::Medium));
    g.setColour (juce::Colour (0xFF6E7681));
    g.drawFittedText (body, area.removeFromTop (lines * lineH), juce::Justification::centred, lines, 0.7f);
    if (command.isNotEmpty())
    {
        g.setFont (font (2.8f * u, (int) tovel::Wt::SemiBold));
        g.setColour (juce::Colour (0xFF397CFF));
        g.drawFittedText (command, area.removeFromTop (2 * lineH), juce::Justification::centred, 1, 0.6f);
    }
}

// Rebuilds per-lane waveform shapes in a 1000 by 1000 box centred on y = 500 with a 400 amplitude,
// and detects hit positions. Lanes without a rendered buffer keep empty shapes and no hits.
void Screen::rebuildShapes()
{
    const size_t n = lanes.size();
    envShapes.assign (n, {});
    rmsShapes.assign (n, {});
    hits.assign (n, {});
    // Clearing layoutKey makes paintStems call placeShapes, since the placed paths now refer to
    // stale shapes.
    layoutKey = {};
    // Loop length falls back to 4 seconds when there is no set or no sample rate.
    loopSeconds = (set != nullptr && set->sampleRate > 0.0) ? (double) set->lengthSamples / set->sampleRate : 4.0;
    if (set == nullptr)
        return;

    for (size_t i = 0; i < n; ++i)
    {
        if (i >= set->lanes.size() || set->lanes[i] == nullptr)
            continue;
        const auto& lane = *set->lanes[i];
        // Peak starts at a tiny positive value, so a silent lane never divides by zero.
        float peak = 0.000001f;
        for (auto v : lane.thumbMinMax)
            peak = juce::jmax (peak, std::abs (v));

        // thumbMinMax holds interleaved min/max pairs, so N is the number of pairs.
        const auto N = (juce::int64) (lane.thumbMinMax.size() / 2);
        if (N >= 1)
        {
            std::array<float, 1000> lo {}, hi {};
            for (juce::int64 b = 0; b < 1000; ++b)
            {
                // Each of the 1000 buckets takes pair indices from b·N/1000 up to (b+1)·N/1000,
                // but always at least one. With N = 500 each pair feeds two buckets; with N = 2500
                // bucket 0 takes pairs 0 and 1.
                const auto i0 = b * N / 1000;
                const auto i1 = juce::jmin (N, juce::jmax (i0 + 1, (b + 1) * N / 1000));
                float l = 0.0f, h = 0.0f;
                for (auto k = i0; k < i1; ++k)
                {
                    l = juce::jmin (l, lane.thumbMinMax[(size_t) (2 * k)]);
                    h = juce::jmax (h, lane.thumbMinMax[(size_t) (2 * k + 1)]);
                }
                // l and h start at 0, so every bucket spans the centre line; values are normalised
                // to the lane's overall peak.
                lo[(size_t) b] = juce::jlimit (-1.0f, 1.0f, l / peak);
                hi[(size_t) b] = juce::jlimit (-1.0f, 1.0f, h / peak);
            }
            auto& p = envShapes[i];
            p.startNewSubPath (0.0f, 500.0f);
            for (int b = 0; b < 1000; ++b)
                p.lineTo ((float) b, 500.0f - 400.0f * hi[(size_t) b]);
            for (int b = 999; b >= 0; --b)
                p.lineTo ((float) b, 500.0f - 400.0f * lo[(size_t) b]);
            p.closeSubPath();
        }

        const auto& rms = lane.thumbRms;
        const auto nr = (juce::int64) rms.size();
        if (nr >= 1)
        {
            std::array<float, 1000> v {};
            for (juce::int64 b = 0; b < 1000; ++b)
            {
                const auto i0 = b * nr / 1000;
                const auto i1 = juce::jmin (nr, juce::jmax (i0 + 1, (b + 1) * nr / 1000));
                float m = 0.0f;
                for (auto k = i0; k < i1; ++k)
                    m = juce::jmax (m, rms[(size_t) k]);
                // RMS is drawn at 1.9 times its level relative to the peak and clipped at full
                // height, mirrored above and below the centre.
                v[(size_t) b] = juce::jlimit (0.0f, 1.0f, m * 1.9f / peak);
            }
            auto& p = rmsShapes[i];
            p.startNewSubPath (0.0f, 500.0f);
            for (int b = 0; b < 1000; ++b)
                p.lineTo ((float) b, 500.0f - 400.0f * v[(size_t) b]);
            for (int b = 999; b >= 0; --b)
                p.lineTo ((float) b, 500.0f + 400.0f * v[(size_t) b]);
            p.closeSubPath();
        }

        // Hits are found on the RMS envelope. A point counts if it is a local maximum, at least
        // 10% of the peak, and at least 1.35 times the value k steps earlier plus a quarter of
        // that threshold. It must also be at least k steps after the previous hit.
        if (nr >= 5)
        {
            const float th = 0.1f * peak;
            // The spacing k is 1.2% of the envelope length, at least 2: 400 values give k = 4.
            const int k = juce::jmax (2, (int) (0.012 * (double) nr));
            const float marginLevel = 0.25f * th;
            // Starting at -k lets a hit register from the first candidate index.
            juce::int64 last = -k;
            for (juce::int64 j = 1; j <= nr - 2; ++j)
            {
                const float v = rms[(size_t) j];
                if (v >= th && v >= rms[(size_t) (j - 1)] && v >= rms[(size_t) (j + 1)]
                    && v >= 1.35f * rms[(size_t) juce::jmax ((juce::int64) 0, j - k)] + marginLevel
                    && j - last >= k)
                {
                    // Stores the hit as its position across the loop (0 to 1) and its strength
                    // relative to the peak.
                    hits[i].emplace_back ((float) ((double) j / (double) (nr - 1)),
                                          juce::jlimit (0.0f, 1.0f, v / peak));
                    last = j;
                }
            }
        }
    }
}

// Scales each unit-box shape into its row's thumbnail and records the list area the placement was
// made for.
void Screen::placeShapes()
{
    layoutKey = listArea();
    envPaths.assign (envShapes.size(), {});
    rmsPaths.assign (rmsShapes.size(), {});
    const auto rows = rowsFor();
    for (size_t i = 0; i < envShapes.size() && i < rows.size(); ++i)
    {
        const auto& t = rows[i].thumb;
        const auto tr = juce::AffineTransform::scale ((float) t.getWidth() / 1000.0f, (float) t.getHeight() / 1000.0f)
                            .translated ((float) t.getX(), (float) t.getY());
        envPaths[i] = envShapes[i];
        envPaths[i].applyTransform (tr);
        rmsPaths[i] = rmsShapes[i];
        rmsPaths[i].applyTransform (tr);
    }
}

// Paints the lane rows: cached waveforms, buttons, gain knob, name, and the transient glow and
// playhead while playing.
void Screen::paintStems (juce::Graphics& g, juce::Rectangle<int>)
{
    const float u = unit;

    // Step 1: shapes, keyed on the set generation and the lane gains.
    {
        // Shapes are rebuilt when the set generation, any lane gain or the lane count changes.
        const std::uint32_t gen = set != nullptr ? set->generation : 0;
        std::vector<float> gains;
        for (const auto& l : lanes)
            gains.push_back (l.gainDb);
        if (gen != shapeGeneration || gains != shapeGains || envShapes.size() != lanes.size())
        {
            shapeGeneration = gen;
            shapeGains = gains;
            rebuildShapes();
        }
    }
    // Step 2: placement.
    if (listArea() != layoutKey || envPaths.size() != envShapes.size())
        placeShapes();

    // Step 3
    const auto rows = rowsFor();
    // Only rows that have a lane are painted, even though rowsFor always yields at least one.
    const size_t n = juce::jmin (rows.size(), lanes.size());
    rowsArea = {};
    thumbArea = {};
    for (size_t i = 0; i < n; ++i)
        rowsArea = i == 0 ? rows[i].row : rowsArea.getUnion (rows[i].row);
    if (n > 0)
        thumbArea = rows[n - 1].thumb;
    bool anySolo = false;
    for (const auto& l : lanes)
        anySolo = anySolo || l.solo;
    // Bar lines are drawn for 1 to 16 bars, or 4 with no set; every fourth line is heavier.
    const int bars = set != nullptr ? juce::jlimit (1, 16, set->bars) : 4;

    // Step 4: rows
    for (size_t i = 0; i < n; ++i)
    {
        const auto& lane = lanes[i];
        const auto& R = rows[i];
        // Any solo makes the unsoloed lanes inaudible, and muted lanes are always inaudible;
        // inaudible rows draw at 30% alpha.
        const bool audible = ! lane.muted && (! anySolo || lane.solo);
        const float a = audible ? 1.0f : 0.3f;
        const auto lc = ui::Palette::role (lane.role);
        const auto rowF = R.row.toFloat();
        const auto thumbF = R.thumb.toFloat();

        if (lane.solo)
        {
            g.setColour (kSelected);
            g.fillRect (R.row);
        }
        g.setColour (colourA (lc, a));
        g.fillRoundedRectangle (R.chip.toFloat(), (float) R.chip.getWidth() / 2.0f);
        if (i + 1 < n)
        {
            g.setColour (kLine);
            g.fillRect (rowF.getX(), rowF.getBottom() - 0.1f * u, rowF.getWidth(), 0.1f * u);
        }

        g.setColour (kCard);
        g.fillRoundedRectangle (thumbF, 0.6f * u);
        g.setColour (kLine);
        g.drawRoundedRectangle (thumbF.getX() + 0.25f, thumbF.getY() + 0.25f, juce::jmax (0.0f, thumbF.getWidth() - 0.5f),
                                juce::jmax (0.0f, thumbF.getHeight() - 0.5f), 0.6f * u, 0.1f * u);

        {
            juce::Graphics::ScopedSaveState save (g);
            juce::Path clip;
            clip.addRoundedRectangle (thumbF, 0.6f * u);
            g.reduceClipRegion (clip);
            for (int k = 0; k <= bars; ++k)
            {
                const bool heavy = k % 4 == 0;
                g.setColour (juce::Colour (heavy ? 0xD9CBD4E0 : 0x66CBD4E0));
                g.fillRect (thumbF.getX() + (float) k * thumbF.getWidth() / (float) bars, thumbF.getY(),
                            heavy ? 0.11f * u : 0.08f * u, thumbF.getHeight());
            }
        }

        // Name
        {
            const juce::String name = juce::String (zolt::roleDisplay (lane.role)).toUpperCase();
            auto f = font (3.4f * u, (int) tovel::Wt::SemiBold, 0.02f);
            float tw = f.getStringWidthFloat (name);
            // A name wider than its box is drawn with the font height scaled by box width over
            // text width, so it just fits.
            if (tw > (float) R.name.getWidth() && tw > 0.0f)
            {
                f = font (3.4f * u * (float) R.name.getWidth() / tw, (int) tovel::Wt::SemiBold, 0.02f);
                tw = f.getStringWidthFloat (name);
            }
            // Hover zone 6 is the name (see laneZoneAt); lock is 0, re-roll is 1 and the knob is
            // 5.
            const bool hovered = hoverRow == (int) i && hoverZone == 6;
            const auto base = lane.solo ? kSoloName : kInk;
            drawTextIn (g, name, f, colourA (base, hovered ? a * 0.72f : a), R.name.toFloat(),
                        juce::Justification::centredLeft);
            if (hovered)
            {
                g.setColour (rgbA (kBlue, 0.6f * a));
                g.fillRect ((float) R.name.getX(), (float) R.name.getBottom() - 0.5f * u,
                            juce::jmin (tw, (float) R.name.getWidth()), 0.14f * u);
            }
        }

        // Lock and re-roll buttons
        for (int b = 0; b < 2; ++b)
        {
            const auto btn = (b == 0 ? R.lock : R.reroll).toFloat();
            const bool hovered = hoverRow == (int) i && hoverZone == b;
            const bool on = b == 0 && lane.locked;
            juce::Colour icon;
            if (on)
            {
                g.setColour (rgbA (kBlue, a));
                g.fillEllipse (btn);
                icon = colourA (juce::Colours::white, a);
            }
            else
            {
                g.setColour (rgbA (kGrey, (hovered ? 0.85f : 0.52f) * a));
                g.drawEllipse (btn.reduced (0.5f), 0.16f * u);
                icon = rgbA (kGrey, (hovered ? 1.0f : 0.78f) * a);
            }
            const float Rp = btn.getWidth() / 2.0f;
            if (b == 0)
                drawLock (g, btn.getCentre(), Rp, icon, lane.locked);
            else
                drawRerollIcon (g, btn.getCentre(), Rp, icon);
        }

        // The knob reads as active while hovered or while its row is being dragged.
        drawGainKnob (g, R.knob.toFloat(), lane.gainDb,
                      hoverRow == (int) i && (hoverZone == 5 || gainDragRow == (int) i), a, juce::Colour (0xFF397CFF),
                      true);

        // Thumbnail content
        const int cy = R.thumb.getY() + R.thumb.getHeight() / 2;
        // A lane counts as rendered only if the set has a buffer at its index. Otherwise the label
        // reads "NOT IN YOUR LIBRARY", then "STEM FILE MISSING" if the set is current, and
        // "RENDERING" in any other case.
        const bool rendered = set != nullptr && i < set->lanes.size() && set->lanes[i] != nullptr;
        if (! rendered)
        {
            const char* text = lane.missing ? "NOT IN YOUR LIBRARY" : setCurrent ? "STEM FILE MISSING" : "RENDERING";
            drawTextIn (g, text, font (2.0f * u, (int) tovel::Wt::Medium),
                        juce::Colour (0x596FE0BE), thumbF, juce::Justification::centredLeft);
        }
        else if (lane.muted)
        {
            g.setColour (lc.withAlpha ((juce::uint8) 0x4C));
            g.fillRect (thumbF.getX(), (float) cy, thumbF.getWidth(), 0.14f * u);
            drawTextIn (g, "MUTED", font (1.9f * u, (int) tovel::Wt::Medium, 0.18f), lc.withAlpha ((juce::uint8) 0x73),
                        juce::Rectangle<int> (R.thumb.getX() + rnd (2.2f * u), rnd ((float) cy - 3.0f * u),
                                              rnd (20.0f * u), rnd (6.4f * u))
                            .toFloat(),
                        juce::Justification::centredLeft);
        }
        else if (i < envPaths.size())
        {
            g.setColour (colourA (lc, 0.3f * a));
            g.fillPath (envPaths[i]);
            g.setColour (colourA (lc, 0.55f * a));
            g.strokePath (envPaths[i], juce::PathStrokeType (0.1f * u));
            g.setColour (colourA (lc, a));
            g.fillPath (rmsPaths[i]);
            g.setColour (colourA (lc, 0.22f * a));
            g.fillRect (thumbF.getX(), (float) cy, thumbF.getWidth(), 0.08f * u);

            // Transient glow
            if (audible && lastPlaying && i < hits.size() && ! hits[i].empty())
            {
                // Finds the most recent hit at or before the playhead. The age wraps around the
                // loop: a hit at 0.95 with the playhead at 0.05 has an age of 0.1.
                float bestAge = 2.0f;
                std::pair<float, float> best {};
                for (const auto& h : hits[i])
                {
                    float age = (float) lastPos - h.first;
                    if (age < 0.0f)
                        age += 1.0f;
                    if (age < bestAge)
                    {
                        bestAge = age;
                        best = h;
                    }
                }
                // The glow lasts 0.17 s expressed as a fraction of the loop. For a 2 s loop the
                // window is 0.085, and a hit 0.0425 old gets q = (1 - 0.5)² = 0.25.
                const float window = (float) (0.17 / juce::jmax (0.25, loopSeconds));
                if (bestAge < window)
                {
                    const float s = best.second * 0.55f + 0.45f;
                    const float q = (1.0f - bestAge / window) * (1.0f - bestAge / window);
                    const float x = thumbF.getX() + best.first * thumbF.getWidth();
                    const float half = juce::jmax (0.01f * thumbF.getWidth(), 1.6f * u);
                    juce::Graphics::ScopedSaveState save (g);
                    // Clipped to a narrow column around the hit, so the radial gradient and RMS
                    // brightening light up only the area near the transient.
                    g.reduceClipRegion (rnd (x - half), R.thumb.getY(), rnd (2.0f * half), R.thumb.getHeight());
                    const float gr = 0.55f * thumbF.getHeight();
                    g.setGradientFill (juce::ColourGradient (colourA (lc, 0.42f * q * s), x, (float) cy,
                                                             colourA (lc, 0.0f), x + gr, (float) cy, true));
                    g.fillEllipse (x - gr, (float) cy - gr, 2.0f * gr, 2.0f * gr);
                    g.setColour (colourA (ui::TovelLookAndFeel::brighten (lc, 1.0f / 1.85f), 0.95f * q * s));
                    g.fillPath (rmsPaths[i]);
                    g.setColour (colourA (juce::Colours::white, 0.55f * q * s));
                    g.fillPath (rmsPaths[i]);
                }
            }
        }
    }

    // Step 5: the playhead
    if (lastPlaying && ! thumbArea.isEmpty() && ! rowsArea.isEmpty())
    {
        // The playhead spans every row, with a wide faint band under a thin bright line.
        const float x = (float) thumbArea.getX() + (float) thumbArea.getWidth() * (float) juce::jlimit (0.0, 1.0, lastPos);
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x1A));
        g.fillRect (x - 0.55f * u, (float) rowsArea.getY(), 1.1f * u, (float) rowsArea.getHeight());
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0xEB));
        g.fillRect (x - 0.06f * u, (float) rowsArea.getY(), 0.12f * u, (float) rowsArea.getHeight());
    }
}

// Paints the four effect cards. Each has a colour chip, name, power button, amount knob, a small
// picture of the effect at its current amount and a value label. Cards that are off draw dimmer
// and picture the effect at amount 0.
void Screen::paintEffects (juce::Graphics& g)
{
    const float u = unit;
    const auto rows = fxRowsFor();
    for (int j = 0; j < 4; ++j)
    {
        const auto& F = rows[(size_t) j];
        const auto A = fxColour (j);
        const bool on = fxIsOn (j);
        const float amt = fxAmt (j);
        const float a = on ? 1.0f : 0.45f;
        const auto rowF = F.row.toFloat();
        const auto card = F.card.toFloat();

        if (j == selectedFx)
        {
            g.setColour (kSelected);
            g.fillRect (F.row);
        }
        g.setColour (colourA (A, a));
        g.fillRoundedRectangle (F.chip.toFloat(), (float) F.chip.getWidth() / 2.0f);
        if (j < 3)
        {
            g.setColour (kLine);
            g.fillRect (rowF.getX(), rowF.getBottom() - 0.1f * u, rowF.getWidth(), 0.1f * u);
        }
        g.setColour (kCard);
        g.fillRoundedRectangle (card, 0.6f * u);
        g.setColour (kLine);
        g.drawRoundedRectangle (card.getX() + 0.25f, card.getY() + 0.25f, juce::jmax (0.0f, card.getWidth() - 0.5f),
                                juce::jmax (0.0f, card.getHeight() - 0.5f), 0.6f * u, 0.1f * u);

        // Name
        {
            const juce::String name = zolt::fxName (j);
            auto f = font (3.4f * u, (int) tovel::Wt::SemiBold, 0.02f);
            const float tw = f.getStringWidthFloat (name);
            if (tw > 23.0f * u)
                f = font (3.4f * u * 23.0f * u / tw, (int) tovel::Wt::SemiBold, 0.02f);
            drawTextIn (g, name, f, juce::Colour (on ? 0xFF1B1D21 : 0xBF6E7681),
                        juce::Rectangle<int> (F.row.getX() + rnd (5.0f * u), F.row.getY(), rnd (23.0f * u),
                                              rnd (0.34 * F.row.getHeight()))
                            .toFloat(),
                        juce::Justification::centredLeft);
        }

        // Power button
        {
            const auto btn = F.power.toFloat();
            const bool hovered = fxHoverCard == j && fxHoverPart == 0;
            juce::Colour icon;
            if (on)
            {
                g.setColour (juce::Colour (0xFF397CFF));
                g.fillEllipse (btn);
                icon = juce::Colours::white;
            }
            else
            {
                g.setColour (juce::Colour (hovered ? 0xD96E7681 : 0x856E7681));
                g.drawEllipse (btn.reduced (0.5f), 0.16f * u);
                icon = rgbA (kGrey, hovered ? 1.0f : 0.78f);
            }
            const auto c = btn.getCentre();
            const float r = 0.3f * btn.getWidth();
            juce::Path arc;
            // Leaves a gap around the top of the circle, where the vertical stroke drawn next
            // sits.
            arc.addCentredArc (c.x, c.y, r, r, 0.0f, 0.753982f, 5.5292f, true);
            g.setColour (icon);
            g.strokePath (arc, roundStroke (0.3f * r));
            g.drawLine (c.x, c.y - 1.05f * r, c.x, c.y - 0.1f * r, 0.3f * r);
        }

        // Amounts 0 to 1 are mapped onto the knob's ±12 range, so 0.5 points straight up and the
        // arc fills from the left end.
        drawGainKnob (g, F.knob.toFloat(), amt * 24.0f - 12.0f,
                      fxHoverCard == j && (fxHoverPart == 1 || fxDragRow == j), a, juce::Colour (0xFF397CFF), false);

        // Picture
        {
            juce::Graphics::ScopedSaveState save (g);
            juce::Path clip;
            clip.addRoundedRectangle (card, 0.6f * u);
            g.reduceClipRegion (clip);

            const float pa = on ? amt : 0.0f;
            const float f = on ? 1.0f : 0.35f;
            const float lw = juce::jmax (0.9f, 0.16f * u);
            const float x0 = card.getX() + 2.2f * u, y0 = card.getY() + 1.6f * u;
            // The picture leaves 11 units on the right for the value text and 2.2 units of padding
            // on each side.
            const float iw = juce::jmax (0.0f, juce::jmax (0.0f, card.getWidth() - (float) rnd (11.0f * u)) - 4.4f * u);
            const float ih = juce::jmax (0.0f, card.getHeight() - 3.2f * u);
            const float yb = y0 + ih, ym = y0 + ih / 2.0f;

            g.setColour (colourA (A, 0.16f * f));
            g.fillRect (x0, ym - 0.04f * u, iw, 0.08f * u);

            juce::Path curve;
            auto addPoint = [&curve] (bool first, float x, float y) {
                if (first)
                    curve.startNewSubPath (x, y);
                else
                    curve.lineTo (x, y);
            };
            if (j == 0)
            {
                g.setColour (colourA (A, 0.2f * f));
                g.drawLine (x0, yb, x0 + iw, y0, 0.7f * lw);
                // Slot 0 plots compCurveDb over inputs from -60 to 0 dB against a diagonal
                // reference. It also draws a vertical line at the threshold from compSettings,
                // mapped to the same -60 to 0 scale.
                const float tx = x0 + iw * (zolt::compSettings (pa).thresholdDb + 60.0f) / 60.0f;
                g.setColour (colourA (A, 0.45f * f));
                g.drawLine (tx, y0, tx, yb, 0.6f * lw);
                for (int k = 0; k <= 60; ++k)
                {
                    const float o = zolt::compCurveDb (pa, (float) (k - 60));
                    addPoint (k == 0, x0 + iw * (float) k / 60.0f,
                              yb - ih * juce::jlimit (0.0f, 1.0f, (o + 60.0f) / 60.0f));
                }
            }
            else if (j == 1)
            {
                const float c = 0.72f * pa + 0.18f;
                g.setColour (colourA (A, 0.85f * f));
                g.fillRect (x0, y0, 1.6f * lw, ih);
                // Slot 1 draws bars from a pseudo-random sequence with a fixed seed, so the
                // pattern stays identical across repaints and only its extent and height change
                // with the amount.
                juce::uint64 state = 24301;
                g.setColour (colourA (A, 0.75f * f));
                // The count of bars grows with c = 0.18 + 0.72 × amount. Amount 0 allows the first
                // 6 of 33 bars (k/34 ≤ 0.18), and full amount allows all 33.
                for (int k = 1; k <= 33 && (float) k / 34.0f <= c; ++k)
                {
                    state = state * 25214903917ull + 11ull;
                    const auto bits = (juce::uint32) ((state >> 16) & 0xFFFFFFFFull);
                    const float r = juce::jmin (0.99999988f, (float) ((double) bits * std::ldexp (1.0, -32)));
                    const float tk = (float) k / 34.0f;
                    // Each bar's height is between 35% and 100% of an exponential decay whose
                    // length also scales with c.
                    const float hk = (0.65f * r + 0.35f) * std::exp (-tk / (0.42f * c)) * 0.46f * ih;
                    g.fillRect (x0 + tk * iw / 0.9f, ym - hk, lw, 2.0f * hk);
                }
            }
            else if (j == 2)
            {
                juce::Path ref;
                for (int k = 0; k <= 60; ++k)
                {
                    const float t = (float) k / 60.0f;
                    // Slot 2 draws a plain exp(-7t) decay as a reference, then a curve whose start
                    // is boosted by up to 1.9 × amount, with the boost fading at exp(-55t). The
                    // curve is capped at 92% of the height.
                    const juce::Point<float> p (x0 + t * iw, yb - ih * std::exp (-7.0f * t));
                    if (k == 0)
                        ref.startNewSubPath (p);
                    else
                        ref.lineTo (p);
                    addPoint (k == 0, x0 + t * iw,
                              yb - 0.92f * ih
                                       * juce::jmin (1.0f, (1.0f + 1.9f * pa * std::exp (-55.0f * t))
                                                               * std::exp (-7.0f * t)));
                }
                g.setColour (colourA (A, 0.24f * f));
                g.strokePath (ref, juce::PathStrokeType (0.8f * lw));
            }
            else
            {
                // Slot 3 draws two summed sine waves whose height scales from 10% at amount 0 to
                // full at amount 1.
                const float s = 0.1f + 0.9f * pa;
                for (int k = 0; k <= 90; ++k)
                {
                    const float t = (float) k / 90.0f;
                    addPoint (k == 0, x0 + t * iw,
                              ym - ih * (0.3f * s * std::sin (11.0f * t) + 0.17f * s * std::sin (3.1f * t + 1.2f)));
                }
            }
            if (! curve.isEmpty())
            {
                g.setColour (colourA (A, 0.92f * f));
                g.strokePath (curve, roundStroke (lw));
            }
        }

        // Value text
        {
            const int tw = rnd (11.0f * u);
            const juce::Rectangle<float> r ((float) (F.card.getRight() - tw), (float) F.card.getY(),
                                            (float) juce::jmax (0, tw - rnd (1.2f * u)), (float) F.card.getHeight());
            // The amount is shown as a rounded percentage, or "OFF" when the power is off.
            const auto text = on ? juce::String (rnd (amt * 100.0f)) + "%" : juce::String ("OFF");
            drawTextIn (g, text, font (3.0f * u, (int) tovel::Wt::Medium), on ? A : juce::Colour (0x8C6E7681), r,
                        juce::Justification::centredRight);
        }
    }
}

// ---------------------------------------------------------------------------
// Screen: interaction

bool Screen::controlHit (juce::Rectangle<int> r, juce::Point<int> p) const
{
    // Controls accept clicks up to 0.4 units outside their rectangles.
    const int g = rnd (0.4f * unit);
    return juce::Rectangle<int> (r.getX() - g, r.getY() - g, juce::jmax (0, r.getWidth() + 2 * g),
                                 juce::jmax (0, r.getHeight() + 2 * g))
        .contains (p);
}

int Screen::laneRowAt (juce::Point<int> p) const
{
    const auto rows = rowsFor();
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].row.contains (p))
            return (int) i;
    return -1;
}

int Screen::fxRowAt (juce::Point<int> p) const
{
    const auto cards = cardsFor();
    for (size_t i = 0; i < cards.size(); ++i)
        if (cards[i].contains (p))
            return (int) i;
    return -1;
}

// Returns a zone code for a point in a lane row. Lock, re-roll and knob are tested first with
// padding, then the name and thumbnail without padding, and -1 means none. The codes match
// hoverZone in paintStems and the cursor choice in mouseMove.
int Screen::laneZoneAt (int row, juce::Point<int> p) const
{
    const auto rows = rowsFor();
    if (row < 0 || row >= (int) rows.size())
        return -1;
    const auto& R = rows[(size_t) row];
    if (controlHit (R.lock, p))
        return 0;
    if (controlHit (R.reroll, p))
        return 1;
    if (controlHit (R.knob, p))
        return 5;
    if (R.name.contains (p))
        return 6;
    if (R.thumb.contains (p))
        return 4;
    return -1;
}

void Screen::mouseMove (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    // Only the hover state of the current page is filled in; the other page's hover values reset
    // to -1.
    int row = -1, zone = -1, card = -1, part = -1;
    if (page == 0)
    {
        row = laneRowAt (p);
        if (row >= 0)
            zone = laneZoneAt (row, p);
    }
    else
    {
        card = fxRowAt (p);
        if (card >= 0)
        {
            const auto F = fxRowsFor()[(size_t) card];
            part = controlHit (F.power, p) ? 0 : controlHit (F.knob, p) ? 1 : 2;
        }
    }
    if (card != fxHoverCard || part != fxHoverPart)
    {
        fxHoverCard = card;
        fxHoverPart = part;
        repaint();
    }
    if (row != hoverRow || zone != hoverZone)
    {
        hoverRow = row;
        hoverZone = zone;
        repaint();
    }
    using MC = juce::MouseCursor;
    // The thumbnail and name get a pointing cursor, the knob an up-down cursor; on the effects
    // page the power button and knob do likewise.
    if (page == 0)
        setMouseCursor (zone == 4 || zone == 6 ? MC::PointingHandCursor
                        : zone == 5            ? MC::UpDownResizeCursor
                                               : MC::NormalCursor);
    else
        setMouseCursor (part == 0 ? MC::PointingHandCursor : part == 1 ? MC::UpDownResizeCursor : MC::NormalCursor);
}

void Screen::mouseExit (const juce::MouseEvent&)
{
    // Skips the repaint when nothing was hovered.
    if (hoverRow == -1 && hoverZone == -1 && fxHoverCard == -1)
        return;
    hoverRow = hoverZone = fxHoverCard = -1;
    repaint();
}

// Resolves a click in order: genre pill, then the effects page, then a lane row. Knob presses only
// record a drag start, which mouseDrag applies. A plain click elsewhere in a lane row sets
// dragRow, which mouseUp or mouseDrag resolves.
void Screen::mouseDown (const juce::MouseEvent& e)
{
    dragRow = -1;
    dragging = false;
    const auto p = e.getPosition();
    if (genrePill().contains (p))
    {
        chooseGenre();
        return;
    }
    auto changed = [this] {
        if (onChanged)
            onChanged();
    };
    // On the effects page a click selects the card and then toggles power or starts a knob drag,
    // depending on where it lands.
    if (page != 0)
    {
        const int i = fxRowAt (p);
        if (i < 0)
            return;
        if (i != selectedFx)
        {
            selectedFx = i;
            repaint();
        }
        const auto F = fxRowsFor()[(size_t) i];
        if (controlHit (F.power, p))
        {
            link::setFxOn (processor, i, ! fxIsOn (i));
            changed();
        }
        else if (controlHit (F.knob, p))
        {
            fxDragRow = i;
            fxDragStart = fxAmt (i);
            fxDragY = p.y;
        }
        return;
    }

    const int i = laneRowAt (p);
    if (i < 0 || i >= (int) lanes.size())
        return;
    const auto L = lanes[(size_t) i];
    const auto R = rowsFor()[(size_t) i];
    // A right click or Ctrl click toggles mute anywhere in the row, before any control is checked.
    if (e.mods.isRightButtonDown() || e.mods.isCtrlDown())
    {
        link::setMuted (processor, i, ! L.muted);
        changed();
    }
    else if (controlHit (R.knob, p))
    {
        gainDragRow = i;
        gainDragStart = L.gainDb;
        gainDragY = p.y;
    }
    else if (controlHit (R.lock, p))
    {
        link::setLocked (processor, i, ! L.locked);
        changed();
    }
    else if (controlHit (R.reroll, p))
    {
        link::reroll (processor, i);
        changed();
    }
    else if (R.name.contains (p))
    {
        link::setSolo (processor, i, ! L.solo);
        changed();
    }
    else
        dragRow = i;
}

// Applies whichever drag mouseDown started. Effect knobs take priority, then gain knobs, then a
// lane drag that becomes an export drag after 5 pixels.
void Screen::mouseDrag (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    if (fxDragRow >= 0)
    {
        const int j = fxDragRow;
        // Upward motion raises the amount by 0.009 per pixel from its start value, clamped to 0 to
        // 1, so about 111 pixels cover the full range.
        const float amount = juce::jlimit (0.0f, 1.0f, (float) (fxDragY - p.y) * 0.009f + fxDragStart);
        link::setFxAmt (processor, j, amount);
        // Dragging the amount to zero also switches the effect off, and any amount above 0.001
        // switches it back on.
        const bool wanted = amount > 0.001f;
        if (j < 4 && processor.fxOnRaw[(size_t) j] != nullptr)
        {
            if (fxIsOn (j) != wanted)
                link::setFxOn (processor, j, wanted);
        }
        else if (wanted)
            link::setFxOn (processor, j, true);
        if (onChanged)
            onChanged();
    }
    else if (gainDragRow >= 0)
    {
        const int i = gainDragRow;
        // Gain moves 0.35 dB per pixel from its start, clamped to ±12 dB, so the full range takes
        // about 69 pixels.
        if (i < (int) link::genState (processor).lanes.size())
            link::setLaneGain (processor, i,
                               juce::jlimit (-12.0f, 12.0f, (float) (gainDragY - p.y) * 0.35f + gainDragStart));
        if (onChanged)
            onChanged();
    }
    else if (page == 0 && dragRow >= 0 && ! dragging && e.getDistanceFromDragStart() > 5)
    {
        // The drag starts once per press. Alt exports the lane's MIDI, a plain drag exports its
        // audio, and without a current set the reason why nothing can be exported goes to
        // onMessage.
        dragging = true;
        if (setCurrent && e.mods.isAltDown() && onDragLaneMidi)
            onDragLaneMidi (dragRow, this);
        else if (setCurrent && onDragLane)
            onDragLane (dragRow, this);
        else if (onMessage)
            onMessage (link::whyNoExport (processor));
    }
}

// A press that never became a drag and is released over the thumbnail toggles that lane's mute.
// Every release then ends all drag states.
void Screen::mouseUp (const juce::MouseEvent& e)
{
    if (dragRow >= 0 && ! dragging && dragRow < (int) lanes.size()
        && rowsFor()[(size_t) dragRow].thumb.contains (e.getPosition()))
    {
        link::setMuted (processor, dragRow, ! lanes[(size_t) dragRow].muted);
        if (onChanged)
            onChanged();
    }
    dragRow = -1;
    dragging = false;
    gainDragRow = -1;
    fxDragRow = -1;
}

// Double-clicking a knob resets it: effects go to their default amount and lane gain goes to 0 dB.
// Elsewhere on an effect card a double-click toggles power, while elsewhere on a lane it does
// nothing.
void Screen::mouseDoubleClick (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    if (page != 0)
    {
        const int i = fxRowAt (p);
        if (i < 0)
            return;
        selectedFx = i;
        if (controlHit (fxRowsFor()[(size_t) i].knob, p))
        {
            link::setFxAmt (processor, i, zolt::fxDefault (i));
            fxDragRow = -1;
        }
        else
            link::setFxOn (processor, i, ! fxIsOn (i));
        if (onChanged)
            onChanged();
        return;
    }
    const int i = laneRowAt (p);
    if (i < 0 || i >= (int) lanes.size())
        return;
    if (controlHit (rowsFor()[(size_t) i].knob, p))
    {
        link::setLaneGain (processor, i, 0.0f);
        gainDragRow = -1;
        if (onChanged)
            onChanged();
    }
}

void Screen::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (wheel.deltaY == 0.0f)
        return;
    // Only the wheel direction counts, not its size: each event moves an effect by 0.03 or a lane
    // gain by 0.5 dB.
    const float s = wheel.deltaY > 0.0f ? 1.0f : -1.0f;
    const auto p = e.getPosition();
    if (page != 0)
    {
        const int i = fxRowAt (p);
        if (i < 0)
            return;
        selectedFx = i;
        link::setFxAmt (processor, i, fxAmt (i) + 0.03f * s);
    }
    else
    {
        const int i = laneRowAt (p);
        if (i < 0 || i >= (int) lanes.size())
            return;
        link::setLaneGain (processor, i, lanes[(size_t) i].gainDb + 0.5f * s);
    }
    if (onChanged)
        onChanged();
}

// ---------------------------------------------------------------------------
// Genre menu

std::vector<int> Screen::genreOrder() const
{
    // Menu order is simply manifest order.
    std::vector<int> order;
    for (int i = 0; i < (int) processor.manifest.genres.size(); ++i)
        order.push_back (i);
    return order;
}

// Creates the menu look and feel once and refreshes its scale on every call, so menu sizes follow
// the current unit.
GenreMenuLnF& Screen::genreMenuLookAndFeel()
{
    if (menuLnF == nullptr)
        menuLnF = std::make_unique<GenreMenuLnF>();
    menuLnF->scale = unit;
    return *menuLnF;
}

// Menu item ids are genre index plus 1, because a popup result of 0 means dismissed; 0 and
// out-of-range results do nothing.
void Screen::genreChosen (int k)
{
    const auto& genres = processor.manifest.genres;
    if (k < 1 || k > (int) genres.size())
        return;
    link::setGenre (processor, genres[(size_t) (k - 1)].id);
    if (onChanged)
        onChanged();
}

void Screen::chooseGenre()
{
    auto& lnf = genreMenuLookAndFeel();
    juce::PopupMenu menu;
    menu.setLookAndFeel (&lnf);
    const auto shown = link::shownGenre (processor);
    for (int b : genreOrder())
    {
        const auto& info = processor.manifest.genres[(size_t) b];
        // The shown genre is ticked, so a pending choice is marked before it is applied.
        menu.addItem (b + 1, info.name, true, info.id == shown);
    }
    auto options = juce::PopupMenu::Options()
                       .withTargetComponent (this)
                       .withTargetScreenArea (localAreaToGlobal (genrePill()));
    // When the environment variable is set, the menu is placed inside the top-level component
    // rather than opened as its own window.
    if (juce::SystemStats::getEnvironmentVariable ("VOVEZIVIV_GENREMENU", {}).isNotEmpty())
        if (auto* top = getTopLevelComponent())
            options = options.withParentComponent (top);
    // The menu is asynchronous, so the SafePointer turns a choice arriving after this screen is
    // deleted into a no-op.
    juce::Component::SafePointer<Screen> safe (this);
    menu.showMenuAsync (options, [safe] (int result) {
        if (safe != nullptr)
            safe->genreChosen (result);
    });
}
} // namespace wheel
