// The real-kit pack: loops played from installed recorded drum kits. Skipped
// when no kit is installed (the package hydrogen-drumkits).

#include "kavrin-stems/RealKit.h"
#include "library/Manifest.h"
#include "render/Renderer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

using namespace zolt;

namespace
{
bool kitsInstalled() { return ! realkit::installedKits().isEmpty(); }

#define SKIP_WITHOUT_KITS()                                                                                             \
    if (! kitsInstalled())                                                                                             \
    GTEST_SKIP() << "no drum kits in " << realkit::kitsFolder().getFullPathName() << " (install hydrogen-drumkits)"

const std::vector<realkit::SetPlan>& thePlan()
{
    static const auto p = realkit::plan ({});
    return p;
}

const realkit::SetPlan* setNamed (const char* name)
{
    for (const auto& s : thePlan())
        if (s.name == name)
            return &s;
    return nullptr;
}

double msPerTick (const realkit::SetPlan& s) { return 60000.0 / s.bpm / realkit::kTicksPerBeat; }

// Mono sum of a stereo buffer.
std::vector<float> mono (const juce::AudioBuffer<float>& b)
{
    std::vector<float> v ((size_t) b.getNumSamples());
    for (int t = 0; t < b.getNumSamples(); ++t)
        v[(size_t) t] = 0.5f * (b.getSample (0, t) + b.getSample (1, t));
    return v;
}

// The pattern carries what it is made to carry: rolls at 32nd, 16th-triplet and 32nd-triplet
// spacing, flams with one fixed grace distance per set, ghost notes, a hat part 3 ms late,
// choked open hats, crashes, rides and tom fills, on acoustic and electronic kits.
TEST (RealKit, PatternsCarryRollsFlamsGhostsLatenessChokesAndFills)
{
    SKIP_WITHOUT_KITS();
    const auto& sets = thePlan();
    ASSERT_EQ (sets.size(), 12u);
    std::set<std::int64_t> rollSpacings;
    std::set<juce::String> genres, kits;
    std::set<int> rates, feels;
    int flams = 0, ghosts = 0, chokes = 0, crashes = 0, rides = 0, fills = 0, swung = 0;
    for (const auto& s : sets)
    {
        SCOPED_TRACE (s.name.toStdString());
        genres.insert (s.genre);
        kits.insert (s.kit);
        rates.insert (s.sampleRate);
        feels.insert (s.feel);
        std::set<std::int64_t> graceGaps;
        const realkit::Note* prevRoll = nullptr;
        for (const auto& n : s.notes)
        {
            EXPECT_GE (n.tick, 0);
            EXPECT_LT (n.tick, s.loopTicks());
            EXPECT_GT (n.vel, 0.0f);
            EXPECT_LE (n.vel, 1.0f);
            if (n.kind == realkit::NoteKind::roll && n.voice == realkit::Voice::hat)
            {
                if (prevRoll != nullptr && n.gridTick - prevRoll->gridTick <= realkit::kTicksPerBeat / 6)
                    rollSpacings.insert (n.gridTick - prevRoll->gridTick);
                prevRoll = &n;
            }
            if (n.kind == realkit::NoteKind::grace)
            {
                ++flams;
                // the main hit lies the fixed distance after its grace note
                const auto main = std::find_if (s.notes.begin(), s.notes.end(), [&] (const realkit::Note& m) {
                    return m.voice == n.voice && m.kind == realkit::NoteKind::hit
                           && (m.tick - n.tick + s.loopTicks()) % s.loopTicks() == (m.gridTick - n.gridTick);
                });
                EXPECT_NE (main, s.notes.end());
                if (main != s.notes.end())
                    graceGaps.insert (main->gridTick - n.gridTick);
            }
            ghosts += n.kind == realkit::NoteKind::ghost && n.vel < 0.3f;
            if (n.voice == realkit::Voice::openHat && n.chokeTick > n.tick)
                ++chokes;
            crashes += n.voice == realkit::Voice::crash;
            rides += n.voice == realkit::Voice::ride;
            fills += n.kind == realkit::NoteKind::fill;
            swung += n.tick != n.gridTick && n.gridTick % 480 == 240;
        }
        EXPECT_LE (graceGaps.size(), 1u) << "one grace distance per set";
        for (auto gap : graceGaps)
        {
            EXPECT_GE (gap * msPerTick (s), 12.0);
            EXPECT_LE (gap * msPerTick (s), 24.0);
        }
    }
    EXPECT_EQ (rollSpacings, (std::set<std::int64_t> { 80, 120, 160 })); // 32nd triplets, 32nds, 16th triplets
    EXPECT_GT (flams, 4);
    EXPECT_GT (ghosts, 10);
    EXPECT_GT (chokes, 10);
    EXPECT_GE (crashes, 8);
    EXPECT_GE (rides, 20);
    EXPECT_GE (fills, 30);
    EXPECT_GT (swung, 20);
    EXPECT_EQ (genres, (std::set<juce::String> { "trap", "rnb", "house" }));
    EXPECT_EQ (rates, (std::set<int> { 44100, 48000 }));
    EXPECT_EQ (feels, (std::set<int> { 2, 4 }));

    // the late hat part: every closed hat the same number of ticks behind the grid, about 3 ms
    const auto* late = setNamed ("Glass Steps");
    ASSERT_NE (late, nullptr);
    std::set<std::int64_t> lateness;
    for (const auto& n : late->notes)
        if (n.voice == realkit::Voice::hat)
            lateness.insert (n.tick - n.gridTick);
    ASSERT_EQ (lateness.size(), 1u);
    EXPECT_NEAR (*lateness.begin() * msPerTick (*late), 3.0, 0.5);
}

// Played timing is whole ticks: the same notes at twice the tempo land at half the time.
TEST (RealKit, PlannedHitsScaleWithTheTempoAndLandOnExactSamples)
{
    SKIP_WITHOUT_KITS();
    const auto* s = setNamed ("Slow Honey");
    ASSERT_NE (s, nullptr);
    for (const auto& g : s->groups)
    {
        const auto a = realkit::plannedHits (*s, g, s->bpm, 48000.0);
        const auto b = realkit::plannedHits (*s, g, s->bpm * 2.0, 48000.0);
        ASSERT_EQ (a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
        {
            EXPECT_EQ (a[i].tick, b[i].tick);
            EXPECT_EQ (a[i].sample, std::llround ((double) a[i].tick * 60.0 * 48000.0 / (s->bpm * realkit::kTicksPerBeat)));
            EXPECT_NEAR (b[i].seconds, a[i].seconds / 2.0, 1.0 / 48000.0);
        }
    }
}

struct Pack
{
    testsupport::TempDir dir;
    demo::InstallReport report;
    juce::String error;
    Manifest m;
    Pack()
    {
        error = realkit::install (dir.dir, {}, &report);
        if (error.isEmpty())
            error = m.load (report.manifest);
    }
};

const Pack& pack()
{
    static Pack p;
    return p;
}

// Where a hit begins: the first sample from 5 ms before the plan on that reaches 10 % of the
// loudest within 30 ms after the planned attack; -1 when the 5 ms before it are not quiet
// (below 5 % of that) and the hit does not start alone.
std::int64_t startOf (const std::vector<float>& x, std::int64_t planned, std::int64_t attack, double sr)
{
    const auto n = (std::int64_t) x.size();
    auto at = [&] (std::int64_t t) { return std::abs (x[(size_t) (((t % n) + n) % n)]); };
    const auto pre = (std::int64_t) (0.005 * sr);
    float peak = 0.0f, before = 0.0f;
    for (auto t = planned; t < planned + attack + (std::int64_t) (0.030 * sr); ++t)
        peak = std::max (peak, at (t));
    for (auto t = planned - pre; t < planned; ++t)
        before = std::max (before, at (t));
    if (before > 0.05f * peak)
        return -1;
    for (auto t = planned - pre;; ++t)
        if (at (t) >= 0.1f * peak)
            return t;
}

// The pack installs from the kits, loads, renders lanes, and a group's truth at another tempo
// and rate has its planned hits where the plan puts them.
TEST (RealKit, PackLoadsRendersAndTruthHasThePlannedOnsets)
{
    SKIP_WITHOUT_KITS();
    const auto& p = pack();
    ASSERT_EQ (p.error, juce::String());
    EXPECT_EQ (p.m.missingGroups, 0);
    ASSERT_EQ ((int) p.m.sets.size(), 12);
    std::map<Role, int> roles;
    for (const auto& set : p.m.sets)
    {
        SCOPED_TRACE (set.name.toStdString());
        std::set<Role> inSet;
        for (const auto& g : set.groups)
        {
            ++roles[g.role];
            EXPECT_TRUE (inSet.insert (g.role).second) << "one stem per role";
            EXPECT_EQ (g.bars, 2.0);
            realkit::SetPlan sp;
            int gi = -1;
            EXPECT_TRUE (realkit::findByKey (g.key, set.pack, sp, gi)) << g.key;
        }
        EXPECT_TRUE (inSet.count (KICK) && inSet.count (HAT) && inSet.count (BREAK));
    }
    for (Role r : { KICK, SNARE, CLAP, RIM, HAT, OPENHAT, PERC, TOM, CYMBALS, BREAK })
        EXPECT_GE (roles[r], 2) << roleName (r);

    // two lanes stretched by the renderer, and their truth at the new tempo
    Renderer renderer (p.m);
    RenderOptions o;
    o.levelLanes = false;
    o.sampleRate = 48000.0;
    int checked = 0;
    for (const auto& set : p.m.sets)
        for (const auto& g : set.groups)
        {
            if (! ((set.name == "Glass Steps" && g.role == HAT) || (set.name == "Velvet Hour" && g.role == SNARE)))
                continue;
            SCOPED_TRACE ((set.name + " " + roleName (g.role)).toStdString());
            const double bpm = set.bpm / 1.25;
            GenLane lane;
            lane.group = g.id;
            const auto out = renderer.renderLane (lane, set.feel, bpm, (int) g.bars, o, {});
            ASSERT_NE (out, nullptr);
            EXPECT_EQ (out->audio.getNumSamples(), std::llround (g.bars * 240.0 / bpm * 48000.0));
            EXPECT_GT (out->audio.getMagnitude (0, out->audio.getNumSamples()), 0.01f);

            realkit::SetPlan sp;
            int gi = -1;
            ASSERT_TRUE (realkit::findByKey (g.key, set.pack, sp, gi));
            const auto truth = realkit::renderGroup (sp, sp.groups[(size_t) gi], bpm, 48000.0);
            ASSERT_EQ (truth.getNumSamples(), out->audio.getNumSamples());
            const auto x = mono (truth);
            // hits that start alone: their sound begins where the plan puts it (its start, and the
            // sample's own delay to its attack)
            const auto hits = realkit::plannedHits (sp, sp.groups[(size_t) gi], bpm, 48000.0);
            int alone = 0;
            for (size_t i = 0; i < hits.size(); ++i)
            {
                if (hits[i].vel < 0.3f || (i > 0 && hits[i].sample - hits[i - 1].sample < (std::int64_t) (0.030 * 48000)))
                    continue;
                const auto begins = startOf (x, hits[i].sample, hits[i].attack, 48000.0);
                if (begins < 0)
                    continue;
                ++alone;
                EXPECT_NEAR ((double) begins, (double) (hits[i].sample + hits[i].attack), 0.00025 * 48000)
                    << "hit " << i << " at " << hits[i].sample << " attack " << hits[i].attack;
            }
            EXPECT_GT (alone, 3);
            ++checked;
        }
    EXPECT_EQ (checked, 2);
}

// The same kits and tool give byte-identical files; bad kits and missing kits give clear errors.
TEST (RealKit, DeterministicAndBadKitsAreReported)
{
    SKIP_WITHOUT_KITS();
    const auto& p = pack();
    ASSERT_EQ (p.error, juce::String());
    // re-played at its own tempo and rate, a group is its installed file (24-bit rounding apart)
    const auto& set = p.m.sets.front();
    const auto& g = set.groups.front();
    realkit::SetPlan sp;
    int gi = -1;
    ASSERT_TRUE (realkit::findByKey (g.key, set.pack, sp, gi));
    const auto again = realkit::renderGroup (sp, sp.groups[(size_t) gi], sp.bpm, sp.sampleRate);
    const auto file = p.m.fileFor (g.files.front());
    juce::AudioFormatManager fm;
    fm.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> r (fm.createReaderFor (file));
    ASSERT_NE (r, nullptr);
    ASSERT_EQ ((int) r->lengthInSamples, again.getNumSamples());
    juce::AudioBuffer<float> disk (2, again.getNumSamples());
    r->read (&disk, 0, disk.getNumSamples(), 0, true, true);
    float worst = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int t = 0; t < disk.getNumSamples(); ++t)
            worst = std::max (worst, std::abs (disk.getSample (c, t) - again.getSample (c, t)));
    EXPECT_LT (worst, 2.0f / (1 << 23));

    juce::String err;
    EXPECT_TRUE (realkit::plan ({ "No Such Kit" }, &err).empty());
    EXPECT_TRUE (err.contains ("No Such Kit")) << err;
    realkit::SetPlan none;
    int idx = 0;
    EXPECT_FALSE (realkit::findByKey ("demo1/trap/0/KICK/v0", set.pack, none, idx));
    EXPECT_FALSE (realkit::findByKey ("realkit1/trap/99/KICK/v0", set.pack, none, idx));
    EXPECT_FALSE (realkit::findByKey ("realkit1/house/0/KICK/v0", set.pack, none, idx)); // set 0 is trap
    EXPECT_FALSE (realkit::findByKey (g.key, "No Such Kit", none, idx));

    // a kits folder holding only a broken kit and an empty one: no kit, and the error names the package
    testsupport::TempDir kits;
    testsupport::writeText (kits / "Broken/drumkit.xml", "<drumkit_info><instrumentList><instrument>");
    (kits / "Empty").createDirectory();
    const auto before = juce::SystemStats::getEnvironmentVariable ("KAVRIN_DRUMKITS", {});
    setenv ("KAVRIN_DRUMKITS", kits.dir.getFullPathName().toRawUTF8(), 1);
    EXPECT_TRUE (realkit::installedKits().isEmpty());
    EXPECT_TRUE (realkit::plan ({}, &err).empty());
    EXPECT_TRUE (err.contains ("hydrogen-drumkits")) << err;
    testsupport::TempDir dest;
    EXPECT_NE (realkit::install (dest.dir, {}), juce::String());
    EXPECT_FALSE (dest.dir.getChildFile ("Brenwick/Kavrin/manifest.json").exists());
    if (before.isEmpty())
        unsetenv ("KAVRIN_DRUMKITS");
    else
        setenv ("KAVRIN_DRUMKITS", before.toRawUTF8(), 1);
}
} // namespace
