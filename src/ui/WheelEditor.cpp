/*
 * Builds the plug-in window from a screen component and the click wheel set on a painted device
 * body, and connects their callbacks to link calls on the processor. Layout and drawing take every
 * position from the Skin fractions of the window size; the body is drawn into a cached image and
 * redrawn only when the size or genre changes. refreshUI pulls lanes, the current set and any new
 * processor status into the screen; tickUI, on the 33 ms timer, finishes full-resolution redraws,
 * keeps the status line current and repaints only the playhead strips that moved. Environment
 * variables read at construction schedule delayed scripted actions and write reports to stderr.
 */
#include "ui/WheelEditor.h"

#include "plugin/PluginProcessor.h"

#include <cmath>
#include <cstdio>

namespace wheel
{
namespace
{
// Rounds in the current floating-point rounding mode, which by default sends halves to the even
// neighbour: 2.5 gives 2.
int rnd (double x) { return (int) std::nearbyint (x); }

// Empty when the variable is unset.
juce::String envVar (const char* name) { return juce::SystemStats::getEnvironmentVariable (name, {}); }

/** Each channel c becomes 255 − (255 − c) × f (f < 1 lightens). */
juce::Colour lighten (juce::Colour c, float f)
{
    auto ch = [f] (juce::uint8 v) { return (juce::uint8) (int) (255.0f - (255.0f - (float) v) * f); };
    return juce::Colour (ch (c.getRed()), ch (c.getGreen()), ch (c.getBlue()), c.getAlpha());
}

// Scales each colour channel by f, alpha kept: with 0.943396 a channel of 200 becomes 188.
juce::Colour darken (juce::Colour c, float f)
{
    auto ch = [f] (juce::uint8 v) { return (juce::uint8) (int) ((float) v * f); };
    return juce::Colour (ch (c.getRed()), ch (c.getGreen()), ch (c.getBlue()), c.getAlpha());
}

// Positive a gives translucent white and negative translucent black, alpha |a| × 255 rounded:
// 0.034 gives white at alpha 9.
juce::Colour shade (float a)
{
    if (a > 0.0f)
        return juce::Colours::white.withAlpha ((juce::uint8) rnd (a * 255.0f));
    return juce::Colours::black.withAlpha ((juce::uint8) rnd (-a * 255.0f));
}

/** The distinct genres of the current set's rendered lanes, joined with "+". */
juce::String setGenres (const VOVEZIVIVProcessor& p)
{
    // Null lanes are skipped and genres keep their first-seen order.
    juce::StringArray genres;
    if (auto set = link::currentSet (p))
        for (const auto& lane : set->lanes)
            if (lane != nullptr)
                genres.addIfNotAlreadyThere (lane->genre);
    return genres.joinIntoString ("+");
}
} // namespace

// The screen's onChanged makes the editor refresh after the screen changes processor state.
WheelEditor::WheelEditor (VOVEZIVIVProcessor& p) : tovel::EditorBase (p), screen (p)
{
    addAndMakeVisible (screen);
    addAndMakeVisible (wheel);

    screen.onChanged = [this] { refreshUI(); };
    screen.onDragLane = [this] (int lane, juce::Component* source) {
        exportAndDrag (link::ExportKind::lane, lane, source);
    };
    screen.onDragLaneMidi = [this] (int lane, juce::Component* source) {
        exportAndDrag (link::ExportKind::laneMidi, lane, source);
    };
    screen.onMessage = [this] (const juce::String& text) { setStatus (text, true); };
    wheel.onRotate = [this] (int steps) { rotate (steps); };
    // Wheel drags pass −1 as the lane because mix and stems cover every lane.
    wheel.onDragMix = [this] { exportAndDrag (link::ExportKind::mix, -1, &wheel); };
    wheel.onDragStems = [this] { exportAndDrag (link::ExportKind::stems, -1, &wheel); };
    // On the effects page the centre button rerolls the effects, on the main page it generates;
    // both then run the same refresh as a screen change.
    wheel.onCentre = [this] {
        if (screen.page != 0)
            link::randomiseFx (proc);
        else
            link::generate (proc);
        if (screen.onChanged)
            screen.onChanged();
        refreshUI();
    };
    // Holding the centre unlocks every lane first, so the generate that follows replaces them all.
    wheel.onCentreHold = [this] {
        const auto count = link::genState (proc).lanes.size();
        for (size_t i = 0; i < count; ++i)
            link::setLocked (proc, (int) i, false);
        // Comparing serials shows whether generate posted a new status. When it did not, or it was
        // no error, the note is shown and the serial marked seen so refreshUI leaves it; an error
        // keeps its serial unseen, and refreshUI shows the error instead.
        const auto serial = proc.statusSerial;
        link::generate (proc);
        // A failure the processor reports outranks the note.
        if (proc.statusSerial == serial || ! proc.statusIsError)
        {
            shownStatusSerial = proc.statusSerial;
            setStatus ("Locks cleared", false);
        }
        refreshUI();
    };
    wheel.onPad = [this] (int sector) { pad (sector); };

    // Delayed actions are queued here and run later through SafePointers.
    scheduleSwitches();

    // VOVEZIVIV_VIEW=fx opens on the effects page; any other non-empty value opens on the main
    // page.
    const auto view = envVar ("VOVEZIVIV_VIEW");
    if (view.isNotEmpty())
        showPage (view.equalsIgnoreCase ("fx"));

    setLookAndFeel (&lookAndFeel);
    setResizable (true, true);
    constrainer.setFixedAspectRatio (skin.aspect);
    // Height limits follow the aspect ratio: with aspect 0.56441, widths 300 and 900 give heights
    // 532 and 1595.
    constrainer.setSizeLimits (300, rnd (300.0 / skin.aspect), 900, rnd (900.0 / skin.aspect));
    setConstrainer (&constrainer);

    const auto sizeText = envVar ("VOVEZIVIV_SIZE");
    // VOVEZIVIV_SIZE sets the starting width, clamped to 300 … 900; unset gives 470, and a
    // non-numeric value parses as 0 and clamps to 300. The height keeps the aspect, so 470 gives
    // 833.
    const int width = juce::jlimit (300, 900, (sizeText.isEmpty() ? juce::String ("470") : sizeText).getIntValue());
    setBounds (getX(), getY(), width, rnd (width / (double) skin.aspect));

    // The first refresh fills the screen with the processor's current state.
    refreshUI();
}

WheelEditor::~WheelEditor() = default;

// Page 1 is effects; the top sector's light mirrors the page, and each part repaints only when it
// changes.
void WheelEditor::showPage (bool effects)
{
    const int page = effects ? 1 : 0;
    if (screen.page != page)
    {
        screen.page = page;
        screen.repaint();
    }
    if (wheel.lit[0] != effects)
    {
        wheel.lit[0] = effects;
        wheel.repaint();
    }
}

void WheelEditor::resized()
{
    // paint and tickUI read this time to draw a half-resolution body while resizing continues.
    lastResizeMs = tovel::nowMs();
    const double W = getWidth(), H = getHeight();
    screen.setBounds (rnd (skin.screenX * W), rnd (skin.screenY * H), rnd (skin.screenW * W), rnd (skin.screenH * H));
    // The wheel radius follows width only, while wheelX and wheelY place its centre; with W = 470,
    // r = 168 and the wheel is 336 px square.
    const int r = rnd (skin.wheelR * W);
    wheel.setBounds (rnd (skin.wheelX * W) - r, rnd (skin.wheelY * H) - r, 2 * r, 2 * r);
}

void WheelEditor::drawBody (juce::Graphics& g, int wi, int hi, const Skin& skin)
{
    const float w = (float) wi, h = (float) hi;
    // Corner radius is 4.5 % of width; the clip keeps every later fill inside the rounded body.
    const float c = 0.045f * w;
    juce::Path outline;
    outline.addRoundedRectangle (0.0f, 0.0f, w, h, c);
    g.reduceClipRegion (outline);

    // Vertical gradient from the top to the bottom colour with three stops around the middle
    // colour, lighter at 30 % and darker at 86 %.
    juce::ColourGradient body (skin.bodyTop, 0.0f, 0.0f, skin.bodyBottom, 0.0f, h, false);
    body.addColour (0.3, lighten (skin.bodyMid, 0.943396f));
    body.addColour (0.62, skin.bodyMid);
    body.addColour (0.86, darken (skin.bodyMid, 0.943396f));
    g.setGradientFill (body);
    g.fillRect (0.0f, 0.0f, w, h);

    // A fixed seed gives the same grain on every rebuild of the cache, so the body does not change
    // between redraws.
    juce::uint64 state = 335415;
    auto next = [&state] {
        // The 64-bit state wraps on overflow; 32 bits from bit 16 upward are scaled into 0 … 1 and
        // clamped below 1.
        state = state * 25214903917ull + 11ull;
        const auto bits = (juce::uint32) ((state >> 16) & 0xFFFFFFFFull);
        return juce::jmin (0.9999999, (double) bits * std::ldexp (1.0, -32));
    };
    // A random light or dark tint per pixel row, then a coarser pass over 3-row bands, gives the
    // body a grain.
    for (int y = 0; y + 1 < hi; ++y)
    {
        g.setColour (shade ((float) ((next() - 0.5) * 0.085)));
        g.fillRect (0, y, wi, 1);
    }
    for (int y = 0; y + 3 < hi; y += 3)
    {
        g.setColour (shade ((float) ((next() - 0.5) * 0.026)));
        g.fillRect (0, y, wi, 3);
    }

    // A faint diagonal sheen from top-left to bottom-right.
    juce::ColourGradient sheen (juce::Colours::white.withAlpha ((juce::uint8) 0x1C), 0.0f, 0.0f,
                                juce::Colours::white.withAlpha ((juce::uint8) 0x00), w, h, false);
    sheen.addColour (0.46, juce::Colours::white.withAlpha ((juce::uint8) 0x0D));
    sheen.addColour (0.72, juce::Colours::black.withAlpha ((juce::uint8) 0x0B));
    g.setGradientFill (sheen);
    g.fillRect (0.0f, 0.0f, w, h);

    auto insetRect = [&] (float inset) {
        return juce::Rectangle<float> (inset, inset, juce::jmax (0.0f, w - 2.0f * inset),
                                       juce::jmax (0.0f, h - 2.0f * inset));
    };
    // Two rim lines: a light one at the edge and a dark one just inside it, neither thinner than 1
    // px.
    g.setColour (skin.rimLight);
    g.drawRoundedRectangle (insetRect (0.002f * w), c, juce::jmax (1.0f, 0.004f * w));
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x47));
    g.drawRoundedRectangle (insetRect (0.007f * w), 0.94f * c, juce::jmax (1.0f, 0.0022f * w));

    // The bezel extends the screen's own rectangle by 1.6 % of width, so the screen component sits
    // inside it.
    const auto bezel = juce::Rectangle<float> (skin.screenX * w, skin.screenY * h, skin.screenW * w, skin.screenH * h)
                           .expanded (0.016f * w);
    g.setColour (juce::Colour (0xFF101214));
    g.fillRoundedRectangle (bezel, 0.016f * w);
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x80));
    g.drawRoundedRectangle (bezel, 0.016f * w, juce::jmax (1.0f, 0.003f * w));

    // Ring centre and radius use the same fractions as resized, so the painted ring lines up with
    // the wheel component.
    const float cx = skin.wheelX * w, cy = skin.wheelY * h, R = skin.wheelR * w;
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x29));
    // A dark disc slightly larger and shifted down acts as a drop shadow.
    g.fillEllipse (cx - 1.012f * R, cy - 1.006f * R + 0.004f * w, 2.024f * R, 2.024f * R);
    g.setGradientFill (juce::ColourGradient (skin.ringTop, 0.0f, cy - R, skin.ringBottom, 0.0f, cy + R, false));
    g.fillEllipse (cx - R, cy - R, 2.0f * R, 2.0f * R);
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x38));
    g.drawEllipse (cx - R, cy - R, 2.0f * R, 2.0f * R, juce::jmax (1.0f, 0.0035f * w));
    const float ri = 0.988f * R;
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x8C));
    g.drawEllipse (cx - ri, cy - ri, 2.0f * ri, 2.0f * ri, juce::jmax (1.0f, 0.0025f * w));

    // The centre button uses the same buttonR fraction the wheel uses for its centre zone.
    const float b = skin.buttonR * R;
    g.setGradientFill (juce::ColourGradient (skin.buttonTop, 0.0f, cy - b, skin.ringBottom, 0.0f, cy + b, false));
    g.fillEllipse (cx - b, cy - b, 2.0f * b, 2.0f * b);
    g.setColour (skin.buttonEdge);
    g.drawEllipse (cx - b, cy - b, 2.0f * b, 2.0f * b, juce::jmax (1.0f, 0.0035f * w));
    const float bi = 0.978f * b;
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x21));
    g.drawEllipse (cx - bi, cy - bi, 2.0f * bi, 2.0f * bi, juce::jmax (1.0f, 0.0022f * w));
}

