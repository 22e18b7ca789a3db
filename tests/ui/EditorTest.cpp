/*
 * Exercises the wheel editor with a bare processor, using the fixture library where a test needs
 * one. It covers the size read from VOVEZIVIV_SIZE, the layout of the child components and the
 * rendered pixels, the half-resolution body while resizing, the pads and rim on the effects page,
 * the genre menu, and the delayed scripted actions driven by VOVEZIVIV_* variables. Each switch is
 * set through ScopedEnv before the processor and editor are built and stays set while they live.
 * The processor is declared before the editor, so it outlives the editor.
 */
#include "ui/WheelEditor.h"

#include "plugin/PluginProcessor.h"
#include "TestSupport.h"
#include "UiLibrary.h"
#include "UiTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace
{
/** Sets an environment variable for the lifetime of the object. */
struct ScopedEnv
{
    // setenv overwrites any existing value; the destructor unsets the variable instead of
    // restoring it, so a value set outside the test is gone afterwards.
    ScopedEnv (const char* n, const char* v) : name (n) { setenv (n, v, 1); }
    ~ScopedEnv() { unsetenv (name); }
    const char* name;
};

// Reads effect j's amount straight from the processor's atomic, the value that rim steps and the
// link functions change.
float amountOf (VOVEZIVIVProcessor& p, int j) { return p.fxAmountRaw[(size_t) j]->load(); }
} // namespace

TEST (Editor, SizeFromTheEnvironment)
{
    struct Case
    {
        const char* value;
        int w, h;
    };
    // Each case pairs a value with the expected size: unset gives 470x833, 2000 stops at 900 wide,
    // text that is not a number gives 300 wide, and 640 is used as given; the height keeps the
    // same ratio to the width, so 640 gives 1134.
    const Case cases[] = { { nullptr, 470, 833 }, { "2000", 900, 1595 }, { "abc", 300, 532 }, { "640", 640, 1134 } };
    for (const auto& c : cases)
    {
        // A null value leaves the variable unset to check the default size; the unique_ptr is
        // destroyed at the end of each pass, after the editor, which unsets the variable before
        // the next case.
        std::unique_ptr<ScopedEnv> env;
        if (c.value != nullptr)
            env = std::make_unique<ScopedEnv> ("VOVEZIVIV_SIZE", c.value);
        VOVEZIVIVProcessor p;
        wheel::WheelEditor ed (p);
        EXPECT_EQ (ed.getWidth(), c.w) << (c.value ? c.value : "default");
        EXPECT_EQ (ed.getHeight(), c.h) << (c.value ? c.value : "default");
    }
}

TEST (Editor, ChildBoundsAndBodyPixels)
{
    VOVEZIVIVProcessor p;
    wheel::WheelEditor ed (p);
    EXPECT_EQ (ed.screen.getBounds(), juce::Rectangle<int> (34, 33, 401, 367));
    EXPECT_EQ (ed.wheel.getBounds(), juce::Rectangle<int> (66, 453, 336, 336));
    EXPECT_TRUE (ed.isResizable());
    ASSERT_NE (ed.getConstrainer(), nullptr);
    EXPECT_EQ (ed.getConstrainer()->getMinimumWidth(), 300);
    EXPECT_EQ (ed.getConstrainer()->getMaximumHeight(), 1595);

    // A stamp of zero puts the last resize long in the past, so the snapshot paints the body cache
    // at full resolution, 470 wide at the default size.
    ed.lastResizeMs = 0; // settled: full resolution
    const auto img = uitest::snap (ed);
    EXPECT_TRUE (ed.bodyFullRes);
    EXPECT_EQ (ed.bodyCache.getWidth(), 470);
    // Inside the bezel, left of the screen.
    EXPECT_EQ (img.getPixelAt (30, 200).getARGB(), 0xFF101214u);
    // Screen background.
    EXPECT_EQ (img.getPixelAt (200, 300).getARGB(), 0xFFFFFFFFu);
    // Ring near its top edge (ringTop), and the centre button's lower half (toward ringBottom).
    const auto ring = img.getPixelAt (234, 453 + 10);
    EXPECT_GT (ring.getRed(), 0xE8);
    const auto button = img.getPixelAt (234 + 40, 621 + 40);
    EXPECT_GT (button.getRed(), 0xD0);
    // Outside the rounded corner: black.
    EXPECT_EQ (img.getPixelAt (1, 1).getARGB(), 0xFF000000u);
    // The body between screen and wheel: brushed metal grey.
    const auto metal = img.getPixelAt (20, 430);
    EXPECT_GT (metal.getRed(), 0x90);
    EXPECT_LT (metal.getRed(), 0xF0);
}

