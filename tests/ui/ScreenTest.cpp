/*
 * Tests for wheel::Screen, the lane and effects display. Each fixture owns a processor and a
 * Screen sized 401 × 367, records the onChanged, onMessage and onDragLane callbacks, and paints
 * once so that layout state exists before any query. Tests fill in synthetic lanes and a LoopSet
 * from makeSet, then check row and card geometry, sample pixels of painted snapshots, or send
 * mouse events and read back hover state, callbacks and the processor's effect parameters. A test
 * that changes size or page paints again before it reads geometry.
 */
#include "ui/Screen.h"
#include "ui/UIKit.h"

#include "plugin/PluginProcessor.h"
#include "UiTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>

using uitest::mouseAt;

namespace
{
/** A rendered set whose lanes have a flat envelope with one transient at hitPos. */
std::shared_ptr<const zolt::LoopSet> makeSet (const std::vector<int>& roles, int bars = 4, double seconds = 2.0,
                                              float hitPos = 0.5f)
{
    // Generation 7 is the value ShapesAreRebuiltOnlyForANewGenerationOrGain expects in
    // shapeGeneration.
    auto set = std::make_shared<zolt::LoopSet>();
    set->generation = 7;
    set->sampleRate = 48000.0;
    // With the default 2 s this is 96000 samples, which gives the loopSeconds of 2.0 checked in
    // TransientGlowAcrossTheLoopSeam.
    set->lengthSamples = (std::int64_t) (seconds * 48000.0);
    set->bars = bars;
    for (size_t i = 0; i < roles.size(); ++i)
    {
        auto lane = std::make_shared<zolt::RenderedLane>();
        lane->role = (zolt::Role) roles[i];
        // Each lane has 200 thumbnail columns. thumbMinMax interleaves a min and a max per column,
        // so it holds 400 floats, while thumbRms holds one value per column.
        const int n = 200;
        for (int k = 0; k < n; ++k)
        {
            lane->thumbMinMax.push_back (-0.2f);
            lane->thumbMinMax.push_back (0.2f);
            lane->thumbRms.push_back (0.05f);
        }
        // This column is the only transient. For hitPos 0.98 it is round(0.98 × 199) =
        // round(195.02) = 195.
        const int hit = juce::roundToInt (hitPos * (n - 1));
        lane->thumbRms[(size_t) hit] = 0.9f;
        // Index 2·hit+1 is that column's max slot, so only the peak rises and the min stays at
        // −0.2.
        lane->thumbMinMax[(size_t) (2 * hit + 1)] = 1.0f;
        set->lanes.push_back (lane);
        zolt::GenLane gl;
        // Groups are numbered from 1 by lane index.
        gl.group = (int) i + 1;
        set->state.lanes.push_back (gl);
    }
    return set;
}

// Only the role is set. Solo, gain and the other view fields keep their defaults.
std::vector<wheel::LaneView> makeLanes (const std::vector<int>& roles)
{
    std::vector<wheel::LaneView> lanes;
    for (int r : roles)
    {
        wheel::LaneView l;
        l.role = r;
        lanes.push_back (l);
    }
    return lanes;
}

// Each test gets a new fixture, so counters and recorded messages start empty.
struct ScreenFixture : ::testing::Test
{
    VOVEZIVIVProcessor proc;
    wheel::Screen screen { proc };
    int changes = 0;
    juce::StringArray messages;
    std::vector<int> dragged;

    ScreenFixture()
    {
        // The constants tested in UnitAndHeaderConstants, such as unit 3.67 and the 312-pixel list
        // height, hold for this size.
        screen.setSize (401, 367);
        screen.onChanged = [this] { ++changes; };
        screen.onMessage = [this] (const juce::String& m) { messages.add (m); };
        screen.onDragLane = [this] (int lane, juce::Component*) { dragged.push_back (lane); };
        // UnitAndHeaderConstants paints after setSize before it reads unit, so layout is refreshed
        // by painting. This first paint makes it valid from the start.
        paint();
    }

    juce::Image paint() { return uitest::snap (screen); }

    void show (const std::vector<int>& roles)
    {
        screen.lanes = makeLanes (roles);
        screen.set = makeSet (roles);
        // Marks the set as current. Tests that need the set not current clear this afterwards.
        screen.setCurrent = true;
    }