juce::Rectangle<int> WheelEditor::statusArea() const
{
    // The status band runs from just below the screen, after a gap of 2 % of width, to 2 px above
    // the wheel; overlap gives zero height.
    const int top = screen.getBottom() + rnd (0.02 * getWidth());
    const int bottom = wheel.getY() - 2;
    return { screen.getX(), top, screen.getWidth(), juce::jmax (0, bottom - top) };
}

void WheelEditor::paint (juce::Graphics& g)
{
    const int W = getWidth(), H = getHeight();
    g.fillAll (juce::Colours::black);

    // The cache is rendered at physical pixels, so at a scale of 2 a 470-wide window gets a
    // 940-wide image.
    const float s = g.getInternalContext().getPhysicalPixelScaleFactor();
    int tw = juce::jmax (1, rnd (s * W)), th = juce::jmax (1, rnd (s * H));
    // Within 200 ms of a resize the cache is built at half size to keep live resizing cheap;
    // bodyFullRes records which kind is held.
    const bool settled = tovel::nowMs() - lastResizeMs >= 200;
    if (! settled)
    {
        tw >>= 1;
        th >>= 1;
    }
    // The body is redrawn only when the target size differs, and never smaller than 2 × 2 pixels.
    if (! bodyCache.isValid() || bodyCache.getWidth() != juce::jmax (2, tw) || bodyCache.getHeight() != juce::jmax (2, th))
    {
        juce::Image img (juce::Image::ARGB, juce::jmax (2, tw), juce::jmax (2, th), true);
        {
            juce::Graphics ig (img);
            drawBody (ig, img.getWidth(), img.getHeight(), skin);
        }
        bodyCache = img;
        bodyFullRes = settled;
    }
    // The cache is stretched to the logical size; an empty clip skips the draw.
    if (! g.getClipBounds().isEmpty())
        g.drawImageTransformed (bodyCache,
                                juce::AffineTransform::scale ((float) W / (float) bodyCache.getWidth(),
                                                              (float) H / (float) bodyCache.getHeight()));

    if (statusVisible())
    {
        const auto area = statusArea();
        // Font height is 32 % of the band, clamped to 9 … 16; the text may wrap to two lines and
        // squeeze to 80 % width.
        g.setFont (tovel::fontOf (juce::jlimit (9.0f, 16.0f, (float) area.getHeight() * 0.32f), tovel::Wt::SemiBold));
        g.setColour (statusIsError ? juce::Colour (0xFFB3261E) : juce::Colour (0xFF3B4045));
        g.drawFittedText (statusText, area, juce::Justification::centred, 2, 0.8f);
    }
}

