// Lane rendering: tempo mapping, modes, tempo correction, repetition and
// windowing, level staging, failures and cancellation.

#include "RenderTestUtil.h"
#include "render/Renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

using namespace zolt;
using rendertest::barSamples;
using rendertest::Library;
using rendertest::stereo;

namespace
{
// With levelling off, gainDb stays 0 and the samples are not scaled, so rendered audio can be
// compared with the source sample by sample.
RenderOptions plain()
{
    RenderOptions o;
    o.levelLanes = false;
    return o;
}

// Only the group is set; every other GenLane field keeps its default.
GenLane laneFor (int group)
{
    GenLane l;
    l.group = group;
    return l;
}

// addTone is given the tone in cycles per sample: 400 Hz at 48000 is 1/120.
juce::AudioBuffer<float> toneBuffer (std::int64_t n, double hz, double sr, float amp = 0.5f)
{
    auto b = stereo (n);
    rendertest::addTone (b, hz / sr, amp);
    return b;
}

/** Average frequency from upward zero crossings of the left channel. */
double frequency (const juce::AudioBuffer<float>& b, double sr)
{
    // Counts upward zero crossings on the left channel; count - 1 whole periods lie between the
    // first and the last. For example, 11 crossings spanning 1200 samples give 10 * 48000 / 1200 =
    // 400 Hz. Fewer than two crossings give 0.
    const auto* x = b.getReadPointer (0);
    int first = -1, last = -1, count = 0;
    for (int t = 1; t < b.getNumSamples(); ++t)
        if (x[t - 1] < 0.0f && x[t] >= 0.0f)
        {
            if (first < 0)
                first = t;
            last = t;
            ++count;
        }
    return count > 1 ? (count - 1) * sr / (last - first) : 0.0;
}

int peakIndex (const juce::AudioBuffer<float>& b)
{
    // The strict > keeps the earliest of equal peaks, and only the left channel is searched.
    int best = 0;
    for (int t = 0; t < b.getNumSamples(); ++t)
        if (std::abs (b.getSample (0, t)) > std::abs (b.getSample (0, best)))
            best = t;
    return best;
}
} // namespace

TEST (RenderLane, NativeTempoAndRateIsACopy)
{
    Library lib;
    const int set = lib.addSet ("trap", 120);
    // A bar at 120 BPM and 48000 Hz is 240 / 120 * 48000 = 96000 samples, so four bars are the
    // 384000 checked below; the hit at 300000 lies in the fourth bar.
    auto audio = stereo (barSamples (4, 120, 48000));
    rendertest::addHits (audio, { 0, 24000, 48000, 100000, 300000 }, 0.7f);
    const int g = lib.addGroup (set, KICK, 4.0, { audio });

    Renderer r (lib.m);
    auto lane = r.renderLane (laneFor (g), 2, 120.0, 4, plain(), {});
    ASSERT_NE (lane, nullptr);
    EXPECT_EQ (lane->stretchTier, 0);
    EXPECT_EQ (lane->stretchRatio, 1.0);
    EXPECT_EQ (lane->gainDb, 0.0f);
    EXPECT_EQ (lane->groupId, g);
    EXPECT_EQ (lane->role, KICK);
    EXPECT_EQ (lane->setBpm, 120);
    EXPECT_EQ (lane->genre, "trap");
    ASSERT_EQ (lane->audio.getNumSamples(), 384000);
    for (int c = 0; c < 2; ++c)
        for (int t = 0; t < 384000; ++t)
            ASSERT_EQ (lane->audio.getSample (c, t), audio.getSample (c, t));
    // There are 1024 thumbnail bins by default, with a min and a max per bin in thumbMinMax.
    EXPECT_EQ (lane->thumbRms.size(), 1024u);
    EXPECT_EQ (lane->thumbMinMax.size(), 2048u);
}

