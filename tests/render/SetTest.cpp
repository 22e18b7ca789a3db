// Set rendering, the job runner contract, the loudness trim and the loop seam
// of every lane of a rendered set.

#include "RenderTestUtil.h"
#include "render/Renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

using namespace zolt;
using rendertest::barSamples;
using rendertest::Library;
using rendertest::stereo;

namespace
{
/** A library of one trap set at 140 BPM with six groups of different lengths and roles. */
struct TrapLibrary : Library
{
    std::vector<int> groups;
    TrapLibrary (int setBpm = 140)
    {
        m.roleLevels["trap"].fill (-18.0f);
        const int set = addSet ("trap", setBpm, 2, 1.5f);
        const Role roles[] = { KICK, SNARE, HAT, OPENHAT, PERC, CYMBALS };
        const double bars[] = { 4, 2, 1, 2, 4, 4 };
        for (int i = 0; i < 6; ++i)
        {
            const auto len = barSamples (bars[i], setBpm, 48000);
            auto a = stereo (len);
            std::vector<std::int64_t> at;
            const auto step = barSamples (1, setBpm, 48000) / (4 << (i % 3));
            for (std::int64_t p = step * (i % 2); p < len; p += step * 2)
                at.push_back (p);
            rendertest::addHits (a, at, 0.3f + 0.1f * (float) i, (unsigned) i);
            rendertest::addTone (a, 30.0 * (i + 1) / (double) len, 0.05f); // whole cycles: a smooth loop
            groups.push_back (addGroup (set, roles[i], bars[i], { a }, 48000.0, -16.0f - (float) i));
        }
    }

    GenState state (double hostBpm, int loopBars = 4) const
    {
        GenState s;
        s.genre = "trap";
        s.hostBpm = hostBpm;
        s.loopBars = loopBars;
        for (int g : groups)
        {
            GenLane l;
            l.group = g;
            l.role = m.group (g)->role;
            s.lanes.push_back (l);
        }
        return s;
    }
};

std::shared_ptr<LoopSet> setWithPeaks (std::int64_t n, const std::vector<std::pair<float, float>>& lanes)
{
    auto set = std::make_shared<LoopSet>();
    set->lengthSamples = n;
    for (auto [left, right] : lanes)
    {
        auto l = std::make_shared<RenderedLane>();
        l->audio.setSize (2, (int) n);
        l->audio.clear();
        l->audio.setSample (0, (int) n / 2, left);
        l->audio.setSample (1, (int) n / 2, right);
        set->lanes.push_back (l);
    }
    return set;
}
} // namespace

TEST (RenderSet, EmptyRecord)
{
    Library lib;
    Renderer r (lib.m);
    GenState s;
    s.hostBpm = 120.0;
    s.loopBars = 4;
    auto set = r.renderSet (s, RenderOptions {}, 7, {}, {});
    ASSERT_NE (set, nullptr);
    EXPECT_TRUE (set->lanes.empty());
    EXPECT_EQ (set->lengthSamples, 384000);
    EXPECT_EQ (set->trimDb, 0.0f);
    EXPECT_EQ (set->generation, 7u);
    EXPECT_EQ (set->state, s);

    s.hostBpm = 0.0; // no tempo: no length rather than an overflow
    set = r.renderSet (s, RenderOptions {}, 8, {}, {});
    ASSERT_NE (set, nullptr);
    EXPECT_EQ (set->lengthSamples, 0);
}

TEST (RenderSet, RunnerAndSequentialRendersAreIdentical)
{
    TrapLibrary lib;
    Renderer r (lib.m);
    auto state = lib.state (150.0); // kick stretched, the rest of tier 2 stretched or resampled
    GenLane missing;
    missing.group = 9999; // a lane that cannot be rendered
    state.lanes.push_back (missing);
    RenderOptions o;
    auto a = r.renderSet (state, o, 1, {}, {});
    for (const auto& runner : { Renderer::JobRunner (zolt::runJobsOnePerThread), Renderer::JobRunner (zolt::runJobsOnCores) })
    {
        auto b = r.renderSet (state, o, 2, {}, runner);
        ASSERT_NE (a, nullptr);
        ASSERT_NE (b, nullptr);
        ASSERT_EQ (a->lanes.size(), 7u);
        ASSERT_EQ (b->lanes.size(), 7u);
        EXPECT_EQ (a->lanes[6], nullptr);
        EXPECT_EQ (b->lanes[6], nullptr);
        EXPECT_EQ (a->trimDb, b->trimDb);
        EXPECT_EQ (a->lengthSamples, barSamples (4, 150, 48000));
        for (size_t i = 0; i < 6; ++i)
        {
            ASSERT_NE (a->lanes[i], nullptr) << i;
            ASSERT_NE (b->lanes[i], nullptr) << i;
            EXPECT_EQ (a->lanes[i]->groupId, lib.groups[i]);
            ASSERT_EQ (a->lanes[i]->audio.getNumSamples(), a->lengthSamples);
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ (0, std::memcmp (a->lanes[i]->audio.getReadPointer (c), b->lanes[i]->audio.getReadPointer (c),
                                           sizeof (float) * (size_t) a->lengthSamples)) << i;
        }
    }
}