void WheelEditor::refreshUI()
{
    // A genre change resets both skins and drops the cache so the next paint redraws the body; an
    // invalid cache takes the same path on the first call.
    const auto genre = link::shownGenre (proc);
    if (genre != shownGenre || ! bodyCache.isValid())
    {
        shownGenre = genre;
        skin = kSkin;
        wheel.skin = kSkin;
        wheel.repaint();
        bodyCache = {};
        repaint();
    }

    // Whatever the processor has to say (a failure, a fallback) reaches the status line once.
    if (proc.statusSerial != shownStatusSerial)
    {
        shownStatusSerial = proc.statusSerial;
        if (proc.statusMessage.isNotEmpty())
            setStatus (proc.statusMessage, proc.statusIsError);
    }

    // VOVEZIVIV_REOPEN adds a stderr trace of what each refresh received.
    auto lanes = link::lanesForUI (proc);
    auto set = link::currentSet (proc);
    if (envVar ("VOVEZIVIV_REOPEN").isNotEmpty())
        std::fprintf (stderr, "[REOPEN] refreshUI: %d lanes, set=%s\n", (int) lanes.size(),
                      set != nullptr ? "yes" : "NULL");
    const bool current = link::setIsCurrent (proc, set);
    // The screen keeps its older view only when it already shows a set and lanes, the fetched set
    // is not current and renders are pending; otherwise it takes the new data.
    if (screen.set == nullptr || current || screen.lanes.empty() || link::rendersPending (proc) < 1)
    {
        screen.lanes = std::move (lanes);
        screen.set = std::move (set);
        screen.setCurrent = current;
        // A hover row past the new lane count is cleared.
        if (screen.hoverRow >= (int) screen.lanes.size())
            screen.hoverRow = -1;
    }
    repaint();
    screen.repaint();
}