TEST (RenderLane, SmallChangeResamplesSnareButStretchesKick)
{
    // 120 -> 123 BPM is a 2.5 % change: within the 3 % of a SNARE (tempo and
    // pitch change together), beyond the 1.2 % of a KICK (pitch kept).
    Library lib;
    const int set = lib.addSet ("trap", 120);
    const auto len = barSamples (1, 120, 48000);
    const int snare = lib.addGroup (set, SNARE, 1.0, { toneBuffer (len, 400.0, 48000) });
    const int kick = lib.addGroup (set, KICK, 1.0, { toneBuffer (len, 400.0, 48000) });

    Renderer r (lib.m);
    // Resampling by 123 / 120 raises the snare's 400 Hz tone to 410 Hz, while the stretched kick
    // keeps 400 Hz. Both come out one bar at 123 BPM long.
    auto s = r.renderLane (laneFor (snare), 2, 123.0, 1, plain(), {});
    auto k = r.renderLane (laneFor (kick), 2, 123.0, 1, plain(), {});
    ASSERT_NE (s, nullptr);
    ASSERT_NE (k, nullptr);
    EXPECT_EQ (s->stretchTier, 1);
    EXPECT_EQ (k->stretchTier, 1);
    EXPECT_NEAR (s->stretchRatio, 120.0 / 123.0, 1e-12);
    EXPECT_EQ (s->audio.getNumSamples(), barSamples (1, 123, 48000));
    EXPECT_EQ (k->audio.getNumSamples(), barSamples (1, 123, 48000));
    EXPECT_NEAR (frequency (s->audio, 48000), 410.0, 1.0);
    EXPECT_NEAR (frequency (k->audio, 48000), 400.0, 1.0);
}

TEST (RenderLane, TempoCorrectionFromTheSetsFiles)
{
    // Files 2 % long: the set's real tempo is derived from them, the click at P
    // lands at P / 1.02. Files 4 % long: metadata wrong, files cut to nominal.
    for (auto [excess, expectCorrected] : { std::pair { 1.02, true }, std::pair { 1.04, false } })
    {
        Library lib;
        const int set = lib.addSet ("trap", 120);
        const auto nominal = barSamples (1, 120, 48000);
        // One bar is 96000 samples, so the files are 97920 or 99840 samples long. With correction,
        // the click at 70000 is expected near 70000 / 1.02 = 68627.5.
        const auto len = std::llround (nominal * excess);
        const std::int64_t click = 70000;
        auto a = stereo (len);
        a.setSample (0, (int) click, 1.0f);
        a.setSample (1, (int) click, 1.0f);
        auto other = stereo (len);
        const int g = lib.addGroup (set, SNARE, 1.0, { a }, 48000.0, -20.0f, 1.0);
        // A second group whose two files have the same excess makes every file of the set agree on
        // the length.
        lib.addGroup (set, HAT, 1.0, { other, other }, 48000.0, -20.0f, 1.0);

        Renderer r (lib.m);
        auto lane = r.renderLane (laneFor (g), 2, 120.0, 1, plain(), {});
        ASSERT_NE (lane, nullptr);
        // Either way, the lane is exactly one nominal bar long.
        ASSERT_EQ (lane->audio.getNumSamples(), nominal);
        const auto expected = expectCorrected ? (double) click / excess : (double) click;
        EXPECT_NEAR (peakIndex (lane->audio), expected, 1.0) << excess;
    }
}

TEST (RenderLane, ShortGroupRepeatsAtRoundedBarBoundaries)
{
    Library lib;
    const int set = lib.addSet ("trap", 130);
    const double bar = 240.0 / 130.0 * 48000.0; // 88615.38 samples
    auto a = stereo (std::llround (bar));
    // Only sample 0 is set on channel 1 (sample 5 is set on channel 0 only), so each repeat leaves
    // exactly one nonzero sample there.
    a.setSample (0, 0, 1.0f);
    a.setSample (1, 0, 1.0f);
    a.setSample (0, 5, 0.5f);
    const int g = lib.addGroup (set, HAT, 1.0, { a });

    Renderer r (lib.m);
    auto lane = r.renderLane (laneFor (g), 2, 130.0, 4, plain(), {});
    ASSERT_NE (lane, nullptr);
    ASSERT_EQ (lane->audio.getNumSamples(), std::llround (4 * bar));
    int hits = 0;
    for (int t = 0; t < lane->audio.getNumSamples(); ++t)
        if (lane->audio.getSample (1, t) != 0.0f)
        {
            // Repeats start at rounded multiples of the fractional bar, not at multiples of a
            // rounded bar: 0, 88615, 177231, 265846.
            EXPECT_EQ (t, std::llround (hits * bar));
            ++hits;
        }
    EXPECT_EQ (hits, 4);
}