TEST (RenderSet, CoreRunnerRunsEveryJobOnceOnNoMoreThreadsThanCores)
{
    const auto cores = (int) std::max (1u, std::thread::hardware_concurrency());
    for (int n : { 0, 1, 2, 7, 40 })
    {
        std::vector<std::atomic<int>> runs ((size_t) n);
        std::atomic<int> busy { 0 }, most { 0 };
        std::vector<std::function<void()>> jobs;
        for (int i = 0; i < n; ++i)
            jobs.push_back ([&, i] {
                const int now = ++busy;
                for (int seen = most.load(); now > seen && ! most.compare_exchange_weak (seen, now);)
                    ;
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
                ++runs[(size_t) i];
                --busy;
            });
        zolt::runJobsOnCores (jobs);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ (runs[(size_t) i].load(), 1) << n << " jobs, job " << i;
        EXPECT_LE (most.load(), std::min (n, cores)) << n;
    }
}

TEST (RenderSet, CancelAfterTheLastLaneGivesNull)
{
    TrapLibrary lib;
    Renderer r (lib.m);
    std::atomic<bool> done { false };
    int finished = 0;
    auto runner = [&] (std::vector<std::function<void()>>& jobs)
    {
        for (auto& j : jobs)
        {
            j();
            ++finished;
        }
        done = true;
    };
    auto set = r.renderSet (lib.state (140.0), RenderOptions {}, 1, [&] { return done.load(); }, runner);
    EXPECT_EQ (set, nullptr);
    EXPECT_EQ (finished, 6);
}

TEST (RenderSet, Trim)
{
    struct Case
    {
        std::vector<std::pair<float, float>> lanes;
        float trim;
    };
    const Case cases[] = {
        { { { 0.25f, 0.1f }, { 0.25f, 0.0f } }, -1.0f + 6.0206f },    // sum peaks at 0.5
        { { { 2.0f, 0.0f }, { 2.0f, 1.0f } }, -1.0f - 12.0412f },     // sum peaks at 4.0
        { { { 0.0f, 0.0f } }, 0.0f },                                  // silent
        { { { 0.9f, 0.0f }, { -0.9f, 0.0f } }, -1.0f + 0.91515f },    // cancelling: single peaks count
        { { { 0.001f, 0.0f } }, 6.0f },                                // boost limited to +6
        { { { 100.0f, 100.0f } }, -30.0f },                            // cut limited to -30
        { {}, 0.0f },
    };
    // A short set, and one long enough to be shared out in runs between cores (its peak at
    // the first sample of the second run on two cores); its lanes' peaks searched sample by
    // sample (no thumbnail), or known with their thumbnails, which bound where the mix is
    // searched (bins coarser and finer than the blocks searched).
    const auto withThumbs = [] (std::shared_ptr<LoopSet> set, int bins) {
        for (auto& lane : set->lanes)
            if (lane != nullptr && bins > 0)
            {
                auto l = std::make_shared<RenderedLane> (*lane);
                Renderer::buildThumb (*l, bins);
                l->peak = 0.0f;
                for (const auto v : l->thumbMinMax)
                    l->peak = std::max (l->peak, std::abs (v));
                lane = l;
            }
        return set;
    };
    for (const std::int64_t n : { std::int64_t { 100 }, std::int64_t { 400001 } })
        for (const int bins : { 0, 7, 1024 })
            for (const auto& c : cases)
                EXPECT_NEAR (Renderer::computeTrimDb (*withThumbs (setWithPeaks (n, c.lanes), bins)), c.trim, 1e-3f) << n << " " << bins;

    // The loudest bounds where the lanes cancel: the mix's peak is found where they add up.
    for (const int bins : { 0, 7, 1024 })
    {
        auto set = setWithPeaks (100000, { { 0.0f, 0.0f }, { 0.0f, 0.0f } });
        const float spikes[2][2] = { { 0.9f, 0.6f }, { -0.9f, 0.6f } }; // at 1000 left, at 90000 right
        for (int i = 0; i < 2; ++i)
        {
            auto l = std::make_shared<RenderedLane> (*set->lanes[(size_t) i]);
            l->audio.setSample (0, 1000, spikes[i][0]);
            l->audio.setSample (1, 90000, spikes[i][1]);
            set->lanes[(size_t) i] = l;
        }
        EXPECT_NEAR (Renderer::computeTrimDb (*withThumbs (set, bins)), -1.0f - 1.58362f, 1e-3f) << bins;
    }

    auto withNull = setWithPeaks (100, { { 0.5f, 0.0f } });
    withNull->lanes.push_back (nullptr);
    EXPECT_NEAR (Renderer::computeTrimDb (*withNull), -1.0f + 6.0206f, 1e-3f);
    withNull->lengthSamples = 0;
    EXPECT_EQ (Renderer::computeTrimDb (*withNull), 0.0f);
}

