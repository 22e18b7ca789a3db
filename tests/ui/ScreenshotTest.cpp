// Writes the README screenshots when KAVRIN_SCREENSHOT_DIR names a folder
// (scripts/screenshots.sh sets it); skipped otherwise. The loop is generated
// on the library under KAVRIN_SCREENSHOT_LIBRARY (the demo library the script
// installs) or, without it, on the small test library.

#include "ui/WheelEditor.h"

#include "plugin/PluginProcessor.h"
#include "TestSupport.h"
#include "UiLibrary.h"
#include "UiTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
// An unset or empty variable gives a default juce::File, which callers compare against to detect
// "not set".
juce::File envFolder (const char* name)
{
    const auto dir = juce::SystemStats::getEnvironmentVariable (name, {});
    return dir.isEmpty() ? juce::File() : juce::File (dir);
}

void writePng (const juce::Image& img, const juce::File& file)
{
    // The old file is deleted first because juce::FileOutputStream appends to an existing file. A
    // failed open ends only this helper, through ASSERT_TRUE.
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk()) << file.getFullPathName();
    juce::PNGImageFormat().writeImageToStream (img, out);
}

bool rendered (VOVEZIVIVProcessor& p)
{
    // A set counts as rendered once currentSet exists and no renders are pending. The wait lasts
    // at most 60 s.
    return testsupport::pumpUntil ([&p] { return p.currentSet != nullptr && p.rendersPending.load() == 0; }, 60000);
}
} // namespace

TEST (Screenshots, EditorPages)
{
    const auto dir = envFolder ("KAVRIN_SCREENSHOT_DIR");
    if (dir == juce::File())
        GTEST_SKIP() << "KAVRIN_SCREENSHOT_DIR not set";

    std::unique_ptr<uitest::UiLibrary> fixture;
    const auto demo = envFolder ("KAVRIN_SCREENSHOT_LIBRARY");
    // The old value is saved so it can be restored once the processor and editor are gone.
    const auto savedData = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    if (demo != juce::File())
        setenv ("XDG_DATA_HOME", demo.getFullPathName().toRawUTF8(), 1);
    else
        fixture = std::make_unique<uitest::UiLibrary>();

    {
        VOVEZIVIVProcessor p;
        ASSERT_TRUE (p.manifestOk);
        // A fixed seed makes the generated loop, and so the images, the same on every run.
        p.setSeedForTesting (20260101);
        p.prepareToPlay (48000.0, 512);
        p.generate();
        ASSERT_TRUE (rendered (p));
        ASSERT_GE (p.genState.lanes.size(), 3u);
        p.setLocked (1, true);
        p.setLaneGain (2, -4.5f);
        p.setMuted ((int) p.genState.lanes.size() - 1, true);
        // Locking, gain and mute can start new renders, so the test waits again before taking
        // snapshots.
        ASSERT_TRUE (rendered (p));

        wheel::WheelEditor ed (p);
        ed.lastResizeMs = 0;
        ed.refreshUI();
        // A playhead position is set so the lanes image shows the playhead.
        ed.screen.lastPlaying = true;
        ed.screen.lastPos = 0.27;
        writePng (ed.createComponentSnapshot (ed.getLocalBounds(), true, 1.0f), dir.getChildFile ("lanes.png"));

        // Effects 0 to 2 are switched on and effect 3 is left off, so the effects image shows both
        // states.
        for (int j = 0; j < 4; ++j)
            p.setFxOn (j, j != 3);
        p.setFxAmt (1, 0.7f);
        ed.showPage (true);
        ed.screen.selectedFx = 1;
        ed.refreshUI();
        writePng (ed.createComponentSnapshot (ed.getLocalBounds(), true, 1.0f), dir.getChildFile ("effects.png"));

        writePng (ed.renderGenreMenu(), dir.getChildFile ("genre-menu.png"));
    }
    setenv ("XDG_DATA_HOME", savedData.toRawUTF8(), 1);
}