    void press (juce::Point<float> p, juce::ModifierKeys mods = uitest::leftButton())
    {
        screen.mouseDown (mouseAt (screen, p, p, mods));
    }
    void release (juce::Point<float> p, juce::Point<float> down) { screen.mouseUp (mouseAt (screen, p, down)); }
    void drag (juce::Point<float> p, juce::Point<float> down)
    {
        screen.mouseDrag (mouseAt (screen, p, down, uitest::leftButton()));
    }
};

// The threshold is just under 255, so antialiased edges next to white still count as ink.
bool isWhite (juce::Colour c) { return c.getRed() > 250 && c.getGreen() > 250 && c.getBlue() > 250; }
} // namespace

TEST_F (ScreenFixture, UnitAndHeaderConstants)
{
    EXPECT_FLOAT_EQ (screen.unit, 3.67f);
    EXPECT_EQ (screen.headerHeight(), 32);
    EXPECT_EQ (screen.listTop(), 44);
    EXPECT_EQ (screen.margin(), 11);
    // The width is 401 − 2 × 11 = 379. The height is 367 − 44 − 11 = 312, which leaves a bottom
    // margin equal to the side margin.
    EXPECT_EQ (screen.listArea(), juce::Rectangle<int> (11, 44, 379, 312));

    screen.setSize (100, 150);
    paint();
    EXPECT_FLOAT_EQ (screen.unit, 1.6f);
}

TEST_F (ScreenFixture, WithoutLanesOneRowCoversTheListAndTheHintIsShown)
{
    proc.libraryHelp = {}; // as with a library: the hint, not the missing library's page
    const auto rows = screen.rowsFor();
    ASSERT_EQ (rows.size(), 1u);
    EXPECT_EQ (rows[0].row, screen.listArea());

    const auto img = paint();
    // Counts the non-white pixels along the horizontal centre line of the list area, where the
    // hint text is drawn.
    int inked = 0;
    const auto area = screen.listArea();
    for (int x = area.getX(); x < area.getRight(); ++x)
        if (! isWhite (img.getPixelAt (x, area.getCentreY())))
            ++inked;
    EXPECT_GT (inked, 20); // "PRESS THE DICE"
    // With no set there is no thumbnail area and no playhead strip to repaint.
    EXPECT_TRUE (screen.thumbArea.isEmpty());
    EXPECT_TRUE (screen.playheadStrip (0.5).isEmpty());
}

TEST_F (ScreenFixture, RowGeometryFollowsTheUnit)
{
    show ({ 0, 1, 5, 7 });
    const auto rows = screen.rowsFor();
    ASSERT_EQ (rows.size(), 4u);
    // d = 312 / 4 = 78; f = round(28.86) = 29; g = 78 − 2 − 29 = 47;
    // m = min((47 − 5) / 2, 12) = 12; o = round(11.46) = 11; r = 110.
    EXPECT_EQ (rows[1].row, juce::Rectangle<int> (11, 122, 379, 78));
    EXPECT_EQ (rows[1].name, juce::Rectangle<int> (29, 122, 84, 29));
    EXPECT_EQ (rows[1].lock, juce::Rectangle<int> (29, 163, 22, 22));
    EXPECT_EQ (rows[1].reroll, juce::Rectangle<int> (29 + 3 + 22, 163, 22, 22));
    EXPECT_EQ (rows[1].knob.getWidth(), 24);
    EXPECT_EQ (rows[1].thumb, juce::Rectangle<int> (121, 125, 379 - 110 - 7, 72));

    // The effects page also has four rows. cardsFor() returns their row rectangles, and cards
    // start at the same x as the lane thumbnails.
    const auto fx = screen.fxRowsFor();
    ASSERT_EQ (fx.size(), 4u);
    EXPECT_EQ (screen.cardsFor()[2], fx[2].row);
    EXPECT_EQ (fx[0].card.getX(), 121);
}