TEST (RenderLane, LongGroupTakesTheLouderHalf)
{
    struct Case
    {
        float second;
        int offsetBars;
    };
    // second is the energy of the second 2-bar half relative to the first, since its amplitude is
    // scaled by sqrt (second). At 1.1 the window moves to bar 2; at 1.02 it does not, so a 2 %
    // lead is not enough; at 0.5 the first half is kept.
    for (auto c : { Case { 1.1f, 2 }, Case { 1.02f, 0 }, Case { 0.5f, 0 } })
    {
        Library lib;
        const int set = lib.addSet ("trap", 120);
        const auto half = barSamples (2, 120, 48000);
        auto a = stereo (2 * half);
        for (int ch = 0; ch < 2; ++ch)
            for (int t = 0; t < 2 * half; ++t)
                a.setSample (ch, t, (t < half ? 0.1f : 0.1f * std::sqrt (c.second)) * ((t & 1) ? 1.0f : -1.0f));
        const int g = lib.addGroup (set, PERC, 4.0, { a });
        Renderer r (lib.m);
        auto lane = r.renderLane (laneFor (g), 2, 120.0, 2, plain(), {});
        ASSERT_NE (lane, nullptr);
        EXPECT_EQ (lane->offsetBars, (double) c.offsetBars) << c.second;
        ASSERT_EQ (lane->audio.getNumSamples(), half);
        // c.offsetBars / 2 is integer division: an offset of 2 gives one half-length shift, and 0
        // gives none.
        EXPECT_EQ (lane->audio.getSample (0, 10), a.getSample (0, (int) (10 + c.offsetBars / 2 * half)));
    }
}

TEST (RenderLane, LevelStaging)
{
    struct Case
    {
        Role role;
        float target, hitRms, setGain;
        bool level;
        float gainDb;
    };
    const Case cases[] = {
        { KICK, -20.0f, -20.0f, 0.0f, true, 0.0f },
        { KICK, -10.0f, -20.0f, 0.0f, true, 6.0f },         // 10 * 0.7 = 7, limited to 6
        { KICK, -16.0f, -20.0f, 0.0f, true, 2.8f },         // 4 * 0.7
        { TOM, -16.0f, -20.0f, 0.0f, true, 2.2f },          // 4 * 0.55
        { PERC, -16.0f, -20.0f, 0.0f, true, 1.6f },         // 4 * 0.4
        { SNARE, -60.0f, -10.0f, 12.0f, true, 6.0f },       // correction -6, plus 12
        { SNARE, 0.0f, -40.0f, 14.0f, true, 15.0f },        // 6 + 14 limited to 15
        { SNARE, -60.0f, 0.0f, -14.0f, true, -15.0f },      // -6 - 14 limited to -15
        { SNARE, -10.0f, -40.0f, 9.0f, false, 0.0f },       // levelling off
    };
    for (const auto& c : cases)
    {
        Library lib;
        // Every role's target is -20 dB except the tested role's. As the cases show, the
        // difference from the group's hit level is scaled by a role factor (KICK 0.7, TOM 0.55,
        // PERC 0.4) and limited to ±6 dB. The set's gain is then added, and the sum is limited to
        // ±15 dB. With levelling off, the gain stays 0.
        lib.m.roleLevels["trap"].fill (-20.0f);
        lib.m.roleLevels["trap"][(size_t) c.role] = c.target;
        const int set = lib.addSet ("trap", 120, 2, c.setGain);
        auto a = stereo (barSamples (1, 120, 48000));
        // A spike of 0.01 every 100 samples means that sample 100 shows the applied gain: 0.01 *
        // 10^(6 / 20) ≈ 0.01995 for 6 dB.
        for (int t = 0; t < a.getNumSamples(); t += 100)
            a.setSample (0, t, 0.01f);
        const int g = lib.addGroup (set, c.role, 1.0, { a }, 48000.0, c.hitRms);
        RenderOptions o;
        o.levelLanes = c.level;
        Renderer r (lib.m);
        auto lane = r.renderLane (laneFor (g), 2, 120.0, 1, o, {});
        ASSERT_NE (lane, nullptr);
        EXPECT_NEAR (lane->gainDb, c.gainDb, 1e-4f) << roleName (c.role) << " " << c.target << " " << c.setGain;
        EXPECT_NEAR (lane->audio.getSample (0, 100), 0.01f * std::pow (10.0f, c.gainDb / 20.0f), 1e-6f);
    }
}