TEST (Editor, HalfResolutionWhileResizing)
{
    VOVEZIVIVProcessor p;
    wheel::WheelEditor ed (p);
    ed.setSize (400, 709);
    // Setting the stamp to now makes the paint see a resize in progress, however long construction
    // took, so the body cache is half the width (400 gives 200).
    ed.lastResizeMs = tovel::nowMs(); // as if the resize had just happened, however busy the machine
    uitest::snap (ed);
    EXPECT_FALSE (ed.bodyFullRes);
    EXPECT_EQ (ed.bodyCache.getWidth(), 200);
    // Moving the stamp 250 ms into the past makes the next paint treat the resize as finished and
    // rebuild the cache at full width.
    ed.lastResizeMs -= 250;
    uitest::snap (ed);
    EXPECT_TRUE (ed.bodyFullRes);
    EXPECT_EQ (ed.bodyCache.getWidth(), 400);
}

TEST (Editor, ViewSwitchOpensTheEffectsPage)
{
    ScopedEnv env ("VOVEZIVIV_VIEW", "FX");
    VOVEZIVIVProcessor p;
    wheel::WheelEditor ed (p);
    // Page 1 is the effects page, and pad 0's light shows that it is open.
    EXPECT_EQ (ed.screen.page, 1);
    EXPECT_TRUE (ed.wheel.lit[0]);
}

TEST (Editor, PadsAndRimOnTheEffectsPage)
{
    VOVEZIVIVProcessor p;
    wheel::WheelEditor ed (p);

    // With no loop and no history, pad 2 gives a hint, and pads 3 and 1 report that there is
    // nothing to undo or redo.
    ed.pad (2);
    EXPECT_EQ (ed.statusText, "Drag it into your project");
    EXPECT_FALSE (ed.statusIsError);
    EXPECT_TRUE (ed.statusVisible());

    ed.pad (3);
    EXPECT_EQ (ed.statusText, "Nothing to undo");
    ed.pad (1);
    EXPECT_EQ (ed.statusText, "Nothing to redo");

    // Pad 0 switches between the pages: here it goes from 0 to 1, and the later press goes back to
    // 0.
    ed.pad (0);
    EXPECT_EQ (ed.screen.page, 1);
    EXPECT_TRUE (ed.wheel.lit[0]);

    ed.screen.selectedFx = 2;
    wheel::link::setFxAmt (p, 2, 0.5f);
    // On the effects page one rim step moves the selected effect's amount by 0.02 (0.5 to 0.52 and
    // back); the tolerance covers float rounding.
    ed.rotate (1);
    EXPECT_NEAR (amountOf (p, 2), 0.52f, 0.0011f);
    ed.rotate (-1);
    EXPECT_NEAR (amountOf (p, 2), 0.50f, 0.0011f);

    ed.pad (0);
    EXPECT_EQ (ed.screen.page, 0);
    EXPECT_FALSE (ed.wheel.lit[0]);
}

TEST (Editor, TickRepaintsNothingWhileStopped)
{
    VOVEZIVIVProcessor p;
    wheel::WheelEditor ed (p);
    // While the transport is stopped, a tick leaves the screen's cached playing flag false and its
    // position at 0.
    ed.tickUI();
    EXPECT_FALSE (ed.screen.lastPlaying);
    EXPECT_EQ (ed.screen.lastPos, 0.0);
}

TEST (Editor, GenreMenuListsTheLibraryGenres)
{
    // The fixture library must exist before the processor is built, because manifestOk is already
    // set by the end of construction.
    uitest::UiLibrary lib;
    VOVEZIVIVProcessor p;
    ASSERT_TRUE (p.manifestOk);
    wheel::WheelEditor ed (p);
    uitest::snap (ed);
    // The fixture library has three genres, listed in order 0, 1, 2; the menu is 34 units wide and
    // 6.2 units tall per genre, each size rounded separately.
    EXPECT_EQ (ed.screen.genreOrder(), (std::vector<int> { 0, 1, 2 }));
    const auto menu = ed.renderGenreMenu();
    EXPECT_EQ (menu.getWidth(), juce::roundToInt (34.0f * ed.screen.unit));
    EXPECT_EQ (menu.getHeight(), 3 * juce::roundToInt (6.2f * ed.screen.unit));
}