TEST_F (ScreenFixture, SoloedRowIsHighlightedAndOthersDimmed)
{
    show ({ 0, 1 });
    screen.lanes[0].solo = true;
    const auto img = paint();
    const auto rows = screen.rowsFor();
    // A blank spot of each row: between the knob and the thumbnail, near the top.
    auto blank = [&] (int i) { return img.getPixelAt (rows[(size_t) i].thumb.getX() - 3, rows[(size_t) i].row.getY() + 2); };
    EXPECT_GT (blank (0).getBlue(), blank (0).getRed() + 10);
    EXPECT_TRUE (isWhite (blank (1)));
    // Chips: full colour on the soloed row, 0.3 alpha on the other.
    const auto chip0 = img.getPixelAt (rows[0].chip.getCentreX(), rows[0].chip.getCentreY());
    const auto chip1 = img.getPixelAt (rows[1].chip.getCentreX(), rows[1].chip.getCentreY());
    EXPECT_EQ (chip0.getARGB(), ui::Palette::role (0).getARGB());
    // The alpha 77 is round(0.3 × 255). The expected colour is the role colour at that alpha over
    // white.
    const auto expected = juce::Colours::white.overlaidWith (ui::Palette::role (1).withAlpha ((juce::uint8) 77));
    EXPECT_NEAR (chip1.getRed(), expected.getRed(), 2);
    EXPECT_NEAR (chip1.getBlue(), expected.getBlue(), 2);
}

TEST (ScreenDrawing, GainKnobArcs)
{
    auto alphaAt = [] (float value, bool bipolar, float angle) {
        juce::Image img (juce::Image::ARGB, 100, 100, true);
        juce::Graphics g (img);
        wheel::drawGainKnob (g, { 0.0f, 0.0f, 100.0f, 100.0f }, value, false, 1.0f, juce::Colour (0xFF397CFF), bipolar);
        // Samples lie on a circle of radius 0.86 × 50 = 43 px around the centre. The angle is
        // measured clockwise from the top, because x uses sin and y uses −cos.
        const float r = 0.86f * 50.0f;
        return img.getPixelAt (juce::roundToInt (50.0f + r * std::sin (angle)),
                               juce::roundToInt (50.0f - r * std::cos (angle)))
            .getAlpha();
    };
    // 0 dB: only the faint track at 1 rad.
    EXPECT_LT (alphaAt (0.0f, true, 1.0f), 100);
    EXPECT_LT (alphaAt (0.0f, true, 0.05f), 120);
    // +12 dB and above: the value arc from the top to 2.44 rad.
    EXPECT_GT (alphaAt (12.0f, true, 1.0f), 200);
    EXPECT_GT (alphaAt (40.0f, true, 2.3f), 200);
    EXPECT_LT (alphaAt (12.0f, true, -1.0f), 100);
    // −6 dB grows to the left of the top.
    EXPECT_GT (alphaAt (-6.0f, true, -0.6f), 200);
    // Unipolar: value −12 (amount 0) draws no arc, +12 a full arc from the left end.
    EXPECT_LT (alphaAt (-12.0f, false, -2.0f), 100);
    EXPECT_GT (alphaAt (12.0f, false, -2.0f), 200);
}

TEST (ScreenDrawing, LockIsCentredAndDiffersWhenOpen)
{
    auto draw = [] (bool locked) {
        juce::Image img (juce::Image::ARGB, 60, 60, true);
        juce::Graphics g (img);
        wheel::drawLock (g, { 30.0f, 30.0f }, 20.0f, juce::Colours::black, locked);
        return img;
    };
    for (bool locked : { true, false })
    {
        const auto img = draw (locked);
        // Finds the bounding box of every pixel with alpha above 100. Its centre must lie within
        // 1.5 px of the point passed to drawLock, whether the lock is open or closed.
        int minX = 60, maxX = 0, minY = 60, maxY = 0;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 60; ++x)
                if (img.getPixelAt (x, y).getAlpha() > 100)
                {
                    minX = juce::jmin (minX, x);
                    maxX = juce::jmax (maxX, x);
                    minY = juce::jmin (minY, y);
                    maxY = juce::jmax (maxY, y);
                }
        EXPECT_NEAR ((minX + maxX) / 2.0, 30.0, 1.5) << locked;
        EXPECT_NEAR ((minY + maxY) / 2.0, 30.0, 1.5) << locked;
    }
    // The open and closed drawings must differ in more than 10 pixels.
    const auto a = draw (true), b = draw (false);
    int differing = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x)
            differing += a.getPixelAt (x, y).getAlpha() != b.getPixelAt (x, y).getAlpha() ? 1 : 0;
    EXPECT_GT (differing, 10);
}