void WheelEditor::tickUI()
{
    const auto now = tovel::nowMs();
    // Once a resize has settled, a repaint 21 ms past the 200 ms threshold rebuilds the body at
    // full resolution.
    if (! bodyFullRes && now - lastResizeMs >= 221)
        repaint();

    // the progress of an add (and how to cancel it) stays up until its outcome replaces it
    if (proc.sharedLibrary != nullptr && proc.sharedLibrary->adding() && statusText.isNotEmpty())
        statusUntilMs = std::max (statusUntilMs, now + 1000);
    // Expiry raises no event of its own, so the status band is repainted when visibility flips.
    const bool statusNow = statusVisible();
    if (statusNow != statusWasVisible)
    {
        statusWasVisible = statusNow;
        repaint (statusArea());
    }

    const double pos = link::playhead (proc);
    const bool playing = link::playing (proc);
    // An unchanged position and play state need no playhead repaint.
    if (std::abs (pos - screen.lastPos) < 0.0001 && playing == screen.lastPlaying)
        return;
    // Both the old and the new strip are invalidated so the previous line is erased; while stopped
    // no strip is drawn.
    const auto old = screen.lastPlaying ? screen.playheadStrip (screen.lastPos) : juce::Rectangle<int>();
    screen.lastPos = pos;
    screen.lastPlaying = playing;
    const auto fresh = playing ? screen.playheadStrip (pos) : juce::Rectangle<int>();
    // State is still updated on the effects page, so the strips are right when the main page
    // returns, but nothing is repainted there.
    if (screen.page != 0)
        return;
    const auto bounds = screen.getLocalBounds();
    // Each strip is clipped to the screen, and empty results skip the repaint.
    for (const auto& r : { old, fresh })
    {
        const auto clipped = r.getIntersection (bounds);
        if (! clipped.isEmpty())
            screen.repaint (clipped);
    }
}