TEST (RenderLane, ThumbnailIsTheRenderedAudios)
{
    // A lane's channels are levelled and summed up for its thumbnail at once, each on its
    // own: the thumbnail is the one its audio gives, to the bit.
    struct Case
    {
        const char* what;
        double groupBars, hostBpm;
        int loopBars;
    };
    const Case cases[] = {
        { "stretched", 1.0, 100.0, 1 },
        { "long group, louder half", 4.0, 120.0, 2 },
        { "short group, repeated", 1.0, 119.0, 4 },
    };
    for (const auto& c : cases)
    {
        Library lib;
        lib.m.roleLevels["trap"].fill (-20.0f);
        const int set = lib.addSet ("trap", 120, 2, 3.0f);
        auto a = stereo (barSamples (c.groupBars, 120, 48000));
        rendertest::addTone (a, 0.013, 0.3f);
        std::vector<std::int64_t> hits;
        for (std::int64_t t = 500; t < a.getNumSamples(); t += 6000)
            hits.push_back (t);
        rendertest::addHits (a, hits, 0.7f);
        // The right channel's second half is raised by a factor of 1.5, so the two channels
        // differ.
        for (int t = a.getNumSamples() / 2; t < a.getNumSamples(); ++t)
            a.setSample (1, t, a.getSample (1, t) * 1.5f);
        const int g = lib.addGroup (set, SNARE, c.groupBars, { a }, 48000.0, -26.0f);
        Renderer r (lib.m);
        const auto lane = r.renderLane (laneFor (g), 2, c.hostBpm, c.loopBars, RenderOptions {}, {});
        ASSERT_NE (lane, nullptr) << c.what;
        // A nonzero gain shows that the thumbnail below is compared against levelled audio.
        ASSERT_NE (lane->gainDb, 0.0f) << c.what;
        RenderedLane again;
        again.audio = lane->audio;
        // Rebuilding from the lane's own audio must give exactly the same bins, compared with ==
        // and not within a tolerance.
        Renderer::buildThumb (again, RenderOptions {}.thumbBins);
        EXPECT_TRUE (again.thumbMinMax == lane->thumbMinMax) << c.what;
        EXPECT_TRUE (again.thumbRms == lane->thumbRms) << c.what;
        EXPECT_GT (*std::max_element (lane->thumbRms.begin(), lane->thumbRms.end()), 0.01f) << c.what;
    }
}