TEST (RenderSet, TrimFromTheLanesOwnPeaksIsTheOneTheirSamplesGive)
{
    // A rendered lane knows its peak and its sets' trims take it from there: the same trim, to
    // the bit, as searching its samples; a known peak is left aside where the lane reaches
    // past the set's length (its loudest sample may lie beyond the set).
    TrapLibrary lib;
    Renderer r (lib.m);
    for (const double bpm : { 140.0, 150.0, 97.0 })
    {
        const auto set = r.renderSet (lib.state (bpm), RenderOptions {}, 1, {}, {});
        ASSERT_NE (set, nullptr);
        auto unknown = std::make_shared<LoopSet> (*set);
        for (auto& lane : unknown->lanes)
        {
            ASSERT_NE (lane, nullptr);
            EXPECT_GT (lane->peak, 0.0f) << bpm;
            auto copy = std::make_shared<RenderedLane> (*lane);
            copy->peak = -1.0f;
            lane = copy;
        }
        EXPECT_EQ (set->trimDb, Renderer::computeTrimDb (*unknown)) << bpm;
    }

    auto longer = setWithPeaks (1000, { { 0.25f, 0.0f }, { 0.25f, 0.0f } });
    auto lane = std::make_shared<RenderedLane> (*longer->lanes[1]);
    lane->audio.setSize (2, 1200, true, true);
    lane->audio.setSample (0, 1100, 0.9f); // beyond the set
    lane->peak = 0.9f;
    longer->lanes[1] = lane;
    EXPECT_NEAR (Renderer::computeTrimDb (*longer), -1.0f + 6.0206f, 1e-3f);
}

TEST (RenderSet, EveryLaneWrapsWithoutAClick)
{
    // Tempos that put the six lanes in every tier and both modes. The jump from a
    // lane's last sample to its first stays within its own typical step.
    TrapLibrary lib;
    Renderer r (lib.m);
    for (double bpm : { 140.0, 141.0, 145.0, 150.0, 160.0, 170.0, 120.0, 105.0 })
    {
        auto set = r.renderSet (lib.state (bpm), RenderOptions {}, 1, {}, zolt::runJobsOnePerThread);
        ASSERT_NE (set, nullptr);
        for (const auto& lane : set->lanes)
        {
            ASSERT_NE (lane, nullptr);
            for (int c = 0; c < 2; ++c)
            {
                const auto* x = lane->audio.getReadPointer (c);
                const auto n = lane->audio.getNumSamples();
                std::vector<float> steps;
                for (int t = 0; t + 1 < n; ++t)
                    steps.push_back (std::abs (x[t + 1] - x[t]));
                std::nth_element (steps.begin(), steps.begin() + (long) (steps.size() * 0.99), steps.end());
                const float typical = steps[(size_t) (steps.size() * 0.99)];
                EXPECT_LE (std::abs (x[0] - x[n - 1]), typical)
                    << bpm << " BPM, " << roleName (lane->role) << " tier " << lane->stretchTier
                    << (lane->stretchRatio != 1.0 ? " changed" : "");
            }
        }
    }
}