TEST (ScreenDrawing, RoleDisplayNames)
{
    EXPECT_STREQ (zolt::roleDisplay (zolt::HAT), "Hi-Hat");
    EXPECT_STREQ (zolt::roleDisplay (zolt::OFFSNARE), "Off Snare");
    // Role values outside the known range, above or below, get "?" rather than a name.
    EXPECT_STREQ (zolt::roleDisplay (13), "?");
    EXPECT_STREQ (zolt::roleDisplay (-4), "?");
    EXPECT_EQ (wheel::fxColour (3).getARGB(), 0xFF8A5FC7u);
}

TEST_F (ScreenFixture, BarGridHeavyEveryFourSections)
{
    show ({ 0 });
    // A 32-bar copy of the set. Sample k is at k/16 of the thumb width, so each sixteenth spans 2
    // bars.
    auto set = std::make_shared<zolt::LoopSet> (*makeSet ({ 0 }, 32));
    set->lanes.clear(); // no audio: the grid is visible on its own
    screen.set = set;
    const auto img = paint();
    const auto t = screen.rowsFor()[0].thumb;
    const int y = t.getY() + 4;
    auto alphaAt = [&] (int k) {
        // Adding 0.1 keeps the truncated x inside the pixel column where the line starts. Since
        // the background is white, 255 minus red stands in for the line's opacity.
        const float x = (float) t.getX() + (float) k * (float) t.getWidth() / 16.0f + 0.1f;
        return 255 - img.getPixelAt ((int) x, y).getRed();
    };
    EXPECT_GT (alphaAt (4), alphaAt (5));
    EXPECT_GT (alphaAt (8), alphaAt (9));
    // Lighter lines must still be drawn, not only the heavy ones.
    EXPECT_GT (alphaAt (5), 0);
    EXPECT_EQ (screen.thumbArea, t);
}

TEST_F (ScreenFixture, MissingAndRenderingHints)
{
    show ({ 0, 1 });
    auto set = std::make_shared<zolt::LoopSet> (*makeSet ({ 0, 1 }));
    // Lane 1 has no rendered audio. Whether the set is current decides which hint is painted in
    // its row.
    set->lanes[1] = nullptr;
    screen.set = set;
    const auto t = screen.rowsFor()[1].thumb;
    auto hintPixels = [&] (const juce::Image& img) {
        int n = 0;
        // Counts darker pixels in the left half of the row's thumb only, where the hint text
        // falls.
        for (int x = t.getX(); x < t.getX() + t.getWidth() / 2; ++x)
            for (int y = t.getY(); y < t.getBottom(); ++y)
                n += img.getPixelAt (x, y).getRed() < 235 ? 1 : 0;
        return n;
    };
    screen.setCurrent = true;
    const int missing = hintPixels (paint());
    screen.setCurrent = false;
    const int rendering = hintPixels (paint());
    EXPECT_GT (missing, 30);
    EXPECT_GT (rendering, 30);
    EXPECT_GT (missing, rendering); // "STEM FILE MISSING" is the longer text
}

TEST_F (ScreenFixture, TransientGlowAcrossTheLoopSeam)
{
    show ({ 5 });
    // The transient sits at 0.98 of the loop, just before the loop seam.
    screen.set = makeSet ({ 5 }, 4, 2.0, 0.98f);
    paint();
    ASSERT_EQ (screen.hits.size(), 1u);
    ASSERT_EQ (screen.hits[0].size(), 1u);
    EXPECT_NEAR (screen.hits[0][0].first, 0.98f, 0.01f);
    EXPECT_NEAR (screen.loopSeconds, 2.0, 1e-9);

    const auto t = screen.rowsFor()[0].thumb;
    // The sample is 2 px left of the hit and 3 px above the centre line, where the glow shows but
    // the envelope's flat band does not.
    const int x = t.getX() + juce::roundToInt (screen.hits[0][0].first * (float) t.getWidth()) - 2;
    const int y = t.getCentreY() - 3;
    screen.lastPlaying = false;
    const auto still = paint().getPixelAt (x, y);
    screen.lastPlaying = true;
    // This position is just after the loop start, so right after the seam that follows the hit at
    // 0.98. The glow must show here even though the hit was near the end.
    screen.lastPos = 0.01;
    const auto glowing = paint().getPixelAt (x, y);
    EXPECT_NE (still.getARGB(), glowing.getARGB());
    screen.lastPos = 0.2; // long after the hit: no glow
    const auto late = paint().getPixelAt (x, y);
    EXPECT_EQ (still.getARGB(), late.getARGB());

    // The playhead strip covers the line and the glow behind it.
    const auto strip = screen.playheadStrip (0.5);
    const int px = t.getX() + juce::roundToInt (0.5 * t.getWidth());
    EXPECT_LT (strip.getX(), px - 10);
    EXPECT_GT (strip.getRight(), px + 2);
    EXPECT_EQ (strip.getY(), 44);
}