TEST (RenderLane, UnrenderableLanesAreNull)
{
    Library lib;
    const int set = lib.addSet ("trap", 120);
    const int g = lib.addGroup (set, KICK, 1.0, { stereo (barSamples (1, 120, 48000)) });
    // Both files of this group are overwritten with text. In OneUnreadableFileIsSkipped, by
    // contrast, one readable file remains and the lane still renders.
    const int broken = lib.addGroup (set, SNARE, 1.0, { stereo (1000), stereo (1000) });
    for (const auto& f : lib.m.group (broken)->files)
        testsupport::writeText (lib.m.fileFor (f), "garbage, not audio");
    const int gone = lib.addGroup (set, HAT, 1.0, { stereo (1000) });
    lib.m.fileFor (lib.m.group (gone)->files[0]).deleteFile();
    const int noTempo = lib.addSet ("trap", 0);
    const int g0 = lib.addGroup (noTempo, KICK, 1.0, { stereo (96000) });
    const int negTempo = lib.addSet ("trap", -90);
    const int gn = lib.addGroup (negTempo, KICK, 1.0, { stereo (96000) });

    // Each of the following gives null: an unknown group id, unreadable or deleted files, a set
    // tempo of 0 or -90, a host tempo of 0, NaN or 1e-30, zero loop bars, or a zero sample rate.
    Renderer r (lib.m);
    ASSERT_NE (r.renderLane (laneFor (g), 2, 120.0, 1, plain(), {}), nullptr);
    EXPECT_EQ (r.renderLane (laneFor (9999), 2, 120.0, 1, plain(), {}), nullptr);
    EXPECT_EQ (r.renderLane (laneFor (broken), 2, 120.0, 1, plain(), {}), nullptr);
    EXPECT_EQ (r.renderLane (laneFor (gone), 2, 120.0, 1, plain(), {}), nullptr);
    EXPECT_EQ (r.renderLane (laneFor (g0), 2, 120.0, 1, plain(), {}), nullptr);
    EXPECT_EQ (r.renderLane (laneFor (gn), 2, 120.0, 1, plain(), {}), nullptr);
    EXPECT_EQ (r.renderLane (laneFor (g), 2, 0.0, 1, plain(), {}), nullptr);
    EXPECT_EQ (r.renderLane (laneFor (g), 2, std::nan (""), 1, plain(), {}), nullptr);
    EXPECT_EQ (r.renderLane (laneFor (g), 2, 120.0, 0, plain(), {}), nullptr);
    EXPECT_EQ (r.renderLane (laneFor (g), 2, 1.0e-30, 1, plain(), {}), nullptr);
    auto zeroRate = plain();
    zeroRate.sampleRate = 0.0;
    EXPECT_EQ (r.renderLane (laneFor (g), 2, 120.0, 1, zeroRate, {}), nullptr);
}

TEST (RenderLane, OneUnreadableFileIsSkipped)
{
    Library lib;
    const int set = lib.addSet ("trap", 120);
    auto a = stereo (barSamples (1, 120, 48000));
    a.setSample (0, 10, 0.5f);
    const int g = lib.addGroup (set, KICK, 1.0, { stereo (1000), a });
    testsupport::writeText (lib.m.fileFor (lib.m.group (g)->files[0]), "garbage");
    Renderer r (lib.m);
    auto lane = r.renderLane (laneFor (g), 2, 120.0, 1, plain(), {});
    ASSERT_NE (lane, nullptr);
    EXPECT_EQ (lane->audio.getSample (0, 10), 0.5f);
}

TEST (RenderLane, CancelledBeforeTheNextFile)
{
    Library lib;
    const int set = lib.addSet ("trap", 120);
    const auto len = barSamples (1, 120, 48000);
    const int g = lib.addGroup (set, KICK, 1.0, { stereo (len), stereo (len), stereo (len) });
    Renderer r (lib.m);
    std::atomic<int> calls { 0 };
    // The callback is asked before each file. The first call returns false and the first file is
    // read; the second returns true and the render stops.
    auto lane = r.renderLane (laneFor (g), 2, 120.0, 1, plain(), [&] { return ++calls >= 2; });
    EXPECT_EQ (lane, nullptr);
    EXPECT_EQ (calls.load(), 2); // the first file was read, the second was not

    // Before stretching: a stretched lane checks once more after its files.
    const int k = lib.addGroup (set, KICK, 1.0, { stereo (len) });
    calls = 0;
    // With one file at 100 BPM, the call before the file returns false, and the extra check before
    // stretching returns true.
    lane = r.renderLane (laneFor (k), 2, 100.0, 1, plain(), [&] { return ++calls >= 2; });
    EXPECT_EQ (lane, nullptr);
    EXPECT_EQ (calls.load(), 2);
}

TEST (RenderLane, FeelScalesBarsAndTempo)
{
    // A set in feel 4 played in feel 2 halves: a 2-bar group becomes 1 bar.
    Library lib;
    const int set = lib.addSet ("dnb", 170, 4);
    const int g = lib.addGroup (set, BREAK, 2.0, { toneBuffer (barSamples (2, 170, 48000), 300.0, 48000) });
    Renderer r (lib.m);
    // Feel 4 played in feel 2 is a ratio of 0.5. Since 170 * 0.5 = 85 matches the host tempo,
    // nothing is stretched, and the 2-bar group counts as 1 bar, repeated to fill two loop bars of
    // 240 / 85 * 48000 samples each.
    auto lane = r.renderLane (laneFor (g), 2, 85.0, 2, plain(), {});
    ASSERT_NE (lane, nullptr);
    EXPECT_EQ (lane->feelRatio, 0.5);
    EXPECT_EQ (lane->bars, 1.0);
    EXPECT_EQ (lane->stretchTier, 0);
    EXPECT_EQ (lane->audio.getNumSamples(), barSamples (2, 85, 48000));
    EXPECT_NEAR (frequency (lane->audio, 48000), 300.0, 0.5);
}