namespace
{
/** True when the two lanes hold the same samples, bit for bit. */
bool sameAudio (const RenderedLane& a, const RenderedLane& b)
{
    if (a.audio.getNumSamples() != b.audio.getNumSamples() || a.audio.getNumChannels() != b.audio.getNumChannels())
        return false;
    for (int c = 0; c < a.audio.getNumChannels(); ++c)
        if (std::memcmp (a.audio.getReadPointer (c), b.audio.getReadPointer (c),
                         sizeof (float) * (size_t) a.audio.getNumSamples()) != 0)
            return false;
    return true;
}

/** A runner that runs jobs in turn and counts them: the lanes that were actually rendered. */
struct CountingRunner
{
    int jobs = 0;
    Renderer::JobRunner runner()
    {
        return [this] (std::vector<std::function<void()>>& js) {
            jobs += (int) js.size();
            for (auto& j : js)
                j();
        };
    }
};
} // namespace

TEST (LaneCache, ASetFromCachedLanesIsBitIdenticalAndOnlyNewLanesRender)
{
    TrapLibrary lib;
    Renderer r (lib.m);
    const auto full = lib.state (150.0);
    auto five = full;
    five.lanes.erase (five.lanes.begin() + 2);
    const RenderOptions o;

    LaneCache cache;
    CountingRunner count;
    ASSERT_NE (r.renderSet (five, o, 1, {}, count.runner(), &cache), nullptr);
    EXPECT_EQ (count.jobs, 5);
    EXPECT_EQ (cache.size(), 5u);

    // The full loop renders only the lane it adds; the same loop again renders nothing.
    const auto cached = r.renderSet (full, o, 2, {}, count.runner(), &cache);
    EXPECT_EQ (count.jobs, 6);
    const auto again = r.renderSet (full, o, 3, {}, count.runner(), &cache);
    EXPECT_EQ (count.jobs, 6);

    const auto fresh = r.renderSet (full, o, 4, {}, {});
    ASSERT_NE (cached, nullptr);
    ASSERT_NE (fresh, nullptr);
    EXPECT_EQ (cached->trimDb, fresh->trimDb);
    EXPECT_EQ (cached->lengthSamples, fresh->lengthSamples);
    for (size_t i = 0; i < full.lanes.size(); ++i)
    {
        ASSERT_NE (cached->lanes[i], nullptr) << i;
        EXPECT_EQ (again->lanes[i], cached->lanes[i]) << "the very same lane object " << i;
        EXPECT_TRUE (sameAudio (*cached->lanes[i], *fresh->lanes[i])) << i;
        EXPECT_EQ (cached->lanes[i]->thumbRms, fresh->lanes[i]->thumbRms) << i;
    }
}

TEST (LaneCache, ARememberedTrimBelongsToItsOwnLanesOnly)
{
    // Sets put together again from the same lanes take the trim worked out before; any other
    // lanes (new renders after the old ones were freed, possibly at the same addresses, a lane
    // missing) get their own.
    TrapLibrary lib;
    Renderer r (lib.m);
    auto state = lib.state (150.0);
    auto withGap = state;
    withGap.lanes[1].group = 9999;
    LaneCache cache;
    RenderOptions quiet, loud, flat;
    quiet.levelRangeDb = 0.0f;
    loud.levelRangeDb = 12.0f;
    flat.levelLanes = false;
    std::vector<float> trims;
    for (int round = 0; round < 2; ++round)
        for (const auto* s : { &state, &withGap })
            for (const auto& o : { quiet, loud, flat })
            {
                cache.clear();
                const auto set = r.renderSet (*s, o, 1, {}, {}, &cache);
                ASSERT_NE (set, nullptr);
                EXPECT_EQ (set->trimDb, Renderer::computeTrimDb (*set));
                const auto again = r.cachedSet (*s, o, 2, cache);
                ASSERT_NE (again, nullptr);
                EXPECT_EQ (again->trimDb, set->trimDb);
                trims.push_back (set->trimDb);
            }
    EXPECT_NE (trims[0], trims[2]) << "the cases must differ in trim to tell a stale one";
}