void WheelEditor::rotate (int steps)
{
    if (screen.page != 0)
    {
        // On the effects page each step moves the selected effect by 0.02: 0.5 and one step back
        // gives 0.48. An index outside 0 … 3 starts from 0 and is passed on unchanged.
        const int j = screen.selectedFx;
        const float a = (j >= 0 && j <= 3) ? link::fxAmount (proc, j) : 0.0f;
        link::setFxAmt (proc, j, a + 0.02f * (float) steps);
    }
    else if (steps < 1)
        link::undo (proc);
    else
        link::redo (proc);
    if (screen.onChanged)
        screen.onChanged();
    refreshUI();
}

void WheelEditor::pad (int sector)
{
    switch (sector)
    {
        case 0:
            // Toggles the page: from the main page to effects, otherwise back to main.
            showPage (screen.page == 0);
            screen.repaint();
            break;
        case 1:
            // Redo needs an entry past the current index: index 2 in a history of 3 has none.
            if (link::historyIndex (proc) + 1 < link::historySize (proc))
            {
                link::redo (proc);
                setStatus ("Redo", false);
            }
            else
                setStatus ("Nothing to redo", false);
            break;
        case 2:
            // The bottom sector only explains itself on a click; export happens by dragging it.
            setStatus ("Drag it into your project", false);
            break;
        case 3:
            // Undo needs an index of at least 1.
            if (link::historyIndex (proc) < 1)
                setStatus ("Nothing to undo", false);
            else
            {
                link::undo (proc);
                setStatus ("Undo", false);
            }
            break;
        default:
            break;
    }
    // Every pad refreshes, including sectors without an action.
    refreshUI();
}

juce::StringArray WheelEditor::exportAndDrag (link::ExportKind kind, int lane, juce::Component* source)
{
    // An empty list means the export failed, and the processor's message says why.
    auto files = link::writeExport (proc, kind, lane);
    if (files.isEmpty())
    {
        setStatus (proc.statusMessage, true);
        return files;
    }
    if (proc.exportNote.isNotEmpty())
        setStatus (proc.exportNote, false);
    // The files are offered without permission to move them, with source as the component the drag
    // starts from.
    performExternalDragDropOfFiles (files, false, source);
    return files;
}

