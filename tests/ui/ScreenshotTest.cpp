// Writes the README screenshots when KAVRIN_SCREENSHOT_DIR names a folder
// (scripts/screenshots.sh sets it); skipped otherwise.

#include "ui/WheelEditor.h"

#include "plugin/PluginProcessor.h"
#include "UiTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
juce::File screenshotDir()
{
    const auto dir = juce::SystemStats::getEnvironmentVariable ("KAVRIN_SCREENSHOT_DIR", {});
    return dir.isEmpty() ? juce::File() : juce::File (dir);
}

void writePng (const juce::Image& img, const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk()) << file.getFullPathName();
    juce::PNGImageFormat().writeImageToStream (img, out);
}

/** A loop that looks like drums: per-role hit patterns with decays. */
std::shared_ptr<const zolt::LoopSet> demoSet (const std::vector<int>& roles)
{
    auto set = std::make_shared<zolt::LoopSet>();
    set->generation = 3;
    set->sampleRate = 48000.0;
    set->bars = 4;
    set->lengthSamples = (std::int64_t) (4 * 240.0 / 140.0 * 48000.0);
    juce::Random rng (1234);
    for (size_t i = 0; i < roles.size(); ++i)
    {
        auto lane = std::make_shared<zolt::RenderedLane>();
        lane->role = (zolt::Role) roles[i];
        const int n = 1024;
        const int step = roles[i] == zolt::HAT ? 32 : roles[i] == zolt::KICK ? 128 : 64;
        const int offset = roles[i] == zolt::SNARE || roles[i] == zolt::CLAP ? 64 : 0;
        const float decay = roles[i] == zolt::HAT ? 6.0f : 14.0f;
        for (int k = 0; k < n; ++k)
        {
            const int phase = ((k - offset) % step + step) % step;
            const float env = std::exp (-(float) phase / decay) * (0.6f + 0.4f * rng.nextFloat());
            const float amp = juce::jmax (0.02f, env);
            lane->thumbMinMax.push_back (-amp * (0.8f + 0.2f * rng.nextFloat()));
            lane->thumbMinMax.push_back (amp);
            lane->thumbRms.push_back (amp * 0.45f);
        }
        set->lanes.push_back (lane);
        zolt::GenLane gl;
        gl.group = (int) i + 1;
        set->state.lanes.push_back (gl);
    }
    return set;
}
} // namespace

TEST (Screenshots, EditorPages)
{
    const auto dir = screenshotDir();
    if (dir == juce::File())
        GTEST_SKIP() << "KAVRIN_SCREENSHOT_DIR not set";

    VOVEZIVIVProcessor p;
    p.manifest.genres = { { "trap", "Trap", 2 }, { "rnb", "R&B", 2 }, { "house", "House", 4 } };
    wheel::WheelEditor ed (p);
    ed.lastResizeMs = 0;
    const std::vector<int> roles { zolt::KICK, zolt::SNARE, zolt::HAT, zolt::OPENHAT, zolt::PERC };
    ed.screen.set = demoSet (roles);
    ed.screen.lanes.clear();
    for (int r : roles)
    {
        wheel::LaneView l;
        l.role = r;
        ed.screen.lanes.push_back (l);
    }
    ed.screen.lanes[1].locked = true;
    ed.screen.lanes[2].gainDb = -4.5f;
    ed.screen.lanes[4].muted = true;
    ed.screen.setCurrent = true;
    ed.screen.lastPlaying = true;
    ed.screen.lastPos = 0.27;

    writePng (ed.createComponentSnapshot (ed.getLocalBounds(), true, 1.0f), dir.getChildFile ("lanes.png"));

    ed.showPage (true);
    ed.screen.selectedFx = 1;
    writePng (ed.createComponentSnapshot (ed.getLocalBounds(), true, 1.0f), dir.getChildFile ("effects.png"));

    writePng (ed.renderGenreMenu(), dir.getChildFile ("genre-menu.png"));
}