TEST (LaneCache, EverythingThatDecidesTheSamplesIsInTheKey)
{
    TrapLibrary lib;
    Renderer r (lib.m);
    const auto state = lib.state (150.0);
    const RenderOptions o;
    const auto base = r.cacheKey (state, state.lanes[0], o);
    EXPECT_EQ (r.cacheKey (state, state.lanes[0], o), base);

    struct Case
    {
        const char* what;
        std::function<void (GenState&, GenLane&, RenderOptions&)> change;
    };
    const Case cases[] = {
        { "tempo", [] (GenState& s, GenLane&, RenderOptions&) { s.hostBpm += 0.01; } },
        { "feel", [] (GenState& s, GenLane&, RenderOptions&) { s.feel = s.feel == 2 ? 4 : 2; } },
        { "loop bars", [] (GenState& s, GenLane&, RenderOptions&) { s.loopBars = 2; } },
        { "group", [&] (GenState&, GenLane& l, RenderOptions&) { l.group = lib.groups[1]; } },
        { "sample rate", [] (GenState&, GenLane&, RenderOptions& ro) { ro.sampleRate = 96000.0; } },
        { "stretch block", [] (GenState&, GenLane&, RenderOptions& ro) { ro.stretchBlockSeconds = 0.08; } },
        { "resample tolerance", [] (GenState&, GenLane&, RenderOptions& ro) { ro.resampleTolerance = 0.02; } },
        { "levelling", [] (GenState&, GenLane&, RenderOptions& ro) { ro.levelLanes = false; } },
        { "thumbnail", [] (GenState&, GenLane&, RenderOptions& ro) { ro.thumbBins = 512; } },
    };
    for (const auto& c : cases)
    {
        auto s = state;
        auto lane = state.lanes[0];
        auto ro = o;
        c.change (s, lane, ro);
        EXPECT_FALSE (r.cacheKey (s, lane, ro) == base) << c.what;
    }

    // Mute, gain, lock and the seed do not change a lane's samples: they hit.
    auto edited = state;
    edited.lanes[0].muted = true;
    edited.lanes[0].gain = -6.0f;
    edited.lanes[0].locked = true;
    edited.seed = 99;
    EXPECT_EQ (r.cacheKey (edited, edited.lanes[0], o), base);

    // The library read again is another library.
    lib.m.buildIndex();
    EXPECT_FALSE (r.cacheKey (state, state.lanes[0], o) == base);
}

TEST (LaneCache, LeastRecentlyUsedLanesGoFirstWithinTheMemoryBound)
{
    const auto laneOf = [] (int samples) {
        auto lane = std::make_shared<RenderedLane>();
        lane->audio.setSize (2, samples);
        lane->audio.clear();
        return std::shared_ptr<const RenderedLane> (lane);
    };
    const auto keyOf = [] (int group) {
        LaneCache::Key k;
        k.group = group;
        return k;
    };
    const auto one = LaneCache::bytesOf (*laneOf (1000));
    LaneCache cache (3 * one);
    cache.insert (keyOf (1), laneOf (1000));
    cache.insert (keyOf (2), laneOf (1000));
    cache.insert (keyOf (3), laneOf (1000));
    EXPECT_EQ (cache.bytes(), 3 * one);
    ASSERT_NE (cache.find (keyOf (1)), nullptr); // 1 is now the most recent
    cache.insert (keyOf (4), laneOf (1000));
    EXPECT_EQ (cache.find (keyOf (2)), nullptr);
    EXPECT_NE (cache.find (keyOf (1)), nullptr);
    EXPECT_NE (cache.find (keyOf (3)), nullptr);
    EXPECT_NE (cache.find (keyOf (4)), nullptr);
    EXPECT_LE (cache.bytes(), cache.maxBytes());

    // A lane larger than the whole bound is not kept, and pushes nothing out.
    cache.insert (keyOf (5), laneOf (4000));
    EXPECT_EQ (cache.find (keyOf (5)), nullptr);
    EXPECT_EQ (cache.size(), 3u);
    cache.insert (keyOf (6), nullptr);
    EXPECT_EQ (cache.size(), 3u);
    cache.clear();
    EXPECT_EQ (cache.bytes(), 0u);
}

TEST (LaneCache, ACancelledRenderLeavesOnlyWholeLanes)
{
    TrapLibrary lib;
    Renderer r (lib.m);
    const auto state = lib.state (150.0);
    LaneCache cache;

    // Cancelled from the start: nothing is kept.
    EXPECT_EQ (r.renderSet (state, {}, 1, [] { return true; }, {}, &cache), nullptr);
    EXPECT_EQ (cache.size(), 0u);

    // Cancelled part way: what was kept is complete and is what a fresh render gives.
    std::atomic<int> checks { 0 };
    EXPECT_EQ (r.renderSet (state, {}, 2, [&] { return ++checks > 4; }, {}, &cache), nullptr);
    EXPECT_LT (cache.size(), state.lanes.size());
    const auto fresh = r.renderSet (state, {}, 3, {}, {});
    ASSERT_NE (fresh, nullptr);
    for (size_t i = 0; i < state.lanes.size(); ++i)
        if (const auto kept = cache.find (r.cacheKey (state, state.lanes[i], {})))
        {
            EXPECT_TRUE (sameAudio (*kept, *fresh->lanes[i])) << i;
        }
}