juce::Image WheelEditor::renderGenreMenu()
{
    auto& lnf = screen.genreMenuLookAndFeel();
    int itemW = 0, itemH = 0;
    // Item size is measured for an empty label and reused for every row.
    lnf.getIdealPopupMenuItemSize ({}, false, 0, itemW, itemH);
    const auto order = screen.genreOrder();
    // The image holds one row per genre and is at least 2 px in each direction.
    const int width = juce::jmax (2, itemW), height = juce::jmax (2, itemH * (int) order.size());
    juce::Image img (juce::Image::ARGB, width, height, true);
    juce::Graphics g (img);
    lnf.drawPopupMenuBackground (g, width, height);
    const auto shown = link::shownGenre (proc);
    int y = 0;
    for (int b : order)
    {
        // order holds indices into the manifest's genre list; the genre currently shown is drawn
        // ticked.
        const auto& info = proc.manifest.genres[(size_t) b];
        lnf.drawPopupMenuItem (g, { 0, y, width, itemH }, false, true, false, info.id == shown, false, info.name, {},
                               nullptr, nullptr);
        y += itemH;
    }
    return img;
}

// format must contain two %s fields, filled with the shown genre and the set's lane genres.
void WheelEditor::armReport (const char* format)
{
    std::fprintf (stderr, format, link::shownGenre (proc).toRawUTF8(), setGenres (proc).toRawUTF8());
    std::fflush (stderr);
}

