#pragma once
// The display in the upper half of the editor: a header with the genre pill,
// the title and the maker's logo, and below it the lane page (one row per lane
// with lock, re-roll, name, gain knob and waveform) or the effects page (one
// card per master effect). It is also the touch surface for single lanes and
// single effects, and opens the genre menu.

#include "library/Manifest.h"
#include "render/RenderTypes.h"
#include "ui/Link.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

class VOVEZIVIVProcessor;

namespace zolt
{
/** Display name of a role ("Kick", "Hi-Hat", …); "?" for anything else. */
const char* roleDisplay (int role);
inline const char* roleDisplay (Role r) { return roleDisplay ((int) r); }
} // namespace zolt

namespace wheel
{
/** Accent colour of an effect row (0 COMP, 1 ROOM, 2 TRANSIENT, 3 TAPE). */
juce::Colour fxColour (int index);

/** A knob on a −12 … +12 scale: bipolar knobs grow their arc from the top,
    the others from the left end. */
void drawGainKnob (juce::Graphics&, juce::Rectangle<float> bounds, float value, bool active, float alpha,
                   juce::Colour, bool bipolar);

/** A padlock, closed or open, whose bounding box is centred on centre. */
void drawLock (juce::Graphics&, juce::Point<float> centre, float size, juce::Colour, bool locked);

/** The pop-up genre menu: white, with blue highlights, scaled by the screen's unit. */
class GenreMenuLnF : public juce::LookAndFeel_V4
{
public:
    float scale = 4.0f;

    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                            bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                            const juce::String& shortcutKeyText, const juce::Drawable* icon,
                            const juce::Colour* textColour) override;
    void getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator, int standardMenuItemHeight,
                                    int& idealWidth, int& idealHeight) override;
};

class Screen : public juce::Component
{
public:
    explicit Screen (VOVEZIVIVProcessor&);
    ~Screen() override;

    struct Row
    {
        juce::Rectangle<int> row, chip, thumb, knob, name, lock, reroll;
    };
    struct FxRow
    {
        juce::Rectangle<int> row, chip, card, knob, power;
    };

    std::function<void()> onChanged;
    std::function<void (int, juce::Component*)> onDragLane;
    /** A lane dragged with the Alt key held: its hits as a MIDI file rather than its audio. */
    std::function<void (int, juce::Component*)> onDragLaneMidi;
    std::function<void (const juce::String&)> onMessage;

    VOVEZIVIVProcessor& processor;
    std::vector<LaneView> lanes;
    std::shared_ptr<const zolt::LoopSet> set;
    bool setCurrent = false;
    int page = 0;
    int selectedFx = 0;
    double lastPos = 0.0;
    bool lastPlaying = false;
    std::vector<juce::Path> envShapes, rmsShapes;
    std::vector<juce::Path> envPaths, rmsPaths;
    std::uint32_t shapeGeneration = 0;
    std::vector<float> shapeGains;
    juce::Rectangle<int> layoutKey;
    std::vector<std::vector<std::pair<float, float>>> hits;
    double loopSeconds = 0.0;
    juce::Image logo;
    juce::Rectangle<int> rowsArea;
    juce::Rectangle<int> thumbArea;

    // Interaction state
    int hoverRow = -1;
    int dragRow = -1;
    int hoverZone = -1;
    bool dragging = false;
    int gainDragRow = -1;
    float gainDragStart = 0.0f;
    int gainDragY = 0;
    int fxHoverCard = -1;
    int fxHoverPart = -1;
    int fxDragRow = -1;
    float fxDragStart = 0.0f;
    int fxDragY = 0;

    float unit = 4.0f;
    std::unique_ptr<GenreMenuLnF> menuLnF;

    void paint (juce::Graphics&) override;
    void paintStems (juce::Graphics&, juce::Rectangle<int>);
    void paintEffects (juce::Graphics&);
    /** The lane page without a stem library: what is missing and the command that installs it. */
    void paintNoLibrary (juce::Graphics&);

    std::vector<Row> rowsFor() const;
    std::vector<FxRow> fxRowsFor() const;
    std::vector<juce::Rectangle<int>> cardsFor() const;
    juce::Rectangle<int> genrePill() const;
    juce::String genreLabel() const;
    juce::Rectangle<int> playheadStrip (double pos) const;

    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    void chooseGenre();
    std::vector<int> genreOrder() const;

    /** Handles a pick from the genre menu (item id k, 0 = dismissed). */
    void genreChosen (int itemId);

    /** Creates the genre menu's look and feel if needed and sets its scale. */
    GenreMenuLnF& genreMenuLookAndFeel();

    /** Recomputes the unit from the height (paint does this first). */
    void updateUnit();

    // Hit tests used by the mouse handlers (positions in screen pixels).
    int laneRowAt (juce::Point<int>) const;
    int fxRowAt (juce::Point<int>) const;
    int laneZoneAt (int row, juce::Point<int>) const;
    bool controlHit (juce::Rectangle<int>, juce::Point<int>) const;

    // Layout constants of the header and list, from the stored unit.
    int headerHeight() const;
    int listTop() const;
    int margin() const;
    juce::Rectangle<int> listArea() const;

    /** The text font used throughout: font(h, weight, k). */
    static juce::Font font (float h, int weight, float kerning = 0.0f);

private:
    void rebuildShapes();
    void placeShapes();
    bool fxIsOn (int j) const;
    float fxAmt (int j) const;
};
} // namespace wheel