TEST_F (ScreenFixture, ShapesAreRebuiltOnlyForANewGenerationOrGain)
{
    show ({ 0, 1 });
    paint();
    // The address of the first cached shape shows whether a repaint rebuilt the vector.
    const auto* first = &screen.envShapes[0];
    const auto bounds = screen.envShapes[0].getBounds();
    paint();
    EXPECT_EQ (&screen.envShapes[0], first);
    EXPECT_EQ (screen.shapeGeneration, 7u);
    // Only lane 1's gain changes. shapeGains records it, and lane 0's shape keeps the same bounds.
    screen.lanes[1].gainDb = 3.0f;
    paint();
    EXPECT_EQ (screen.shapeGains, (std::vector<float> { 0.0f, 3.0f }));
    EXPECT_EQ (screen.envShapes[0].getBounds(), bounds);
    EXPECT_LE (bounds.getRight(), 1000.0f);
    EXPECT_GE (bounds.getY(), 100.0f);
}

TEST (GenreMenu, ItemSizeScalesWithTheUnit)
{
    wheel::GenreMenuLnF lnf;
    lnf.scale = 3.67f;
    int w = 0, h = 0;
    lnf.getIdealPopupMenuItemSize ("anything at all", false, 10, w, h);
    EXPECT_EQ (w, 125);
    EXPECT_EQ (h, 23);
}

TEST_F (ScreenFixture, GenreOrderAndDismissedMenu)
{
    proc.manifest.genres = { { "trap", "Trap", 2 }, { "rnb", "R&B", 2 }, { "house", "House", 4 } };
    // With no reordering rule hit, the order is the manifest order.
    EXPECT_EQ (screen.genreOrder(), (std::vector<int> { 0, 1, 2 }));
    // Item 0 is how a dismissed popup menu reports, and 4 is past the three genres. Neither may
    // fire onChanged, while a valid choice fires it once.
    screen.genreChosen (0);
    screen.genreChosen (4);
    EXPECT_EQ (changes, 0);
    screen.genreChosen (2);
    EXPECT_EQ (changes, 1);
}

TEST_F (ScreenFixture, LaneDragWithoutACurrentSetReportsInsteadOfExporting)
{
    show ({ 0, 1 });
    screen.setCurrent = false;
    const auto t = screen.rowsFor()[0].thumb.toFloat();
    const auto p = t.getCentre();
    press (p);
    // A 5 px move is still under the drag threshold. The next move to 6 px starts the drag.
    drag (p + juce::Point<float> (5.0f, 0.0f), p);
    EXPECT_TRUE (messages.isEmpty());
    drag (p + juce::Point<float> (6.0f, 0.0f), p);
    // With no current set, the drag reports the processor's reason through onMessage instead of
    // calling onDragLane.
    EXPECT_EQ (messages, juce::StringArray (proc.whyNoSet()));
    release (p, p);
    // The release after a started drag must not count as a click, so mute is not toggled.
    EXPECT_EQ (changes, 0); // the drag started: no mute toggle

    screen.setCurrent = true;
    press (p);
    // A vertical move of 7 px also starts a drag. With a current set, it reaches onDragLane with
    // lane index 0.
    drag (p + juce::Point<float> (0.0f, 7.0f), p);
    EXPECT_EQ (dragged, (std::vector<int> { 0 }));
}