void WheelEditor::scheduleSwitches()
{
    // Each delayed action runs through a SafePointer and is skipped if the editor has been deleted
    // by then.
    juce::Component::SafePointer<WheelEditor> safe (this);
    auto later = [safe] (int delayMs, std::function<void (WheelEditor&)> action) {
        juce::Timer::callAfterDelay (delayMs, [safe, action] {
            if (safe != nullptr)
                action (*safe);
        });
    };
    // Splits on commas, trims and drops empty items: " 1, ,3" gives 1 and 3.
    auto list = [] (const juce::String& text) {
        juce::StringArray items;
        items.addTokens (text, ",", {});
        items.trim();
        items.removeEmptyStrings();
        return items;
    };

    // "row:zone" sets the screen hover; without a colon the zone defaults to 4.
    if (const auto v = envVar ("VOVEZIVIV_HOVER"); v.isNotEmpty())
        later (2600, [v] (WheelEditor& ed) {
            ed.screen.hoverRow = v.upToFirstOccurrenceOf (":", false, false).getIntValue();
            ed.screen.hoverZone = v.contains (":") ? v.fromFirstOccurrenceOf (":", false, false).getIntValue() : 4;
            ed.screen.repaint();
        });
    if (const auto v = envVar ("VOVEZIVIV_MUTES"); v.isNotEmpty())
        later (2500, [items = list (v)] (WheelEditor& ed) {
            for (const auto& s : items)
                link::setMuted (ed.proc, s.getIntValue(), true);
            ed.refreshUI();
        });
    // Solo indices outside 0 … 7 are ignored.
    if (const auto v = envVar ("VOVEZIVIV_SOLOS"); v.isNotEmpty())
        later (2500, [items = list (v)] (WheelEditor& ed) {
            for (const auto& s : items)
                if (const int i = s.getIntValue(); i >= 0 && i <= 7)
                    link::setSolo (ed.proc, i, true);
            ed.refreshUI();
        });
    // Lock indices must lie within the current lane count.
    if (const auto v = envVar ("VOVEZIVIV_LOCKS"); v.isNotEmpty())
        later (2500, [items = list (v)] (WheelEditor& ed) {
            for (const auto& s : items)
                if (const int i = s.getIntValue(); i >= 0 && i < (int) link::genState (ed.proc).lanes.size())
                    link::setLocked (ed.proc, i, true);
            ed.refreshUI();
        });
    // Gains apply by position; values beyond the lane count are ignored.
    if (const auto v = envVar ("VOVEZIVIV_GAINS"); v.isNotEmpty())
        later (2500, [items = list (v)] (WheelEditor& ed) {
            const int n = (int) link::genState (ed.proc).lanes.size();
            for (int i = 0; i < items.size() && i < n; ++i)
                link::setLaneGain (ed.proc, i, items[i].getFloatValue());
            ed.refreshUI();
        });
    // Runs a fixed sequence of report, genre switch to house, reroll of lane 0 and generate,
    // reporting after each step with 900 ms between the later ones; each nested delay takes its
    // own SafePointer.
    if (envVar ("VOVEZIVIV_ARMTEST").isNotEmpty())
        later (3000, [] (WheelEditor& ed) {
            ed.armReport ("[ARM] after generate      pill=%-9s lanes=%s\n");
            link::setGenre (ed.proc, "house");
            ed.armReport ("[ARM] after setGenre      pill=%-9s lanes=%s\n");
            link::reroll (ed.proc, 0);
            juce::Component::SafePointer<WheelEditor> safe2 (&ed);
            juce::Timer::callAfterDelay (900, [safe2] {
                if (safe2 == nullptr)
                    return;
                safe2->armReport ("[ARM] after lane reroll   pill=%-9s lanes=%s\n");
                link::generate (safe2->proc);
                juce::Component::SafePointer<WheelEditor> safe3 (safe2.getComponent());
                juce::Timer::callAfterDelay (900, [safe3] {
                    if (safe3 != nullptr)
                        safe3->armReport ("[ARM] after dice          pill=%-9s lanes=%s\n");
                });
            });
        });
    if (const auto v = envVar ("VOVEZIVIV_STATUS"); v.isNotEmpty())
        later (2400, [v] (WheelEditor& ed) { ed.setStatus (v, false); });
    if (const auto v = envVar ("VOVEZIVIV_PAD"); v.isNotEmpty())
        later (2600, [v] (WheelEditor& ed) {
            ed.wheel.hoverZone = v.getIntValue();
            ed.wheel.repaint();
        });
    // Each "index:amount" switches the effect on when the amount exceeds 0.001 and then sets the
    // amount.
    if (const auto v = envVar ("VOVEZIVIV_FXSET"); v.isNotEmpty())
        later (2500, [items = list (v)] (WheelEditor& ed) {
            for (const auto& pair : items)
            {
                const int index = pair.upToFirstOccurrenceOf (":", false, false).getIntValue();
                const float amount = pair.fromFirstOccurrenceOf (":", false, false).getFloatValue();
                link::setFxOn (ed.proc, index, amount > 0.001f);
                link::setFxAmt (ed.proc, index, amount);
            }
            ed.refreshUI();
        });
    // The second editor is destroyed at the end of the lambda; only building it matters.
    if (envVar ("VOVEZIVIV_REOPEN").isNotEmpty())
        later (4000, [] (WheelEditor& ed) {
            std::fprintf (stderr, "[REOPEN] building a second editor on the same processor\n");
            std::unique_ptr<juce::AudioProcessorEditor> second (ed.proc.createEditor());
        });
    if (envVar ("VOVEZIVIV_FXROLL").isNotEmpty())
        later (2500, [] (WheelEditor& ed) {
            link::randomiseFx (ed.proc);
            ed.refreshUI();
        });
    if (envVar ("VOVEZIVIV_ARMSTEMS").isNotEmpty())
        later (2600, [] (WheelEditor& ed) {
            // Forces the bottom sector's armed look without a press.
            ed.wheel.armed = true;
            ed.wheel.hoverZone = 2;
            ed.wheel.repaint();
        });
    if (envVar ("VOVEZIVIV_ROLLDEMO").isNotEmpty())
        later (2600, [] (WheelEditor& ed) { ed.wheel.rollDice(); });
    if (envVar ("VOVEZIVIV_GENREMENU").isNotEmpty())
        later (1800, [] (WheelEditor& ed) { ed.screen.chooseGenre(); });
    // Writes the offscreen genre menu as a PNG to v, with relative paths resolved against the
    // working directory, then ends the message loop.
    if (const auto v = envVar ("VOVEZIVIV_MENUSHOT"); v.isNotEmpty())
        later (1500, [v] (WheelEditor& ed) {
            const auto img = ed.renderGenreMenu();
            const juce::File file (juce::File::isAbsolutePath (v) ? juce::File (v)
                                                                 : juce::File::getCurrentWorkingDirectory().getChildFile (v));
            if (auto out = file.createOutputStream(); out != nullptr && out->openedOk())
            {
                // Rewinding and truncating clears an existing file, since a JUCE file output
                // stream appends to it.
                out->setPosition (0);
                out->truncate();
                juce::PNGImageFormat().writeImageToStream (img, *out);
            }
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });
}
} // namespace wheel