TEST (RenderLane, Thumbnail)
{
    RenderedLane lane;
    lane.audio.setSize (2, 10);
    lane.audio.clear();
    lane.audio.setSample (0, 0, 0.5f);
    lane.audio.setSample (1, 1, -0.25f);
    lane.audio.setSample (0, 9, 1.0f);
    // Bin edges at 10 * b / 4 give 0, 2, 5, 7, 10. Bin 0 holds 0.5 and -0.25, so its rms is over
    // four values; bin 3 holds 1.0 among six values (three samples on two channels).
    Renderer::buildThumb (lane, 4); // bins of 2, 3, 2, 3 samples
    ASSERT_EQ (lane.thumbMinMax.size(), 8u);
    EXPECT_EQ (lane.thumbMinMax[0], -0.25f);
    EXPECT_EQ (lane.thumbMinMax[1], 0.5f);
    // Bin 1 holds only zeros, so its minimum is 0.
    EXPECT_EQ (lane.thumbMinMax[2], 0.0f);
    EXPECT_EQ (lane.thumbMinMax[7], 1.0f);
    EXPECT_NEAR (lane.thumbRms[0], std::sqrt ((0.25 + 0.0625) / 4.0), 1e-6);
    EXPECT_NEAR (lane.thumbRms[3], std::sqrt (1.0 / 6.0), 1e-6);

    Renderer::buildThumb (lane, 30); // more bins than samples: every bin holds one sample
    EXPECT_EQ (lane.thumbRms.size(), 30u);
    // Index 59 (2 * 29 + 1) is the max of the last bin, which holds the 1.0 at sample 9.
    EXPECT_EQ (lane.thumbMinMax[59], 1.0f);
    // Zero bins give empty thumbnail vectors.
    Renderer::buildThumb (lane, 0);
    EXPECT_TRUE (lane.thumbRms.empty());

    // Long bins (summed several samples at a time), of lengths that are and are not a
    // multiple of four, against the plain sums.
    for (int n : { 4000, 4003, 4099 })
    {
        RenderedLane wide;
        wide.audio.setSize (2, n);
        for (int c = 0; c < 2; ++c)
            for (int t = 0; t < n; ++t)
                wide.audio.setSample (c, t, (float) std::sin (0.01 * t + c) * (c == 0 ? 0.8f : -0.6f));
        Renderer::buildThumb (wide, 3);
        for (int b = 0; b < 3; ++b)
        {
            // Edges at n * b / 3 give bins of 1333, 1333 and 1334 samples for n = 4000.
            const int start = n * b / 3, end = n * (b + 1) / 3;
            // lo and hi start at 0, like the thumbnail's own min and max, so each bin is compared
            // on the same terms.
            float lo = 0.0f, hi = 0.0f;
            double sq = 0.0;
            for (int c = 0; c < 2; ++c)
                for (int t = start; t < end; ++t)
                {
                    const float v = wide.audio.getSample (c, t);
                    lo = std::min (lo, v);
                    hi = std::max (hi, v);
                    sq += (double) v * v;
                }
            EXPECT_EQ (wide.thumbMinMax[(size_t) (2 * b)], lo) << n << " bin " << b;
            EXPECT_EQ (wide.thumbMinMax[(size_t) (2 * b + 1)], hi) << n << " bin " << b;
            // The RMS covers both channels, hence the division by 2 * (end - start) values.
            EXPECT_NEAR (wide.thumbRms[(size_t) b], std::sqrt (sq / (2.0 * (end - start))), 1e-6) << n << " bin " << b;
        }
    }
}