TEST_F (ScreenFixture, HoverZonesAndCursorsFollowTheHitRules)
{
    show ({ 0, 1 });
    const auto R = screen.rowsFor()[1];
    // With unit 3.67 this is round(1.468) = 1. The lock zone reaches this many pixels left of its
    // rectangle, and no further.
    const int r = juce::roundToInt (0.4f * screen.unit); // 1
    struct Case
    {
        juce::Point<int> p;
        int zone;
    };
    const Case cases[] = {
        { R.lock.getCentre(), 0 },
        { { R.lock.getX() - r, R.lock.getCentreY() }, 0 },
        { { R.lock.getX() - r - 1, R.lock.getCentreY() }, -1 },
        { R.reroll.getCentre(), 1 },
        { R.knob.getCentre(), 5 },
        { R.name.getCentre(), 6 },
        { R.thumb.getCentre(), 4 },
    };
    for (const auto& c : cases)
    {
        screen.mouseMove (mouseAt (screen, c.p.toFloat()));
        EXPECT_EQ (screen.hoverRow, 1);
        EXPECT_EQ (screen.hoverZone, c.zone) << c.p.toString();
    }
    screen.mouseExit (mouseAt (screen, { 0.0f, 0.0f }));
    EXPECT_EQ (screen.hoverRow, -1);
    EXPECT_EQ (screen.hoverZone, -1);
}

TEST_F (ScreenFixture, EffectsPageHoverParts)
{
    screen.page = 1;
    // Switching to the effects page needs a paint before fxRowsFor() gives its layout.
    paint();
    const auto F = screen.fxRowsFor()[2];
    screen.mouseMove (mouseAt (screen, F.power.toFloat().getCentre()));
    EXPECT_EQ (screen.fxHoverCard, 2);
    EXPECT_EQ (screen.fxHoverPart, 0);
    screen.mouseMove (mouseAt (screen, F.knob.toFloat().getCentre()));
    EXPECT_EQ (screen.fxHoverPart, 1);
    screen.mouseMove (mouseAt (screen, F.card.toFloat().getCentre()));
    EXPECT_EQ (screen.fxHoverPart, 2);
    // Hovering effect cards leaves the lane hover row unset.
    EXPECT_EQ (screen.hoverRow, -1);
}

namespace
{
// The processor's raw parameter atomics are read directly. A switch value above 0.5 counts as on.
float amountOf (VOVEZIVIVProcessor& p, int j) { return p.fxAmountRaw[(size_t) j]->load(); }
bool onOf (VOVEZIVIVProcessor& p, int j) { return p.fxOnRaw[(size_t) j]->load() > 0.5f; }
} // namespace

TEST_F (ScreenFixture, EffectsPageClicksDragsAndWheel)
{
    screen.page = 1;
    paint();
    const auto F = screen.fxRowsFor()[1];
    ASSERT_FALSE (onOf (proc, 1));

    // Power button toggles and selects.
    press (F.power.toFloat().getCentre());
    release (F.power.toFloat().getCentre(), F.power.toFloat().getCentre());
    EXPECT_TRUE (onOf (proc, 1));
    EXPECT_EQ (screen.selectedFx, 1);
    EXPECT_EQ (changes, 1);

    // Knob drag: 0.009 per pixel up; dragging to 0 switches off, up again on.
    const auto k = F.knob.toFloat().getCentre();
    press (k);
    EXPECT_EQ (screen.fxDragRow, 1);
    drag (k + juce::Point<float> (0.0f, -20.0f), k);
    // Dragging 20 px up adds 20 × 0.009 = 0.18 to the default 0.45, giving 0.63.
    EXPECT_NEAR (amountOf (proc, 1), 0.45f + 0.18f, 0.0011f);
    // Offsets are measured from the press point, not step by step. At +200 px the result is 0.45 −
    // 1.8, which is clamped to 0.
    drag (k + juce::Point<float> (0.0f, 200.0f), k);
    EXPECT_NEAR (amountOf (proc, 1), 0.0f, 0.0011f);
    EXPECT_FALSE (onOf (proc, 1));
    // At −300 px the result is 0.45 + 2.7, which is clamped to 1, and the effect switches back on.
    drag (k + juce::Point<float> (0.0f, -300.0f), k);
    EXPECT_NEAR (amountOf (proc, 1), 1.0f, 0.0011f);
    EXPECT_TRUE (onOf (proc, 1));
    release (k, k);
    EXPECT_EQ (screen.fxDragRow, -1);

    // Double click on the knob restores the default amount.
    screen.mouseDoubleClick (uitest::mouseAt (screen, k, k, uitest::leftButton(), 2));
    EXPECT_NEAR (amountOf (proc, 1), 0.45f, 0.0011f);

    // The mouse wheel steps 0.03 per notch and selects the effect, switch unchanged.
    const auto c3 = screen.fxRowsFor()[3].card.toFloat().getCentre();
    juce::MouseWheelDetails wd {};
    wd.deltaY = 0.1f;
    screen.mouseWheelMove (uitest::mouseAt (screen, c3), wd);
    EXPECT_EQ (screen.selectedFx, 3);
    // One positive notch takes the default 0.45 to 0.48. Two negative notches then go to 0.42, and
    // a zero delta leaves the amount unchanged.
    EXPECT_NEAR (amountOf (proc, 3), 0.48f, 0.0011f);
    EXPECT_FALSE (onOf (proc, 3));
    wd.deltaY = -0.1f;
    screen.mouseWheelMove (uitest::mouseAt (screen, c3), wd);
    screen.mouseWheelMove (uitest::mouseAt (screen, c3), wd);
    EXPECT_NEAR (amountOf (proc, 3), 0.42f, 0.0011f);
    wd.deltaY = 0.0f;
    screen.mouseWheelMove (uitest::mouseAt (screen, c3), wd);
    EXPECT_NEAR (amountOf (proc, 3), 0.42f, 0.0011f);
}