TEST (EditorSwitches, ScriptedActionsRunOnceAfterTheirDelays)
{
    // Five scripted switches, each expected to fire once after its delay: status text, pad 3,
    // hover 1:5, effect settings 1:0.6,3:0 and the roll demo.
    ScopedEnv status ("VOVEZIVIV_STATUS", "Hello there");
    ScopedEnv pad ("VOVEZIVIV_PAD", "3");
    ScopedEnv hover ("VOVEZIVIV_HOVER", "1:5");
    ScopedEnv fx ("VOVEZIVIV_FXSET", "1:0.6,3:0");
    ScopedEnv roll ("VOVEZIVIV_ROLLDEMO", "1");
    VOVEZIVIVProcessor p;
    // Effect 3 is switched on first, so the FXSET entry 3:0 can be seen switching it off.
    wheel::link::setFxOn (p, 3, true);
    const auto start = juce::Time::getMillisecondCounter();
    auto ed = std::make_unique<wheel::WheelEditor> (p);

    // Nothing happens before the delays.
    testsupport::pumpUntil ([] { return false; }, 1500);
    EXPECT_TRUE (ed->statusText.isEmpty());
    EXPECT_EQ (ed->wheel.hoverZone, -1);

    // Waits for the hover row and the dice start, the effects checked last; the elapsed-time check
    // then shows that nothing fired before 2.5 s.
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return ed->screen.hoverRow == 1 && ed->wheel.diceStart > 0; }, 4000));
    EXPECT_GE (juce::Time::getMillisecondCounter() - start, 2500u);
    EXPECT_EQ (ed->statusText, "Hello there");
    EXPECT_FALSE (ed->statusIsError);
    // Pad 3 appears as wheel hover zone 3, and 1:5 ends up as hover row 1 and screen zone 5.
    EXPECT_EQ (ed->wheel.hoverZone, 3);
    EXPECT_EQ (ed->screen.hoverZone, 5);
    EXPECT_TRUE (p.fxOnRaw[1]->load() > 0.5f);
    EXPECT_NEAR (p.fxAmountRaw[1]->load(), 0.6f, 0.0011f);
    EXPECT_FALSE (p.fxOnRaw[3]->load() > 0.5f);
    EXPECT_NEAR (p.fxAmountRaw[3]->load(), 0.0f, 0.0011f);
}

TEST (EditorSwitches, ActionsOfADeletedEditorDoNothing)
{
    ScopedEnv arm ("VOVEZIVIV_ARMSTEMS", "1");
    ScopedEnv fx ("VOVEZIVIV_FXSET", "2:0.9");
    VOVEZIVIVProcessor p;
    {
        // This editor is destroyed at once; its pending actions must leave the processor alone, so
        // effect 2 keeps 0.45 through 2.8 s of pumping.
        wheel::WheelEditor ed (p);
    }
    testsupport::pumpUntil ([] { return false; }, 2800);
    EXPECT_NEAR (p.fxAmountRaw[2]->load(), 0.45f, 0.0011f);

    // A second editor built while the same variables are still set does run them: it arms the
    // wheel, hovers zone 2 and sets effect 2 to 0.9.
    wheel::WheelEditor ed (p);
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return ed.wheel.armed; }, 4000));
    EXPECT_EQ (ed.wheel.hoverZone, 2);
    EXPECT_NEAR (p.fxAmountRaw[2]->load(), 0.9f, 0.0011f);
}

TEST (Editor, BodyHasABrushedTexture)
{
    // drawBody is static, so it can paint into a bare image without an editor; the image starts
    // cleared.
    juce::Image img (juce::Image::ARGB, 470, 833, true);
    {
        juce::Graphics g (img);
        wheel::WheelEditor::drawBody (g, 470, 833, wheel::kSkin);
    }
    // Down a strip of bare metal the rows differ from their neighbours.
    std::set<juce::uint32> values;
    int changes = 0;
    // Column x=12 over rows 410 to 449 is bare metal; more than 8 distinct colours and over 20
    // changes between neighbouring rows show the vertical variation.
    for (int y = 410; y < 450; ++y)
    {
        values.insert (img.getPixelAt (12, y).getARGB());
        changes += img.getPixelAt (12, y) != img.getPixelAt (12, y + 1) ? 1 : 0;
    }
    EXPECT_GT (values.size(), 8u);
    EXPECT_GT (changes, 20);
    // Along a row it is brushed: the same value across.
    EXPECT_EQ (img.getPixelAt (12, 420).getARGB(), img.getPixelAt (20, 420).getARGB());
}
