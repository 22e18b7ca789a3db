/*
 * Tests for the shared UI kit. They cover the embedded font faces returned by tovel::fontOf, named
 * binary resources and their exact-name lookup, the role palette with its fallback, and the fonts,
 * colours and button drawing of ui::TovelLookAndFeel, including its brighten formula. Drawing
 * checks render into an offscreen image and read single pixels.
 */
#include "ui/UIKit.h"

#include "BinaryData.h"
#include "UiTestUtil.h"

#include <gtest/gtest.h>

TEST (UIKit, FontOfUsesTheEmbeddedFaceOfEachWeight)
{
    const std::pair<tovel::Wt, const char*> cases[] = {
        { tovel::Wt::Light, "Light" }, { tovel::Wt::Medium, "Medium" }, { tovel::Wt::SemiBold, "SemiBold" }
    };
    for (const auto& [weight, style] : cases)
    {
        // Each weight must give the requested height and a typeface whose name and style contain
        // the expected family and the weight's name.
        const auto f = tovel::fontOf (14.0f, weight);
        EXPECT_FLOAT_EQ (f.getHeight(), 14.0f);
        auto face = f.getTypefacePtr();
        ASSERT_NE (face, nullptr);
        const auto described = face->getName() + " " + face->getStyle();
        EXPECT_TRUE (described.contains ("Montserrat")) << described;
        EXPECT_TRUE (described.containsIgnoreCase (style)) << described;
    }
}

TEST (UIKit, NamedResourcesAreFoundByExactName)
{
    struct Case
    {
        const char* name;
        const char* file;
        const char* magic;
        int magicLength;
    };
    // Each case gives the resource name, the original file name, and the leading bytes the data
    // must start with.
    const Case cases[] = {
        { "MontserratLight_ttf", "MontserratLight.ttf", "\x00\x01\x00\x00", 4 },
        { "MontserratMedium_ttf", "MontserratMedium.ttf", "\x00\x01\x00\x00", 4 },
        { "MontserratSemiBold_ttf", "MontserratSemiBold.ttf", "\x00\x01\x00\x00", 4 },
        { "BrenwickLogo_png", "BrenwickLogo.png", "\x89PNG", 4 },
    };
    // The embedded size is compared with the file under .fonts in the source tree only when that
    // file exists.
    const auto fonts = juce::File (KAVRIN_SOURCE_DIR).getChildFile (".fonts");
    for (const auto& c : cases)
    {
        int size = -1;
        const auto* data = BinaryData::getNamedResource (c.name, size);
        ASSERT_NE (data, nullptr) << c.name;
        EXPECT_GT (size, 1000);
        EXPECT_EQ (std::memcmp (data, c.magic, (size_t) c.magicLength), 0) << c.name;
        EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename (c.name), c.file);
        const auto onDisk = fonts.getChildFile (c.file);
        if (onDisk.existsAsFile())
        {
            EXPECT_EQ ((juce::int64) size, onDisk.getSize()) << c.name;
        }
    }

    // Lookup is exact and case-sensitive, so a lower-cased name fails. Each failure gives null
    // with size set to 0, and so does the null name below.
    for (const char* bad : { "Unknown_png", "", "montserratlight_ttf" })
    {
        int size = -1;
        EXPECT_EQ (BinaryData::getNamedResource (bad, size), nullptr) << bad;
        EXPECT_EQ (size, 0);
        EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename (bad), nullptr);
    }
    int size = -1;
    EXPECT_EQ (BinaryData::getNamedResource (nullptr, size), nullptr);
    EXPECT_EQ (size, 0);

    // The embedded image must decode to 600 × 87 pixels with an alpha channel.
    const auto logo = juce::ImageCache::getFromMemory (BinaryData::BrenwickLogo_png, BinaryData::BrenwickLogo_pngSize);
    EXPECT_EQ (logo.getWidth(), 600);
    EXPECT_EQ (logo.getHeight(), 87);
    EXPECT_TRUE (logo.hasAlphaChannel());
}

TEST (UIKit, RoleColoursAndFallback)
{
    EXPECT_EQ (ui::Palette::role (zolt::KICK).getARGB(), 0xFFD94A44u);
    EXPECT_EQ (ui::Palette::role (zolt::HAT).getARGB(), 0xFF1F8FBFu);
    EXPECT_EQ (ui::Palette::role (zolt::BREAK).getARGB(), 0xFF7A6F78u);
    // Role values outside the table, high or negative, share one fallback colour.
    for (int bad : { 13, 99, -1 })
        EXPECT_EQ (ui::Palette::role (bad).getARGB(), 0xFF888888u) << bad;
}

TEST (UIKit, LookAndFeelFontsAndScheme)
{
    ui::TovelLookAndFeel lnf;
    juce::TextButton button;
    // The button font height follows the button height: 12 at 30 px and 8 at 16 px.
    EXPECT_FLOAT_EQ (lnf.getTextButtonFont (button, 30).getHeight(), 12.0f);
    EXPECT_FLOAT_EQ (lnf.getTextButtonFont (button, 16).getHeight(), 8.0f);
    EXPECT_TRUE (lnf.getTextButtonFont (button, 30).isBold());
    EXPECT_FLOAT_EQ (lnf.getAlertWindowTitleFont().getHeight(), 15.0f);
    EXPECT_FLOAT_EQ (lnf.getPopupMenuFont().getHeight(), 13.0f);
    EXPECT_EQ (lnf.findColour (juce::PopupMenu::highlightedBackgroundColourId).getARGB(), 0x40FFB02Eu);
    EXPECT_EQ (lnf.findColour (juce::Slider::textBoxOutlineColourId).getARGB(), 0x00000000u);
    EXPECT_EQ (lnf.findColour (juce::ResizableWindow::backgroundColourId).getARGB(), 0xFF121417u);
}

TEST (UIKit, ButtonBackgroundToggledAndDisabled)
{
    ui::TovelLookAndFeel lnf;
    juce::TextButton button;
    button.setLookAndFeel (&lnf);
    button.setSize (60, 30);

    auto centrePixel = [&] {
        juce::Image img (juce::Image::ARGB, 60, 30, true);
        juce::Graphics g (img);
        lnf.drawButtonBackground (g, button, button.findColour (juce::TextButton::buttonColourId), false, false);
        // Returns one pixel inside the fill, at (30, 5), and one on the left edge, at (0, 15).
        return std::pair { img.getPixelAt (30, 5), img.getPixelAt (0, 15) };
    };

    button.setToggleState (true, juce::dontSendNotification);
    auto [fill, edge] = centrePixel();
    EXPECT_EQ (fill.getARGB(), 0xFFFFB02Eu);
    // The outline of a toggled button is the accent brightened once more.
    EXPECT_GT (edge.getGreen(), 0xB0);

    button.setToggleState (false, juce::dontSendNotification);
    button.setEnabled (false);
    auto [dim, dimEdge] = centrePixel();
    // A disabled button's fill is drawn at about half alpha.
    EXPECT_NEAR (dim.getAlpha(), 0x80, 1);
    button.setLookAndFeel (nullptr);
}

TEST (UIKit, BrightenFormula)
{
    // Each channel becomes 255 − (255 − c) × factor. For red 0x20 with a factor of 1/1.15, that is
    // 255 − 223/1.15 = 61.09, truncated to 61. Alpha stays at 255.
    const auto c = ui::TovelLookAndFeel::brighten (juce::Colour (0xFF20242A), 1.0f / 1.15f);
    EXPECT_EQ (c.getRed(), (int) (255.0f - (255.0f - 0x20) / 1.15f));
    EXPECT_EQ (c.getAlpha(), 0xFF);
}
