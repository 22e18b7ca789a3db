#include "ui/WheelEditor.h"

#include "plugin/PluginProcessor.h"
#include "TestSupport.h"
#include "UiLibrary.h"
#include "UiTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
/** Sets an environment variable for the lifetime of the object. */
struct ScopedEnv
{
    ScopedEnv (const char* n, const char* v) : name (n) { setenv (n, v, 1); }
    ~ScopedEnv() { unsetenv (name); }
    const char* name;
};

float amountOf (VOVEZIVIVProcessor& p, int j) { return p.fxAmountRaw[(size_t) j]->load(); }
} // namespace

TEST (Editor, SizeFromTheEnvironment)
{
    struct Case
    {
        const char* value;
        int w, h;
    };
    const Case cases[] = { { nullptr, 470, 833 }, { "2000", 900, 1595 }, { "abc", 300, 532 }, { "640", 640, 1134 } };
    for (const auto& c : cases)
    {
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
    uitest::snap (ed);
    EXPECT_FALSE (ed.bodyFullRes);
    EXPECT_EQ (ed.bodyCache.getWidth(), 200);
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
    EXPECT_EQ (ed.screen.page, 1);
    EXPECT_TRUE (ed.wheel.lit[0]);
}

TEST (Editor, PadsAndRimOnTheEffectsPage)
{
    VOVEZIVIVProcessor p;
    wheel::WheelEditor ed (p);

    ed.pad (2);
    EXPECT_EQ (ed.statusText, "Drag it into your project");
    EXPECT_FALSE (ed.statusIsError);
    EXPECT_TRUE (ed.statusVisible());

    ed.pad (3);
    EXPECT_EQ (ed.statusText, "Nothing to undo");
    ed.pad (1);
    EXPECT_EQ (ed.statusText, "Nothing to redo");

    ed.pad (0);
    EXPECT_EQ (ed.screen.page, 1);
    EXPECT_TRUE (ed.wheel.lit[0]);

    ed.screen.selectedFx = 2;
    wheel::link::setFxAmt (p, 2, 0.5f);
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
    ed.tickUI();
    EXPECT_FALSE (ed.screen.lastPlaying);
    EXPECT_EQ (ed.screen.lastPos, 0.0);
}

TEST (Editor, GenreMenuListsTheLibraryGenres)
{
    uitest::UiLibrary lib;
    VOVEZIVIVProcessor p;
    ASSERT_TRUE (p.manifestOk);
    wheel::WheelEditor ed (p);
    uitest::snap (ed);
    EXPECT_EQ (ed.screen.genreOrder(), (std::vector<int> { 0, 1, 2 }));
    const auto menu = ed.renderGenreMenu();
    EXPECT_EQ (menu.getWidth(), juce::roundToInt (34.0f * ed.screen.unit));
    EXPECT_EQ (menu.getHeight(), 3 * juce::roundToInt (6.2f * ed.screen.unit));
}