TEST_F (ScreenFixture, EffectsPagePaintsValuesAndTheThreshold)
{
    screen.page = 1;
    for (int j = 0; j < 4; ++j)
        wheel::link::setFxOn (proc, j, true);
    screen.selectedFx = 2;
    const auto img = paint();
    const auto rows = screen.fxRowsFor();
    const float u = screen.unit;

    // Only the selected row has the blue background.
    for (int j = 0; j < 4; ++j)
    {
        // The same background spot as in the solo test: 3 px left of the card and 2 px below the
        // row top.
        const auto px = img.getPixelAt (rows[(size_t) j].card.getX() - 3, rows[(size_t) j].row.getY() + 2);
        EXPECT_EQ (px.getBlue() > px.getRed() + 10, j == 2) << j;
    }

    // The value text ("45%") is drawn in the accent colour at the card's right.
    auto accentPixels = [&] (const juce::Image& im, int j) {
        const auto& c = rows[(size_t) j].card;
        const auto A = wheel::fxColour (j);
        int n = 0;
        // The scanned strip is the rightmost round(11 × u) px of the card, which is 40 px at unit
        // 3.67. A pixel counts when each channel is within 40 of the effect's accent colour.
        for (int x = c.getRight() - juce::roundToInt (11.0f * u); x < c.getRight(); ++x)
            for (int y = c.getY(); y < c.getBottom(); ++y)
            {
                const auto p = im.getPixelAt (x, y);
                if (std::abs (p.getRed() - A.getRed()) < 40 && std::abs (p.getGreen() - A.getGreen()) < 40
                    && std::abs (p.getBlue() - A.getBlue()) < 40)
                    ++n;
            }
        return n;
    };
    for (int j = 0; j < 4; ++j)
        EXPECT_GT (accentPixels (img, j), 10) << j;

    // The compressor's threshold line at x0 + iw × (−16.6 + 60) ÷ 60.
    const auto card = rows[0].card.toFloat();
    const float x0 = card.getX() + 2.2f * u;
    const float iw = card.getWidth() - (float) juce::roundToInt (11.0f * u) - 4.4f * u;
    // x0 and iw repeat the card's inner insets, so the test finds the line at the same pixel the
    // painter uses.
    const int tx = juce::roundToInt (x0 + iw * (-16.6f + 60.0f) / 60.0f);
    const int y = juce::roundToInt (card.getY() + 1.6f * u + 2.0f);
    const auto onLine = img.getPixelAt (tx, y);
    const auto beside = img.getPixelAt (tx + 6, y);
    // The line is darker in blue than a pixel 6 px to its right.
    EXPECT_LT (onLine.getBlue(), beside.getBlue() - 20);

    // Switched off: "OFF" in grey instead of the accent.
    wheel::link::setFxOn (proc, 0, false);
    const auto off = paint();
    // Once the effect is off, almost no accent-coloured pixels remain in the value strip.
    EXPECT_LT (accentPixels (off, 0), 3);
}
