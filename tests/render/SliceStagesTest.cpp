// The slice engine's stages alone and together: the onset finder on rolls, flams, claps and
// beating tails; grid anchoring of played timing; decay and wash fills that never rise; and
// whole loops (single lanes and a break) landing every hit on its mapped sample.

#include "render/GridAnchor.h"
#include "render/LoopStretcher.h"
#include "render/OnsetFinder.h"
#include "render/Renderer.h"
#include "render/SliceFill.h"
#include "render/SliceStretch.h"
#include "kavrin-stems/DemoSynth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>

using namespace zolt;

namespace
{
using Channels = std::vector<std::vector<float>>;
constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;

struct Hit
{
    std::int64_t at;
    float amp = 0.5f;
    float decayMs = 30.0f;
};

/** Noise hits with a 0.3 ms attack and an exponential decay; right = 0.8 × left. */
Channels noiseHits (std::int64_t length, const std::vector<Hit>& hits, unsigned seed = 5)
{
    Channels c (2, std::vector<float> ((size_t) length, 0.0f));
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    for (const auto& h : hits)
        for (std::int64_t t = 0; h.at + t < length && t < (std::int64_t) (h.decayMs * 48.0f * 8.0f); ++t)
        {
            const float env = std::min (1.0f, (float) t / 14.0f) * std::exp (-(float) t / (h.decayMs * 48.0f));
            const float v = h.amp * env * u (rng);
            c[0][(size_t) (h.at + t)] += v;
            c[1][(size_t) (h.at + t)] += 0.8f * v;
        }
    return c;
}

std::vector<std::int64_t> positions (const std::vector<Onset>& onsets)
{
    std::vector<std::int64_t> at;
    for (const auto& o : onsets)
        at.push_back (o.at);
    return at;
}

/** RMS of both channels over [a, b). */
double rms (const Channels& x, std::int64_t a, std::int64_t b)
{
    double e = 0.0;
    for (const auto& ch : x)
        for (auto j = std::max<std::int64_t> (0, a); j < std::min<std::int64_t> (b, (std::int64_t) ch.size()); ++j)
            e += (double) ch[(size_t) j] * ch[(size_t) j];
    return std::sqrt (e / (double) std::max<std::int64_t> (1, (b - a) * (std::int64_t) x.size()));
}

/** Where in y (within radius of around) the 96 samples of x from `at` match best. */
std::int64_t bestMatch (const std::vector<float>& x, std::int64_t at, const std::vector<float>& y, std::int64_t around,
                        std::int64_t radius)
{
    std::int64_t best = around;
    double bestScore = -2.0;
    for (auto lag = -radius; lag <= radius; ++lag)
    {
        const auto b = around + lag;
        if (b < 0 || b + 96 > (std::int64_t) y.size())
            continue;
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (std::int64_t j = 0; j < 96; ++j)
        {
            const double u = x[(size_t) (at + j)], v = y[(size_t) (b + j)];
            xy += u * v;
            xx += u * u;
            yy += v * v;
        }
        if (const double score = xy / std::sqrt (xx * yy + 1.0e-30); score > bestScore)
        {
            bestScore = score;
            best = b;
        }
    }
    return best;
}

/** A recorded sample: `leadIn` samples of silence (or of noise 60 dB down, `noisy`), then
    noise with a 0.3 ms attack decaying by decayMs; one seed, one sound. */
std::vector<float> recordedSample (std::int64_t leadIn, float decayMs, unsigned seed, bool noisy = false)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    const auto body = (std::int64_t) (decayMs * 48.0f * 6.0f);
    std::vector<float> x ((size_t) (leadIn + body), 0.0f);
    for (std::int64_t t = 0; t < leadIn; ++t)
        x[(size_t) t] = noisy ? 0.001f * u (rng) : 0.0f;
    for (std::int64_t t = 0; t < body; ++t)
        x[(size_t) (leadIn + t)] = std::min (1.0f, (float) t / 14.0f) * std::exp (-(float) t / (decayMs * 48.0f)) * u (rng);
    return x;
}

/** A recorded hat that starts soft: noise 14 dB under its main transient, which comes mainAt
    samples later; one sample throughout. */
std::vector<float> softStartSample (std::int64_t mainAt, unsigned seed)
{
    auto x = recordedSample (mainAt, 40.0f, seed);
    const auto soft = recordedSample (0, 30.0f, seed + 100);
    for (size_t t = 0; t < soft.size() && t < x.size(); ++t)
        x[t] += 0.2f * soft[t];
    return x;
}
/** softStartSample after `faint` samples of steady noise 9 dB under its soft start. */
std::vector<float> faintStartSample (std::int64_t faint, std::int64_t mainAt, unsigned seed)
{
    std::mt19937 rng (seed + 200);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    std::vector<float> x ((size_t) faint);
    for (auto& v : x)
        v = 0.03f * u (rng);
    const auto rest = softStartSample (mainAt, seed);
    x.insert (x.end(), rest.begin(), rest.end());
    return x;
}

struct Note
{
    std::int64_t at; // where the sample starts
    float amp = 0.5f;
    int sample = 0;
};

/** The notes played from their samples into a stereo stem (right = 0.8 x left), wrapped round
    its end as a loop. */
Channels playNotes (std::int64_t length, const std::vector<std::vector<float>>& samples, const std::vector<Note>& notes)
{
    Channels c (2, std::vector<float> ((size_t) length, 0.0f));
    for (const auto& n : notes)
    {
        const auto& x = samples[(size_t) n.sample];
        for (size_t t = 0; t < x.size(); ++t)
        {
            const auto j = (size_t) ((n.at + (std::int64_t) t) % length);
            c[0][j] += n.amp * x[t];
            c[1][j] += 0.8f * n.amp * x[t];
        }
    }
    return c;
}

/** A stem of notes lengthened by r through the slicer, beside truth: the same notes played at
    their scaled times. */
struct Lengthened
{
    Channels out, truth;
    std::vector<Note> scaled;
};

Lengthened lengthened (std::int64_t n, const std::vector<std::vector<float>>& samples, const std::vector<Note>& notes, double r)
{
    Lengthened l;
    const auto in = playNotes (n, samples, notes);
    const auto m = (std::int64_t) std::llround ((double) n * r);
    l.out.resize (2);
    SliceStretch s;
    EXPECT_TRUE (s.process (in, n, l.out, m));
    l.scaled = notes;
    for (auto& note : l.scaled)
        note.at = (std::int64_t) std::llround ((double) note.at * r);
    l.truth = playNotes (m, samples, l.scaled);
    return l;
}

} // namespace

TEST (OnsetFinder, EveryHitOfARollOrAFlamIsFoundWhereItStarts)
{
    // 16ths at 120 BPM are 6,000 samples. Rolls alternate accents and hits 3.6 dB softer; a flam's grace
    // note is 10 dB below its main hit.
    struct Case
    {
        const char* name;
        std::int64_t spacing;  // between the hits of a roll (or the flams)
        std::int64_t grace;    // a grace note this far before every hit (0: none)
        int count;
        float decayMs;
        std::int64_t rattle = 0; // the grace note's snare rattling again this far after it (0: not)
    };
    const Case cases[] = {
        { "32nd roll", 3000, 0, 12, 40.0f },
        { "16th-triplet roll", 4000, 0, 9, 40.0f },
        { "32nd-triplet roll", 2000, 0, 18, 40.0f },
        { "32nd-triplet hat roll at 160 BPM", 1500, 0, 24, 20.0f },
        { "flams 20 ms", 12000, 960, 6, 40.0f },
        { "flams 15 ms", 12000, 720, 6, 40.0f },
        // a rattle within one sound's reach of the grace note, and of the main hit, is no
        // bridge from the one to the other
        { "flams 17 ms, the grace rattling 12 ms on", 12000, 816, 6, 40.0f, 576 },
    };
    for (const auto& c : cases)
    {
        std::vector<Hit> hits;
        std::vector<std::int64_t> starts;
        for (int i = 0; i < c.count; ++i)
        {
            const auto at = 4800 + i * c.spacing;
            if (c.grace > 0)
            {
                hits.push_back ({ at - c.grace, 0.16f, 25.0f });
                starts.push_back (at - c.grace);
                if (c.rattle > 0)
                    hits.push_back ({ at - c.grace + c.rattle, 0.25f, 3.0f });
            }
            hits.push_back ({ at, i % 2 == 0 ? 0.5f : 0.33f, c.decayMs });
            starts.push_back (at);
        }
        const auto in = noiseHits (4800 + c.count * c.spacing + 9600, hits);
        OnsetFinder finder;
        const auto found = positions (finder.find (in, (std::int64_t) in[0].size()));
        ASSERT_EQ (found.size(), starts.size()) << c.name;
        // Within 0.5 ms, or 1.5 ms for a soft hit in an accent's tail (its rise starts under
        // the noise of the tail; anchoring keeps 0.5 ms of it, and the rest scales).
        for (size_t i = 0; i < starts.size(); ++i)
            EXPECT_NEAR ((double) found[i], (double) starts[i], i % 2 == 0 || c.grace > 0 ? 24.0 : 72.0) << c.name << " hit " << i;
    }
}

TEST (OnsetFinder, OneSoundIsOneOnsetAndATailIsNone)
{
    // A clap's bursts 9 ms apart are one sound; a kick whose tail beats (two partials 3 Hz
    // apart) or swells and fades (modulated) has no onset in its tail; a second kick is found.
    const std::int64_t n = 96000;
    const auto kick = [&] (Channels& c, std::int64_t at, int kind) {
        for (std::int64_t t = 0; at + t < n; ++t)
        {
            const double s = (double) t / kRate;
            const double click = std::exp (-s / 0.004) * std::sin (2.0 * kPi * 180.0 * s);
            double body = 0.0;
            if (kind == 0)
                body = 0.5 * (std::sin (2.0 * kPi * 50.0 * s) + std::sin (2.0 * kPi * 53.0 * s));
            else
                body = std::sin (2.0 * kPi * 55.0 * s) * (1.0 + 0.9 * std::sin (2.0 * kPi * 5.0 * s));
            const float v = (float) (0.6 * (click + body * std::exp (-s / 0.45)));
            c[0][(size_t) (at + t)] += v;
            c[1][(size_t) (at + t)] += v;
        }
    };
    for (int kind : { 0, 1 })
    {
        Channels c (2, std::vector<float> ((size_t) n, 0.0f));
        kick (c, 2400, kind);
        OnsetFinder finder;
        const auto found = positions (finder.find (c, n));
        ASSERT_EQ (found.size(), 1u) << (kind == 0 ? "beating" : "modulated") << " tail: " << found.back();
        EXPECT_NEAR ((double) found[0], 2400.0, 24.0);
    }
    {
        const auto clap = noiseHits (48000, { { 4800, 0.3f, 3.0f }, { 5232, 0.35f, 3.0f }, { 5664, 0.4f, 60.0f } });
        OnsetFinder finder;
        const auto found = positions (finder.find (clap, 48000));
        ASSERT_EQ (found.size(), 1u) << "clap";
        EXPECT_NEAR ((double) found[0], 4800.0, 24.0);
    }
    {
        // Silence and nothing to look at: no onsets, no crash.
        Channels silent (2, std::vector<float> (4800, 0.0f));
        OnsetFinder finder;
        EXPECT_TRUE (finder.find (silent, 4800).empty());
        EXPECT_TRUE (finder.find (Channels {}, 4800).empty());
        EXPECT_TRUE (finder.find (silent, 9600).empty()); // channels shorter than asked
    }
}

TEST (OnsetFinder, AWobbleFarDownATailIsNoneWhileAQuietHitThereIs)
{
    // A recorded perc: noise with a 0.3 ms attack decaying by 14.5 ms; far down its tail its
    // ring steps up (its envelope times `gain` from `wobbleMs` on: a wobble adds a little, a
    // rattle coming back 35 dB and more under the hit adds much), or a quiet hit lands there.
    struct Case
    {
        const char* name;
        double wobbleMs;
        float gain;    // the tail's step (1: none)
        float ghostDb; // a quiet hit there, dB below the first (0: none)
        size_t onsets;
    };
    const Case cases[] = {
        { "wobble 60 ms on, 26 dB down", 60.0, 3.0f, 0.0f, 1 },
        { "wobble 70 ms on, 32 dB down", 70.0, 3.0f, 0.0f, 1 },
        { "wobble 70 ms on, 33 dB down", 70.0, 2.8f, 0.0f, 1 },
        { "rattle 80 ms on, 36 dB down", 80.0, 5.0f, 0.0f, 1 },
        { "rattle 90 ms on, 40 dB down", 90.0, 6.0f, 0.0f, 1 },
        { "ghost note 25 dB down on the tail", 70.0, 1.0f, 25.0f, 2 },
        { "ghost note 30 dB down on the tail", 70.0, 1.0f, 30.0f, 2 },
    };
    const std::int64_t n = 48000, hitAt = 4800;
    for (const auto& c : cases)
    {
        std::mt19937 rng (11);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        Channels x (2, std::vector<float> ((size_t) n, 0.0f));
        const auto step = (std::int64_t) (c.wobbleMs * 48.0);
        for (std::int64_t t = 0; hitAt + t < n; ++t)
        {
            float env = 0.5f * std::min (1.0f, (float) t / 14.0f) * std::exp (-(float) t / (14.5f * 48.0f));
            if (t >= step)
                env *= 1.0f + (c.gain - 1.0f) * std::min (1.0f, (float) (t - step) / 14.0f);
            const float v = env * u (rng);
            x[0][(size_t) (hitAt + t)] += v;
            x[1][(size_t) (hitAt + t)] += 0.8f * v;
        }
        if (c.ghostDb > 0.0f)
        {
            const auto ghost = noiseHits (n, { { hitAt + step, 0.5f * std::pow (10.0f, -c.ghostDb / 20.0f), 20.0f } }, 3);
            for (int ch = 0; ch < 2; ++ch)
                for (std::int64_t t = 0; t < n; ++t)
                    x[(size_t) ch][(size_t) t] += ghost[(size_t) ch][(size_t) t];
        }
        OnsetFinder finder;
        const auto found = positions (finder.find (x, n));
        ASSERT_EQ (found.size(), c.onsets) << c.name << ": " << (found.empty() ? -1 : found.back());
        EXPECT_NEAR ((double) found[0], (double) hitAt, 24.0) << c.name;
        if (c.onsets == 2)
        {
            EXPECT_NEAR ((double) found[1], (double) (hitAt + step), 48.0) << c.name;
        }
    }
}

TEST (SliceStretch, AKicksOwnSwellIsNoCutWhileANoteThereIs)
{
    // A recorded kick whose body swells again 300 ms after its hit (by 0.8 of its level over
    // 9 ms: the onset finder sees a faint rise there, 20 dB under the hit) is one sound with
    // its swell: played three times, the stem is cut at the three hits only. A ghost kick
    // 20 dB down at the same place after each is a note, and is cut.
    const auto kick = [] (bool swell) {
        std::mt19937 rng (3);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        std::vector<float> x (28800, 0.0f);
        for (size_t t = 0; t < x.size(); ++t)
        {
            const double s = (double) t / kRate, late = s - 0.3;
            const double m = swell && late > 0.0 ? 1.0 + 0.8 * (late < 0.009 ? late / 0.009 : std::exp (-(late - 0.009) / 0.04)) : 1.0;
            const double beater = std::exp (-s / 0.002) * u (rng);
            const double body = (std::sin (2.0 * kPi * 55.0 * s) + 0.4 * std::sin (2.0 * kPi * 113.0 * s) + 0.03 * u (rng)) * std::exp (-s / 0.12) * m;
            x[t] = (float) (0.5 * (beater + body));
        }
        return x;
    };
    struct Case
    {
        const char* name;
        bool swell;
        float ghost; // a ghost kick's amplitude 300 ms after each kick (0: none)
        size_t hits;
    };
    const Case cases[] = { { "a kick's own swell", true, 0.0f, 3 }, { "a ghost kick 20 dB down", false, 0.1f, 6 } };
    const std::int64_t n = 96000, at[] = { 4800, 33600, 62400 };
    for (const auto& c : cases)
    {
        std::vector<Note> notes;
        for (const auto a : at)
        {
            notes.push_back ({ a, 1.0f, 0 });
            if (c.ghost > 0.0f)
                notes.push_back ({ a + 14400, c.ghost, 0 });
        }
        const auto x = playNotes (n, { kick (c.swell) }, notes);
        OnsetFinder finder;
        ASSERT_EQ (finder.find (x, n).size(), 6u) << c.name << ": the finder sees a rise 300 ms after each kick";
        SliceStretch slicer;
        const auto found = slicer.onsets (x, n);
        ASSERT_EQ (found.size(), c.hits + 1) << c.name; // and the input's start
        for (size_t i = 0; i < c.hits; ++i)
            EXPECT_NEAR ((double) found[i + 1], (double) notes[i].at, 24.0) << c.name << " hit " << i;
    }
}

TEST (OnsetFinder, ARollHiddenInItsOwnNoiseIsFoundByItsSamplesAttack)
{
    // One recorded sample (noise: every hit starts with the same waveform) played once alone,
    // then as a roll whose hits each add only a few dB to the noise the earlier ones still ring
    // with; and samples that carry a copy of their attack (a gated hat retriggered inside its
    // own sample where its ring falls away, a double clap) or beat as they ring, which are no
    // hits.
    struct Case
    {
        const char* name;
        float decayMs;           // the sample's ring
        std::int64_t spacing;    // between the roll's hits
        int count;               // of the roll's hits (0: the sample alone, twice)
        float first, growth;     // the roll's first velocity and what each hit adds
        std::int64_t copyAt = 0; // the sample's copy of its attack this far on (0: none; a decay of
                                 // 0: the ring falls 20 dB there, else it rings on beneath)
        bool tonal = false;      // a kick: a click, then two partials 3 Hz apart beating as they ring
        bool layers = false;     // two samples of one sound (velocity layers), each first heard
                                 // twice alone, the roll running from the one into the other
    };
    const Case cases[] = {
        { "32nd-triplet roll of a ringing snare, 150 BPM", 300.0f, 1600, 6, 0.3f, 0.1f },
        { "32nd roll of a ringing snare, 150 BPM", 300.0f, 2400, 4, 0.3f, 0.15f },
        { "a gated sample retriggering its attack 37 ms on", 0.0f, 0, 0, 0.0f, 0.0f, 1776 },
        { "a ringing sample clapping again 123 ms on", 2000.0f, 0, 0, 0.0f, 0.0f, 5904 },
        { "a kick whose ring beats", 0.0f, 0, 0, 0.0f, 0.0f, 0, true },
        { "32nd roll through two layers of a ringing hat", 300.0f, 2400, 6, 0.3f, 0.1f, 0, false, true },
    };
    const std::int64_t n = 144000; // long enough for every ring to end before it
    for (const auto& c : cases)
    {
        std::vector<float> sample;
        if (c.tonal)
        {
            sample.resize (43200);
            for (size_t t = 0; t < sample.size(); ++t)
            {
                const double sec = (double) t / kRate;
                const double click = std::exp (-sec / 0.004) * std::sin (2.0 * kPi * 180.0 * sec);
                const double body = 0.5 * (std::sin (2.0 * kPi * 50.0 * sec) + std::sin (2.0 * kPi * 53.0 * sec));
                const double fade = std::min (1.0, (double) (sample.size() - t) / 9600.0); // its last 200 ms
                sample[t] = (float) (0.6 * fade * (click + body * std::exp (-sec / 0.45)));
            }
        }
        else if (c.copyAt == 0)
        {
            // its noise rising over 4 ms, then ringing on: its hits rise too slowly to stand
            // out of a ring as loud as they are
            sample = recordedSample (0, c.decayMs, 21);
            sample.resize (12000); // (ending 250 ms on, faded over its last 5 ms)
            for (size_t t = 0; t < 240; ++t)
                sample[11999 - t] *= (float) t / 240.0f;
            for (size_t t = 0; t < 192; ++t)
                sample[t] *= (float) t / 192.0f / std::min (1.0f, (float) std::max<size_t> (t, 1) / 14.0f);
        }
        else if (c.decayMs == 0.0f)
        {
            // a flat 37 ms burst, then a tail 20 dB down starting with the burst's first 4 ms
            sample = recordedSample (0, 2000.0f, 21);
            sample.resize ((size_t) c.copyAt + 4800);
            for (std::int64_t t = c.copyAt; t < (std::int64_t) sample.size(); ++t)
                sample[(size_t) t] = 0.1f * (t - c.copyAt < 192 ? sample[(size_t) (t - c.copyAt)] : sample[(size_t) t]);
        }
        else
        {
            // a ring that holds, with its own attack again on top of it adding 1.2 dB (a double
            // clap: the second is part of the sound, as far after every hit), faded out over
            // its last 100 ms
            sample = recordedSample (0, 2000.0f, 21);
            sample.resize ((size_t) c.copyAt + 9600);
            const auto first = sample;
            for (std::int64_t t = c.copyAt; t < (std::int64_t) sample.size(); ++t)
                sample[(size_t) t] += 0.57f * first[(size_t) (t - c.copyAt)];
            for (size_t t = 0; t < 4800; ++t)
                sample[sample.size() - 1 - t] *= (float) t / 4800.0f;
        }
        std::vector<std::vector<float>> samples { sample };
        std::vector<Note> notes { { 4800, 0.8f } };
        std::vector<std::int64_t> starts { 4800 };
        if (c.layers)
        {
            // each as the snare's above: its noise rising over 4 ms, then ringing on
            const auto layer = [&] (unsigned seed) {
                auto x = recordedSample (0, c.decayMs, seed);
                x.resize (12000);
                for (size_t t = 0; t < 192; ++t)
                    x[t] *= (float) t / 192.0f / std::min (1.0f, (float) std::max<size_t> (t, 1) / 14.0f);
                for (size_t t = 0; t < 240; ++t)
                    x[11999 - t] *= (float) t / 240.0f;
                return x;
            };
            samples = { layer (31), layer (32) };
            notes = { { 4800, 0.8f, 0 }, { 24000, 0.8f, 1 }, { 84000, 0.8f, 0 }, { 108000, 0.6f, 1 } };
            starts = { 4800, 24000 };
        }
        if (c.count == 0)
        {
            notes.push_back ({ 52800, 0.6f });
            starts.push_back (52800);
        }
        for (int i = 0; i < c.count; ++i)
        {
            const auto at = 48000 + i * c.spacing;
            const bool upper = c.layers && i >= c.count / 2; // (the louder layer)
            notes.push_back ({ at, (c.first + c.growth * (float) i) * (upper ? 1.25f : 1.0f), upper ? 1 : 0 });
            starts.push_back (at);
        }
        if (c.layers)
            starts.insert (starts.end(), { 84000, 108000 });
        const auto in = playNotes (n, samples, notes);
        OnsetFinder finder;
        const auto found = positions (finder.find (in, n));
        ASSERT_EQ (found.size(), starts.size()) << c.name << ": " << (found.empty() ? -1 : found.back());
        for (size_t i = 0; i < starts.size(); ++i)
            EXPECT_NEAR ((double) found[i], (double) starts[i], 24.0) << c.name << " hit " << i;
    }
}

TEST (OnsetFinder, ALoudLowHitUnderBrightNoiseIsFound)
{
    // A full-kit lane: hats' noise throughout, and kicks (a 55 Hz body, no click) rising
    // 24 dB over it in plain power while their second difference hardly moves. Each kick is
    // an onset; a low tail's cycles and a kick's body swelling 40 ms after its click are not.
    // A hat hit 8 ms after a kick as loud is a hit of its own after it; a low start 20 dB under
    // the hat that follows it is that hat's own start.
    struct Case
    {
        const char* name;
        std::vector<std::int64_t> kicks; // where each body starts
        bool click;                      // a click 40 ms before each body (one hit)
        std::vector<std::int64_t> want;
        double within = 24.0; // samples (a kick on the last one's tail rises out of it later: 1.5 ms)
        float kickAmp = 0.6f;
        std::int64_t hatAfter = 0; // a bright hat this long after each kick (0: none)
    };
    const Case cases[] = {
        { "one kick under hats", { 24000 }, false, { 24000 } },
        { "two kicks 150 ms apart", { 14400, 21600 }, false, { 14400, 21600 }, 72.0 },
        { "a click, then its body 40 ms on", { 24000 }, true, { 24000 - 1920 } },
        { "a kick, then a hat 8 ms on", { 24000 }, false, { 24000, 24384 }, 24.0, 0.6f, 384 },
        { "a faint low start 8 ms before a hat", { 24000 }, false, { 24384 }, 24.0, 0.15f, 384 },
    };
    const std::int64_t n = 48000;
    for (const auto& c : cases)
    {
        std::mt19937 rng (7);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        Channels x (2, std::vector<float> ((size_t) n, 0.0f));
        for (std::int64_t t = 0; t < n; ++t)
        {
            const float v = 0.05f * u (rng);
            x[0][(size_t) t] = v;
            x[1][(size_t) t] = 0.8f * v;
        }
        for (const auto k : c.kicks)
        {
            for (std::int64_t t = 0; k + t < n; ++t)
            {
                const double s = (double) t / kRate;
                const float v = (float) (c.kickAmp * std::min (1.0, s / 0.001) * std::exp (-s / 0.1) * std::sin (2.0 * kPi * 55.0 * s));
                x[0][(size_t) (k + t)] += v;
                x[1][(size_t) (k + t)] += v;
            }
            if (c.hatAfter > 0)
                for (std::int64_t t = 0; k + c.hatAfter + t < n && t < 4800; ++t)
                {
                    const float v = 0.6f * std::min (1.0f, (float) t / 14.0f) * std::exp (-(float) t / 1440.0f) * u (rng);
                    x[0][(size_t) (k + c.hatAfter + t)] += v;
                    x[1][(size_t) (k + c.hatAfter + t)] += 0.8f * v;
                }
            if (c.click)
                for (std::int64_t t = 0; t < 96; ++t)
                {
                    const float v = 0.4f * std::exp (-(float) t / 24.0f) * u (rng);
                    x[0][(size_t) (k - 1920 + t)] += v;
                    x[1][(size_t) (k - 1920 + t)] += v;
                }
        }
        OnsetFinder finder;
        std::vector<std::int64_t> found; // past the first 20 ms, where the noise itself starts
        for (const auto at : positions (finder.find (x, n)))
            if (at >= 960)
                found.push_back (at);
        ASSERT_EQ (found.size(), c.want.size()) << c.name << ": " << ::testing::PrintToString (found);
        for (size_t i = 0; i < found.size(); ++i)
            EXPECT_NEAR ((double) found[i], (double) c.want[i], c.within) << c.name << ", hit " << i;
    }
}

/** Open hats: ringing noise from `at` (decay in ms), each damped over 8 ms from its choke
    (0: rings on), right = 0.8 × left. */
struct OpenHat
{
    std::int64_t at, choke;
    float decayMs = 400.0f;
};

Channels openHats (std::int64_t length, const std::vector<OpenHat>& hats)
{
    Channels c (2, std::vector<float> ((size_t) length, 0.0f));
    std::mt19937 rng (11);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    for (const auto& h : hats)
        for (auto t = h.at; t < length; ++t)
        {
            float env = 0.4f * std::min (1.0f, (float) (t - h.at) / 14.0f) * std::exp (-(float) (t - h.at) / (h.decayMs * 48.0f));
            if (h.choke > 0)
                env *= std::clamp (1.0f - (float) (t - h.choke) / 384.0f, 0.0f, 1.0f);
            const float v = env * u (rng);
            c[0][(size_t) t] += v;
            c[1][(size_t) t] += 0.8f * v;
        }
    return c;
}

TEST (OnsetFinder, AChokedRingStopsWhereItsFadeBegins)
{
    // A stop is where a ring is cut off; a natural decay, however fast for a tail, a ring that
    // dips and swells, or one cut just before the next hit have none.
    struct Case
    {
        const char* name;
        std::vector<OpenHat> hats;
        std::vector<std::int64_t> stops;
    };
    const Case cases[] = {
        { "choked by the next closed hat", { { 4800, 4800 + 9000 }, { 30000, 30000 + 12345 } }, { 13800, 42345 } },
        { "rings out", { { 4800, 0, 120.0f }, { 30000, 0, 60.0f } }, {} },
        { "cut within 5 ms of the next hit", { { 4800, 29900 - 384 }, { 30000, 0 } }, {} },
        { "faded 23 dB, then gated", { { 4800, 4800 + 3000, 20.0f }, { 30000, 30000 + 2400, 15.0f } }, {} },
    };
    for (const auto& c : cases)
    {
        const auto in = openHats (60000, c.hats);
        OnsetFinder finder;
        const auto onsets = finder.find (in, 60000);
        ASSERT_EQ (onsets.size(), c.hats.size()) << c.name;
        const float* p[2] = { in[0].data(), in[1].data() };
        const auto stops = finder.stops (p, 2, 60000, onsets);
        ASSERT_EQ (stops.size(), c.stops.size()) << c.name;
        for (size_t i = 0; i < stops.size(); ++i)
        {
            EXPECT_GE (stops[i], c.stops[i] - 24) << c.name; // never into the ring before
            EXPECT_LE (stops[i], c.stops[i] + 96) << c.name;  // within 2 ms of the fade's start
        }
    }
    {
        // A ring whose level swings by 32 dB eight times a second falls, but not at once: no stop.
        Channels c (2, std::vector<float> (60000, 0.0f));
        std::mt19937 rng (3);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        for (std::int64_t t = 4800; t < 60000; ++t)
        {
            const double lfo = 1.0 + 0.95 * std::cos (2.0 * kPi * 8.0 * (double) (t - 4800) / kRate);
            const float v = (float) (0.15 * lfo) * std::min (1.0f, (float) (t - 4800) / 14.0f) * u (rng);
            c[0][(size_t) t] = c[1][(size_t) t] = v;
        }
        OnsetFinder finder;
        Onset hit;
        hit.at = 4800;
        const float* p[2] = { c[0].data(), c[1].data() };
        EXPECT_TRUE (finder.stops (p, 2, 60000, { hit }).empty());
    }
    {
        // A faint rise 7 ms before the choke (a phasing ring's sweep) does not hide it.
        const auto in = openHats (60000, { { 4800, 4800 + 9000 } });
        std::vector<Onset> onsets (2);
        onsets[0] = { 4800, 500.0, 0.2f, false };
        onsets[1] = { 4800 + 9000 - 336, 1.9, 0.05f, false };
        const float* p[2] = { in[0].data(), in[1].data() };
        OnsetFinder finder;
        const auto stops = finder.stops (p, 2, 60000, onsets);
        ASSERT_EQ (stops.size(), 1u);
        EXPECT_NEAR ((double) stops[0], 13800.0 + 36.0, 60.0);
    }
    // Nothing to look at: no stops, no crash.
    OnsetFinder finder;
    EXPECT_TRUE (finder.stops (nullptr, 2, 4800, { Onset {} }).empty());
    Channels silent (2, std::vector<float> (4800, 0.0f));
    const float* p[2] = { silent[0].data(), silent[1].data() };
    EXPECT_TRUE (finder.stops (p, 2, 4800, {}).empty());
    EXPECT_TRUE (finder.stops (p, 2, 4800, { Onset {} }).empty());
}

TEST (OnsetFinder, ReportsLevelAndStrength)
{
    const auto in = noiseHits (48000, { { 4800, 0.5f }, { 24000, 0.05f } });
    OnsetFinder finder;
    const auto found = finder.find (in, 48000);
    ASSERT_EQ (found.size(), 2u);
    EXPECT_NEAR (20.0 * std::log10 (found[0].level / found[1].level), 20.0, 1.0);
    EXPECT_GT (found[0].strength, 100.0); // from silence
    EXPECT_FALSE (found[0].soft);
}

TEST (GridAnchor, PlayedTimingScalesWhileTheFindersErrorDoesNot)
{
    // 16ths of 6,000 samples. A sharp onset's offset from its grid point (16ths, 32nds and
    // their triplets) is the player's: it scales with the tempo but for the 0.5 ms either
    // side taken as the finder's error. A soft onset is found its stem's own delay late:
    // that delay is kept.
    struct Case
    {
        const char* name;
        double grid, offset; // input samples
        bool soft;
    };
    const Case cases[] = {
        { "on a beat", 24000, 0, false },         { "3 ms late on a 16th", 30000, 144, false },
        { "4 ms early on a 32nd", 33000, -192, false }, { "16th-triplet, 2 ms late", 28000, 96, false },
        { "32nd-triplet, 5 ms early", 26000, -240, false }, { "swell 5 ms in, on a beat", 48000, 240, true },
    };
    for (double r : { 0.5, 0.8, 1.25, 1.5 })
        for (const auto& c : cases)
        {
            GridAnchor a;
            a.gridStep = 6000.0;
            a.mapRatio = r;
            a.ownDelay = 240.0;
            const double at = c.grid + c.offset;
            const double got = a.target (at, c.soft);
            const double want = c.soft ? c.grid * r + 240.0 : at * r;
            EXPECT_NEAR (got, want, 24.0 * std::abs (1.0 - r) + 1.0e-9) << c.name << " at r = " << r;
        }
    // Beyond 12 ms of any grid point an onset is its own anchor (16ths of 12,000 samples:
    // 31,000 lies 1,000 from both a 32nd and a triplet point).
    GridAnchor a;
    a.gridStep = 12000.0;
    a.mapRatio = 0.8;
    EXPECT_DOUBLE_EQ (a.target (31000.0, false), 31000.0 * 0.8);
    // Without a grid, everything maps.
    a.gridStep = 0.0;
    EXPECT_DOUBLE_EQ (a.target (30144.0, false), 30144.0 * 0.8);
}

TEST (GridAnchor, TheSoundsOwnDelayComesFromSoftOnsetsOnly)
{
    GridAnchor a;
    a.gridStep = 6000.0;
    std::vector<Onset> sharpLate, softLate;
    for (int beat = 0; beat < 4; ++beat)
    {
        sharpLate.push_back ({ beat * 24000 + 144, 50.0, 0.3f, false });
        softLate.push_back ({ beat * 24000 + 240, 5.0, 0.1f, true });
    }
    EXPECT_EQ (a.soundDelay (sharpLate, 0.0), 0.0); // a drummer's lateness is no delay of the sound
    EXPECT_EQ (a.soundDelay (softLate, 0.0), 240.0);
    EXPECT_EQ (a.soundDelay ({ softLate[0] }, 0.0), 0.0); // one is no evidence
}

TEST (OnsetFinder, HitsOfOneSampleAreOneSound)
{
    // Three recorded samples (two noise bursts of their own, one with a silent lead-in), each
    // played at several velocities, some on the tails of others:
    // one label per sample, whatever the velocity; onsets of strength 0 and silent ones get none.
    const std::vector<std::vector<float>> samples = { recordedSample (0, 30.0f, 11), recordedSample (0, 60.0f, 12),
                                                      recordedSample (288, 40.0f, 13) };
    const std::vector<Note> notes = { { 4800, 0.5f, 0 },  { 14400, 0.2f, 1 }, { 24000, 0.8f, 0 }, { 27840, 0.4f, 1 },
                                      { 36000, 0.3f, 2 }, { 48000, 0.6f, 2 }, { 51840, 0.3f, 0 }, { 60000, 0.9f, 1 },
                                      { 72000, 0.15f, 0 }, { 84000, 0.7f, 2 } };
    const auto in = playNotes (96000, samples, notes);
    OnsetFinder finder;
    auto found = finder.find (in, 96000);
    ASSERT_EQ (found.size(), notes.size()) << ::testing::PrintToString (positions (found));
    found.push_back ({ 90000, 0.0, 0.0f, false }); // a stop
    found.push_back ({ 95990, 30.0, 0.1f, false }); // too near the end to be told
    const float* p[2] = { in[0].data(), in[1].data() };
    const auto labels = finder.sounds (p, 2, 96000, found);
    ASSERT_EQ (labels.size(), found.size());
    std::vector<int> ofSample (samples.size(), -1);
    for (size_t i = 0; i < notes.size(); ++i)
    {
        auto& expected = ofSample[(size_t) notes[i].sample];
        if (expected < 0)
            expected = labels[i];
        EXPECT_EQ (labels[i], expected) << "note at " << notes[i].at;
    }
    EXPECT_NE (ofSample[0], ofSample[1]);
    EXPECT_NE (ofSample[0], ofSample[2]);
    EXPECT_NE (ofSample[1], ofSample[2]);
    EXPECT_EQ (labels[labels.size() - 2], -1);
    EXPECT_EQ (labels.back(), -1);
    EXPECT_TRUE (finder.sounds (p, 2, 96000, {}).empty());
    EXPECT_EQ (finder.sounds (nullptr, 2, 96000, found), std::vector<int> (found.size(), -1));
}

TEST (GridAnchor, ASamplesLeadInIsKeptWhileAPlayersTimingScales)
{
    // Sharp onsets at 48 kHz, 16ths of 6,000 samples. A recorded sample whose sound starts
    // some ms after its note delays every hit of it alike: that is the sound's, and stays as
    // it is at every tempo. Timing (notes spread either way, a part played 3 ms late, swing)
    // scales.
    struct Hit
    {
        double at;      // its grid point, samples
        double offMs;   // where its sound starts behind it
        int sound = 0;
        double ownMs = 0.0; // the lead-in its own attack shows (0: none to see)
    };
    struct Case
    {
        const char* name;
        std::vector<Hit> hits;
        std::vector<double> leadInMs; // per sound
    };
    const auto on8ths = [] (std::vector<double> offs, int sound = 0, double first = 0.0, double ownMs = 0.0) {
        std::vector<Hit> h;
        for (size_t i = 0; i < offs.size(); ++i)
            h.push_back ({ first + 12000.0 * (double) i, offs[i], sound, ownMs });
        return h;
    };
    const auto join = [] (std::vector<Hit> a, const std::vector<Hit>& b) {
        a.insert (a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<Hit> swung, tripletFill;
    for (int k = 0; k < 8; ++k)
        swung.push_back ({ 6000.0 + 12000.0 * k, 15.0, 0 }); // offbeat 16ths only, swung by 15 ms
    for (int k = 0; k < 6; ++k)
        tripletFill.push_back ({ 4000.0 * (3 * k + 1), k % 2 == 0 ? 6.5 : 6.5 + (k % 3 == 1 ? 4.0 : -4.0), 0 });
    const Case cases[] = {
        { "silent lead-in of 5.5 ms", on8ths ({ 5.5, 5.6, 5.4, 5.5, 5.7, 5.5, 5.3, 5.6 }), { 5.5 } },
        { "lead-in under played timing", on8ths ({ 5.5, 9.0, 2.5, 5.5, 1.0, 5.5, 10.0, 5.5, 2.0, 9.5 }), { 5.5 } },
        { "a part played 3 ms late", on8ths ({ 3.0, 3.1, 2.9, 3.0, 3.0, 3.1, 2.9, 3.0 }), { 0.0 } },
        { "played timing either way", on8ths ({ 0.0, 4.0, -3.5, 0.0, 5.0, -4.5, 0.0, 3.0 }), { 0.0 } },
        { "swung offbeats only", swung, { 0.0 } },
        { "a triplet fill and no 8th", tripletFill, { 6.5 } },
        { "too few hits to tell", on8ths ({ 5.5, 5.5 }), { 0.0 } },
        // two notes too far behind their 8ths for timing alone: a lead-in, and their mean
        { "two notes far behind their 8ths", on8ths ({ 14.2, 17.5 }), { 15.85 } },
        { "two notes, one near its 8th", on8ths ({ 3.0, 14.0 }), { 0.0 } },
        { "a sound's two late notes in a stem that tells more",
          join (on8ths ({ 6.0, 6.0, 6.1, 6.0 }, 0), on8ths ({ 19.0, 19.2 }, 1, 6000.0 * 16)), { 6.0, 6.0 } },
        // even counts: of the middle two, the one more agree with
        { "notes either way of no lead-in, an even count", on8ths ({ -4.0, 4.7, -3.5, 10.3 }), { 0.0 } },
        { "a kick's 13 ms lead-in, an even count", on8ths ({ 0.1, 13.3, -6.5, 12.9 }), { 13.1 } },
        // notes either side of a lead-in, only one on it: the one place that leaves every note
        // within a player's spread of it (of the middle two, the lower one leaves three notes
        // 8 ms behind it)
        { "a kick's 8.5 ms lead-in, one note on it", on8ths ({ 13.1, 3.9, 13.6, 4.9, 8.5, 3.9, 13.1, 4.9 }), { 8.5 } },
        { "a kick's 17 ms and a hat's none", join (on8ths ({ 17.3, 17.3, 13.0, 17.3, 21.0 }, 0), on8ths ({ 0.0, 0.1, 3.5, 0.0, -4.0, 0.0 }, 1, 6000.0 * 16)),
          { 17.3, 0.0 } },
        { "layers of one drum, 7.6 and 11.5 ms", join (on8ths ({ 7.6, 7.6, 11.6, 3.6, 7.6 }, 0), on8ths ({ 11.5, 11.5, 7.5, 11.5 }, 1, 6000.0 * 16)),
          { 7.6, 11.5 } },
        { "a sound of two hits takes the stem's", join (on8ths ({ 6.0, 6.0, 6.1, 6.0 }, 0), on8ths ({ 6.0, 10.0 }, 1, 6000.0 * 16)),
          { 6.0, 6.0 } },
        // a sound whose few notes agree on nothing: its median is the player's, not a lead-in
        // of its own, where they spread round the stem's (only there)
        { "a sound's notes spread round the stem's lead-in",
          join (on8ths ({ 1.6, 2.6, 3.3, 6.5, 11.0 }, 0), on8ths ({ 6.5, 6.5, 6.6, 6.5 }, 1, 6000.0 * 16)), { 6.5, 6.5 } },
        { "a sound's notes spread round none, the stem's lead-in beyond them",
          join (on8ths ({ 3.4, 0.2, -4.9 }, 0), on8ths ({ 5.9, 5.9, 5.8, 6.0 }, 1, 6000.0 * 16)), { 0.0, 5.9 } },
        // a sound heard twice tells no median: its hits' own attacks tell its lead-in (a hat's
        // faint start 5.8 ms before the rise the finder fires on, played 3.6 ms late and 2 ms
        // early); a sound its notes tell keeps theirs whatever its attacks show
        { "a sound heard twice reads its hits' own lead-in",
          join (on8ths ({ 0.0, 0.1, 3.5, 0.0, -4.0 }, 0), on8ths ({ 9.4, 3.8 }, 1, 6000.0 * 16, 5.8)), { 0.0, 5.8 } },
        { "a sound its notes tell keeps their lead-in", on8ths ({ 5.5, 5.6, 5.4, 5.5, 5.7 }, 0, 0.0, 2.0), { 5.5 } },
    };
    for (const auto& c : cases)
    {
        GridAnchor a;
        a.gridStep = 6000.0;
        std::vector<Onset> onsets;
        for (const auto& h : c.hits)
        {
            Onset o;
            o.at = (std::int64_t) std::llround (h.at + h.offMs * 48.0);
            o.strength = 40.0;
            o.level = 0.3f;
            o.sound = h.sound;
            onsets.push_back (o);
        }
        // a stop (strength 0) and a swell far off the grid: neither counts
        onsets.push_back ({ 400000 + 700, 0.0, 0.0f, false, 0 });
        onsets.push_back ({ 410000 + 700, 5.0, 0.1f, true, 0 });
        a.readLeadIns (onsets);
        for (size_t k = 0; k < c.hits.size(); ++k)
        {
            const auto& h = c.hits[k];
            const double leadIn = a.leadInOf (onsets[k], h.ownMs * 48.0);
            ASSERT_NEAR (leadIn, c.leadInMs[(size_t) h.sound] * 48.0, 8.0) << c.name << ", hit " << k;
            // Where it lands at r = 0.5 and 1.5: its note's time scaled, the lead-in kept.
            for (double r : { 0.5, 1.5 })
            {
                a.mapRatio = r;
                const double want = (h.at + (h.offMs * 48.0 - leadIn)) * r + leadIn;
                EXPECT_NEAR (a.target ((double) onsets[k].at, false, leadIn), want, 24.0 * std::abs (1.0 - r) + 2.0)
                    << c.name << ", hit " << k << ", r = " << r;
            }
        }
        EXPECT_EQ (a.leadInOf (onsets[onsets.size() - 2]), 0.0) << c.name;
        EXPECT_EQ (a.leadInOf (onsets.back()), 0.0) << c.name;
    }
}

TEST (GridAnchor, AHitsOwnLeadInIsReadFromItsAttack)
{
    // An onset at 24,000 (48 kHz). Before it, a sound may start faintly some ms early (a
    // recorded hat's quiet start before its crack): read from the attack alone, whatever
    // ring lies under it, to the ms. What cannot be seen (silence, noise under the ring) and
    // what is the attack itself or another hit reads 0.
    constexpr std::int64_t n = 48000, at = 24000;
    struct Part
    {
        std::int64_t from, to; // samples
        float level;           // of white noise
        float decayMs = 0.0f;  // 0: steady
    };
    struct Case
    {
        const char* name;
        std::vector<Part> parts;
        std::int64_t since; // where the onset before it lies
        double wantMs;
    };
    const Part hit { at, n, 0.3f, 40.0f };
    const Case cases[] = {
        { "a faint start 5 ms early, after silence", { { at - 240, at, 0.05f }, hit }, 0, 5.0 },
        { "a faint start 6 ms early over a quieter ring", { { 0, at, 0.05f, 200.0f }, { at - 288, at, 0.05f }, hit }, 0, 6.0 },
        { "a faint start 12 ms early rising to its crack",
          { { at - 576, at - 288, 0.035f }, { at - 288, at, 0.1f }, hit }, 0, 12.0 },
        { "a silent lead-in", { hit }, 0, 0.0 },
        { "a sample's noise under the ring", { { 0, at, 0.05f, 300.0f }, { at - 288, at, 0.002f }, hit }, 0, 0.0 },
        { "a start 30 dB under the hit", { { at - 288, at, 0.01f }, hit }, 0, 0.0 },
        // a louder ring dipping for 4 ms before a rise (a tom fill's rings): no quiet before it
        { "a rise after a dip in a louder ring", { { 0, at - 528, 0.15f }, { at - 528, at - 336, 0.005f }, { at - 336, at, 0.05f }, hit }, 0, 0.0 },
        { "its attack found 3 ms late", { { at - 144, n, 0.3f, 40.0f } }, 0, 0.0 },
        { "a flam's grace note 15 ms before it", { { at - 720, at, 0.1f, 4.0f }, hit }, at - 720, 0.0 },
        { "a faint start beyond 20 ms", { { at - 1200, at, 0.01f }, hit }, 0, 0.0 },
    };
    for (const auto& c : cases)
    {
        std::mt19937 rng (7);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        Channels in (2, std::vector<float> ((size_t) n, 0.0f));
        for (const auto& p : c.parts)
            for (auto t = p.from; t < p.to; ++t)
            {
                const float env = p.decayMs > 0.0f ? std::exp (-(float) (t - p.from) / (p.decayMs * 48.0f)) : 1.0f;
                for (auto& ch : in)
                    ch[(size_t) t] += p.level * env * u (rng);
            }
        const float* p[2] = { in[0].data(), in[1].data() };
        EXPECT_NEAR (GridAnchor::leadInAt (p, 2, n, at, c.since, kRate), c.wantMs * 48.0, 1.0e-9) << c.name;
    }
    const float* none[2] = { nullptr, nullptr };
    EXPECT_EQ (GridAnchor::leadInAt (none, 2, n, at, 0, kRate), 0.0); // nothing to read
    std::vector<float> quiet ((size_t) n, 0.01f);
    const float* q[1] = { quiet.data() };
    EXPECT_EQ (GridAnchor::leadInAt (q, 1, n, 100, 0, kRate), 0.0); // too near the start to tell
    EXPECT_EQ (GridAnchor::leadInAt (q, 1, n, n, 0, kRate), 0.0);   // past the end
}

TEST (SliceFill, ALengthenedDecayNeverRisesBeforeTheNextHit)
{
    // Hits whose decays differ (a hat's noise, a beating kick's low tail, an open hat cut by
    // the next hit), lengthened: in the space before each next hit, no 20 ms of the output is
    // louder than the last 20 ms the input had there (truth, its decay going on, is quieter).
    const std::int64_t n = 96000, step = 12000;
    struct Case
    {
        const char* name;
        float decayMs;
        double lowHz; // a beating low partial pair (0: none)
    };
    const Case cases[] = { { "hat", 25.0f, 0.0 }, { "open hat", 400.0f, 0.0 }, { "beating kick", 120.0f, 50.0 } };
    for (const auto& c : cases)
    {
        std::vector<Hit> hits;
        for (std::int64_t at = 2400; at < n; at += step)
            hits.push_back ({ at, 0.3f, c.decayMs });
        auto in = noiseHits (n, hits);
        if (c.lowHz > 0.0)
            for (const auto& h : hits)
                for (std::int64_t t = 0; h.at + t < n; ++t)
                {
                    const double s = (double) t / kRate;
                    const auto v = (float) (0.4 * std::exp (-s / 0.12) * (std::sin (2 * kPi * c.lowHz * s) + std::sin (2 * kPi * (c.lowHz + 4.0) * s)));
                    in[0][(size_t) (h.at + t)] += v;
                    in[1][(size_t) (h.at + t)] += v;
                }
        for (size_t ch = 0; ch < 2; ++ch)
        {
            const double offset = std::accumulate (in[ch].begin(), in[ch].end(), 0.0) / (double) n;
            for (auto& v : in[ch])
                v -= (float) offset;
        }
        for (double r : { 1.1, 1.25, 1.5, 2.0 })
        {
            const auto m = (std::int64_t) std::llround ((double) n * r);
            Channels out (2);
            SliceStretch s;
            ASSERT_TRUE (s.process (in, n, out, m));
            // The output keeps the input's mean (a constant, inaudible): measured without it.
            for (size_t ch = 0; ch < 2; ++ch)
            {
                const double offset = std::accumulate (out[ch].begin(), out[ch].end(), 0.0) / (double) m;
                for (auto& v : out[ch])
                    v -= (float) offset;
            }
            const auto w = (std::int64_t) 960; // 20 ms: a low tail's period, noise steady enough
            for (size_t i = 0; i + 1 < hits.size(); ++i)
            {
                const double inputEnd = rms (in, hits[i + 1].at - 3 * 48 - w, hits[i + 1].at - 3 * 48);
                const auto from = (std::int64_t) std::llround ((double) hits[i].at * r) + (hits[i + 1].at - hits[i].at) - w;
                const auto to = (std::int64_t) std::llround ((double) hits[i + 1].at * r) - 48;
                double loudest = 0.0;
                for (auto a = from; a + w <= to; a += 48)
                    loudest = std::max (loudest, rms (out, a, a + w));
                // Down to 60 dB below the hit (the measure's floor: tails end in the input's
                // rounding and the kept mean there).
                const double floor = 1.0e-3 * rms (in, hits[i + 1].at, hits[i + 1].at + 960);
                EXPECT_LE (20.0 * std::log10 (std::max (loudest, floor) / std::max (inputEnd, floor)), 1.0)
                    << c.name << " at r = " << r << " before hit " << i + 1;
            }
        }
    }
}

TEST (SliceFill, ALengthenedLowTailTakesOverWithoutAStep)
{
    // An 808's low tail, its waveform lopsided (driven: the mean of a cycle is not the stem's
    // constant), hit every 270 ms and lengthened: where the repeat takes over from the copied
    // tail the output has no step (the repeat, brought to the stem's constant at once, left
    // one of 0.33 on a tail of 0.5: a click 70 ms before every next kick at r = 1.25, which
    // the MIDI export read as a kick). Measured between the first and the last hit, away from
    // the hits' attacks and cuts: no second difference above 2 % of the tail's peak (its own
    // are under 0.03 %; a repeat joining itself leaves up to 1 %).
    const std::int64_t n = 96000, step = 12960;
    Channels in (2, std::vector<float> ((size_t) n, 0.0f));
    std::vector<std::int64_t> hits;
    for (std::int64_t at = 2400; at < n; at += step)
        hits.push_back (at);
    for (const auto h : hits)
        for (std::int64_t t = 0; h + t < n; ++t)
        {
            const double s = (double) t / kRate, c = std::sin (2 * kPi * 45.0 * s);
            const auto v = (float) (0.5 * std::exp (-s / 0.4) * (c + 0.5 * c * c) * std::min (1.0, s / 0.0005));
            in[0][(size_t) (h + t)] += v;
            in[1][(size_t) (h + t)] += v;
        }
    const auto roughest = [] (const Channels& x, const std::vector<std::int64_t>& at) {
        double most = 0.0;
        for (auto t = at.front(); t < at.back(); ++t)
            if (std::none_of (at.begin(), at.end(), [t] (std::int64_t h) { return t > h - 192 && t < h + 240; }))
                most = std::max (most, (double) std::abs (x[0][(size_t) t] - 2.0f * x[0][(size_t) (t - 1)] + x[0][(size_t) (t - 2)]));
        return most;
    };
    ASSERT_LT (roughest (in, hits), 0.5 * 0.0003);
    for (double r : { 1.25, 1.5 })
    {
        const auto m = (std::int64_t) std::llround ((double) n * r);
        Channels out (2);
        SliceStretch s;
        ASSERT_TRUE (s.process (in, n, out, m));
        std::vector<std::int64_t> mapped;
        for (const auto h : hits)
            mapped.push_back ((std::int64_t) std::llround ((double) h * r));
        EXPECT_LE (roughest (out, mapped), 0.5 * 0.02) << "r = " << r;
    }
}

TEST (SliceFill, SilenceBeforeALengthenedHitStaysSilent)
{
    // Recorded hats that die out before the next hit, lengthened: where truth is silent (the
    // 20 ms before each hit) the output is too, 50 dB or more below the hit, whatever the sound
    // holds that a period of its tail could carry there, and where its sample ends (gated);
    // an offset under the whole stem stays under it.
    const std::int64_t n = 96000;
    struct Case
    {
        const char* name;
        double thumpHz;       // a decaying low partial starting at its peak (the sound has a mean)
        float touch;          // a first touch rising over the 3 ms before the main attack (its peak; 0: none)
        float offset;         // a constant under the whole stem
        double decayS = 0.02; // the hat's decay; its sample ends (faded over 10 ms) after 125 ms
        std::int64_t rollStep = 2880;
    };
    const Case cases[] = { { "hat with a low thump", 50.0, 0.0f, 0.0f },
                           { "touched before its chick, with a thump", 60.0, 0.15f, 0.0f },
                           { "hat on an offset", 50.0, 0.0f, 0.01f },
                           { "hat gated, in a roll 110 ms apart", 0.0, 0.0f, 0.0f, 0.035, 5280 } };
    for (const auto& c : cases)
    {
        std::mt19937 rng (11);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        const std::int64_t touchLen = c.touch > 0.0f ? 144 : 0, body = 6000;
        std::vector<float> sample ((size_t) (touchLen + body), 0.0f);
        for (std::int64_t t = 0; t < touchLen; ++t)
            sample[(size_t) t] = c.touch * (float) t / (float) touchLen * u (rng);
        for (std::int64_t t = 0; t < body; ++t)
        {
            const double s = (double) t / kRate;
            const double fade = t < body - 480 ? 1.0 : (double) (body - t) / 480.0;
            sample[(size_t) (touchLen + t)] = (float) (fade * (std::min (1.0, (double) t / 14.0) * std::exp (-s / c.decayS) * u (rng)
                                                               + (c.thumpHz > 0.0 ? 0.3 * std::exp (-s / 0.030) * std::cos (2.0 * kPi * c.thumpHz * s) : 0.0)));
        }
        // Per second, a roll (its fills repeat loud periods of the thump) and single hits, each
        // after the sound before it has died out.
        std::vector<Note> notes;
        for (std::int64_t bar = 0; bar < n; bar += 48000)
        {
            for (std::int64_t k = 0; k < 6; ++k)
                notes.push_back ({ bar + 2400 + k * c.rollStep - touchLen, 0.5f, 0 });
            if (2400 + 5 * c.rollStep + body + 1440 < 26400)
                notes.push_back ({ bar + 26400 - touchLen, 0.5f, 0 });
            notes.push_back ({ bar + 38400 - touchLen, 0.5f, 0 });
        }
        auto in = playNotes (n, { sample }, notes);
        for (auto& ch : in)
            for (auto& v : ch)
                v += c.offset;
        for (double r : { 1.1, 1.25, 1.5 })
        {
            const auto m = (std::int64_t) std::llround ((double) n * r);
            Channels out (2);
            SliceStretch s;
            ASSERT_TRUE (s.process (in, n, out, m));
            for (size_t i = 1; i < notes.size(); ++i)
            {
                if ((double) (notes[i].at - notes[i - 1].at) * r < (double) sample.size() + 1440.0)
                    continue; // the sound before still rings in truth
                const auto attack = notes[i].at + touchLen, mapped = (std::int64_t) std::llround ((double) attack * r);
                double quiet = 0.0, hit = 0.0;
                for (size_t ch = 0; ch < 2; ++ch)
                {
                    for (auto j = mapped - 24 * 48 - touchLen; j < mapped - 4 * 48 - touchLen; ++j)
                        quiet += std::pow (out[ch][(size_t) j] - c.offset, 2.0);
                    for (auto j = attack; j < attack + 960; ++j)
                        hit += std::pow (in[ch][(size_t) j] - c.offset, 2.0);
                }
                EXPECT_LE (10.0 * std::log10 (quiet / hit + 1.0e-30), -50.0) << c.name << " at r = " << r << " before hit " << i;
            }
        }
    }
}

TEST (SliceFill, ALengthenedDecayEndsWhereTruthEnds)
{
    // Two recorded samples of one hat (velocity layers: their first ms differ), a fast decay
    // over a faint long ring 40 dB down, both gated 100 ms after their attack. The first has
    // room to be heard ending; the second is only ever played 103 ms before the next hit, its
    // ring still going when that comes. Lengthened, truth is silent before each next hit once the
    // sample has ended: so is the output, 50 dB or more below the hit, whether the layer's end
    // was heard or not.
    const std::int64_t n = 96000, body = 4800, step = 4944;
    struct Case
    {
        const char* name;
        std::vector<std::int64_t> layerHits; // where the second layer's notes start in each second
    };
    const Case cases[] = { { "a layer never heard ending, in threes", { 24000, 24000 + step, 24000 + 2 * step } },
                           { "a layer never heard ending, in twos", { 24000, 24000 + step } } };
    std::vector<std::vector<float>> samples;
    for (unsigned seed : { 21u, 22u })
    {
        std::mt19937 rng (seed);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        std::vector<float> x ((size_t) body, 0.0f);
        for (std::int64_t t = 0; t < body; ++t)
        {
            const double fade = t < body - 480 ? 1.0 : (double) (body - t) / 480.0;
            const double decay = std::exp (-(double) t / (0.010 * kRate)) + 0.01 * std::exp (-(double) t / (0.200 * kRate));
            x[(size_t) t] = (float) (fade * std::min (1.0, (double) t / 14.0) * decay * u (rng));
        }
        samples.push_back (x);
    }
    for (const auto& c : cases)
    {
        std::vector<Note> notes;
        for (std::int64_t bar = 0; bar < n; bar += 48000)
        {
            notes.push_back ({ bar + 2400, 0.5f, 0 });
            for (const auto at : c.layerHits)
                notes.push_back ({ bar + at, 0.4f, 1 });
            notes.push_back ({ bar + c.layerHits.back() + step, 0.5f, 0 });
        }
        const auto in = playNotes (n, samples, notes);
        for (double r : { 1.25, 1.5 })
        {
            const auto m = (std::int64_t) std::llround ((double) n * r);
            Channels out (2);
            SliceStretch s;
            ASSERT_TRUE (s.process (in, n, out, m));
            for (size_t i = 1; i < notes.size(); ++i)
            {
                if (notes[i].at - notes[i - 1].at != step)
                    continue;
                const auto mapped = (std::int64_t) std::llround ((double) notes[i].at * r);
                ASSERT_GT ((double) (mapped - (std::int64_t) std::llround ((double) notes[i - 1].at * r)), (double) body + 24 * 48)
                    << "truth is silent before the hit";
                const double quiet = rms (out, mapped - 24 * 48, mapped - 4 * 48), hit = rms (in, notes[i].at, notes[i].at + 960);
                EXPECT_LE (20.0 * std::log10 (quiet / hit + 1.0e-15), -50.0) << c.name << " at r = " << r << " before note " << i;
            }
        }
    }
}

TEST (SliceFill, ALengthenedDecayFadesAsItsSoundsHitsWithRoomFade)
{
    // A recorded hat whose fast decay gives way to a later rattle (swelling from 50 ms to its
    // peak at 90 ms, then dying away), played once with room to ring out and then in runs
    // too close for the rattle to die: each slice of a run ends as the rattle swells, where
    // its own last periods show no decay. Lengthened, the fill fades as the hit with room
    // did, never louder than truth (the sample going on) by more than 3 dB in the 20 ms
    // before each next hit; held at the swell's level it was 10 dB and more above it.
    const std::int64_t n = 96000, body = 14400;
    struct Case
    {
        const char* name;
        std::int64_t step; // the runs' spacing
    };
    const Case cases[] = { { "runs 85 ms apart", 4080 }, { "runs 80 ms apart", 3840 } };
    std::mt19937 rng (31);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    std::vector<float> sample ((size_t) body, 0.0f);
    for (std::int64_t t = 0; t < body; ++t)
    {
        const double s = (double) t / kRate;
        const double rattle = s < 0.05 ? 0.0 : s < 0.09 ? 0.05 * (s - 0.05) / 0.04 : 0.05 * std::exp (-(s - 0.09) / 0.012);
        const double fade = t < body - 480 ? 1.0 : (double) (body - t) / 480.0;
        sample[(size_t) t] = (float) (fade * (std::min (1.0, (double) t / 14.0) * std::exp (-s / 0.015) + rattle) * u (rng));
    }
    for (const auto& c : cases)
    {
        std::vector<Note> notes;
        for (std::int64_t bar = 0; bar < n; bar += 48000)
        {
            notes.push_back ({ bar + 2400, 0.5f, 0 });
            for (std::int64_t k = 0; k < 4; ++k)
                notes.push_back ({ bar + 24000 + k * c.step, 0.5f, 0 });
        }
        for (double r : { 1.25, 1.5 })
        {
            const auto l = lengthened (n, { sample }, notes, r);
            for (size_t i = 1; i < notes.size(); ++i)
            {
                if (notes[i].at - notes[i - 1].at != c.step)
                    continue;
                const auto mapped = l.scaled[i].at;
                const double lane = rms (l.out, mapped - 24 * 48, mapped - 4 * 48), want = rms (l.truth, mapped - 24 * 48, mapped - 4 * 48);
                EXPECT_LE (20.0 * std::log10 (lane / want), 3.0) << c.name << " at r = " << r << " before note " << i;
            }
        }
    }
}

TEST (SliceFill, AQuietNoteOnALoudRingCarriesThatRingAtTheNewSpacing)
{
    // A loud hit with a long ring and, some way into it, a quiet note of a short hat a few dB
    // above that ring (a sample also heard alone, so found there); the next loud hit comes
    // later. Lengthened, the quiet note's slice holds the loud one's ring as it was at the
    // input's spacing, where truth, the notes further apart, has let it decay further. In the
    // 20 ms before the next hit the lane is within 2 dB of truth at r = 1.25 and 6 dB at 1.5
    // (a ring is taken down by 6 dB at most); carried as it was, 2.9 to 4.1 and 7.8 to 8 dB
    // above it. So too after a note well above the ring whose own sound has died away under
    // it before the next hit (carried as it was, 4.1 and 8.5 dB above truth).
    const std::int64_t n = 96000;
    struct Case
    {
        const char* name;
        double ringS;        // the loud sound's decay
        std::int64_t quietAt; // where the quiet note starts after the loud one
        std::int64_t nextAt;  // where the next loud hit starts after the loud one
        double over;          // the note's level against the ring where it falls
    };
    const Case cases[] = { { "a ring of 100 ms, a note 200 ms in", 0.100, 9600, 24000, 1.0 },
                           { "a ring of 80 ms, a note 150 ms in", 0.080, 7200, 21600, 1.0 },
                           // (a note well above the ring, dying away under it within its slice)
                           { "a ring of 100 ms, a note 12 dB over it 200 ms in, the next 300 ms in", 0.100, 9600, 14400, 4.0 } };
    for (const auto& c : cases)
    {
        std::mt19937 rng (23);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        std::vector<float> loud (48000, 0.0f), quiet (4800, 0.0f);
        for (size_t t = 0; t < loud.size(); ++t)
            loud[t] = (float) (std::min (1.0, (double) t / 14.0) * std::exp (-(double) t / (c.ringS * kRate)) * u (rng));
        for (size_t t = 0; t < quiet.size(); ++t)
            quiet[t] = (float) (std::min (1.0, (double) t / 14.0) * std::exp (-(double) t / (0.008 * kRate)) * u (rng));
        std::vector<Note> notes;
        for (std::int64_t bar = 0; bar < n; bar += 48000)
        {
            notes.push_back ({ bar + 2400, 0.5f, 0 });
            // (the quiet note as loud as the ring where it falls, or `over` times as loud)
            notes.push_back ({ bar + 2400 + c.quietAt, (float) (c.over * 0.5 * std::exp (-(double) c.quietAt / (c.ringS * kRate))), 1 });
            notes.push_back ({ bar + 2400 + c.nextAt, 0.5f, 0 });
            notes.push_back ({ bar + 36000, 0.3f, 1 }); // the quiet sample alone, twice
            notes.push_back ({ bar + 42000, 0.3f, 1 });
        }
        for (double r : { 1.25, 1.5 })
        {
            const auto l = lengthened (n, { loud, quiet }, notes, r);
            for (size_t i = 2; i < notes.size(); i += 5)
            {
                const auto at = l.scaled[i].at;
                const double lane = rms (l.out, at - 21 * 48, at - 48), want = rms (l.truth, at - 21 * 48, at - 48);
                EXPECT_LE (20.0 * std::log10 (lane / want), r < 1.4 ? 2.0 : 6.0) << c.name << " at r = " << r << " before note " << i;
            }
        }
    }
}

TEST (SliceFill, RingsBeneathAHitsOwnSoundAreKeptUntilItFallsToThem)
{
    // Hits well above the rings before them, moved 1.25 times further apart. A mono bass voice
    // (55 Hz, a 250 ms decay) choked by its next note with a 4 ms fade: each note's own sound
    // stays 10 dB and more above what the notes before it are taken to ring there (nothing, in
    // truth: they were choked), and its slice is kept as it is (taken down, its gain fell to
    // 0.995 where truth's is 1). A short hat note 12 dB over a long noise ring, its
    // own sound dying away under that ring within its slice: there the ring is brought to the
    // output's spacing, taken down by 1 dB and more.
    struct Case
    {
        const char* name;
        bool keeps; // the slice is kept as it is (no gain below 1)
    };
    const Case cases[] = { { "a choked bass voice", true }, { "a short hat note on a long ring", false } };
    const auto wave = [] (double freq, double decayS, std::int64_t length, unsigned seed) {
        std::mt19937 rng (seed);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        std::vector<float> x ((size_t) length, 0.0f);
        for (std::int64_t t = 0; t < length; ++t)
        {
            const double s = (double) t / kRate;
            const double v = freq > 0.0 ? std::sin (2.0 * kPi * freq * s) : (double) u (rng);
            x[(size_t) t] = (float) (std::min (1.0, (double) t / 14.0) * std::exp (-s / decayS) * v);
        }
        return x;
    };
    for (const auto& c : cases)
    {
        const bool bass = c.keeps;
        const std::int64_t n = 96000;
        // (each sound's first note has room to ring out: its decay is read from it)
        std::vector<Note> notes;
        std::vector<std::vector<float>> samples;
        if (bass)
        {
            samples = { wave (55.0, 0.250, 48000, 1) };
            notes = { { 2400, 0.5f, 0 }, { 48000, 0.5f, 0 }, { 62400, 0.5f, 0 }, { 76800, 0.5f, 0 } };
        }
        else
        {
            samples = { wave (0.0, 0.100, 48000, 2), wave (0.0, 0.008, 4800, 3) };
            const float over = (float) (4.0 * 0.5 * std::exp (-0.2 / 0.100));
            notes = { { 2400, 0.3f, 1 }, { 48000, 0.5f, 0 }, { 48000 + 9600, over, 1 }, { 48000 + 14400, 0.5f, 0 } };
        }
        Channels x (2, std::vector<float> ((size_t) n, 0.0f));
        for (size_t k = 0; k < notes.size(); ++k)
        {
            const auto& s = samples[(size_t) notes[k].sample];
            // a mono voice: the next note chokes this one, faded over the 4 ms before it
            const auto room = bass && k + 1 < notes.size() ? notes[k + 1].at - notes[k].at : (std::int64_t) s.size();
            for (std::int64_t t = 0; t < std::min (room, (std::int64_t) s.size()) && notes[k].at + t < n; ++t)
            {
                const double fade = std::min (1.0, (double) (room - t) / 192.0);
                x[0][(size_t) (notes[k].at + t)] += (float) (fade * notes[k].amp * s[(size_t) t]);
                x[1][(size_t) (notes[k].at + t)] += (float) (0.8 * fade * notes[k].amp * s[(size_t) t]);
            }
        }
        std::vector<Onset> cuts;
        std::vector<std::int64_t> to;
        for (const auto& note : notes)
        {
            Onset o;
            o.at = note.at;
            o.sound = note.sample;
            o.strength = 1000.0;
            cuts.push_back (o);
            to.push_back ((std::int64_t) std::llround ((double) note.at * 1.25));
        }
        const auto decays = SoundDecay::of (x, cuts, n, kRate);
        const auto rings = CarriedRings::of (x, cuts, decays, n, kRate);
        const size_t i = 2; // a note with rings before it and a next note after it
        ASSERT_LT (rings.under[i], 0.3) << c.name << ": the note stands 5 dB and more above its rings";
        const auto heard = cuts[i + 1].at - cuts[i].at - 96, length = to[i + 1] - to[i];
        std::vector<float> gain;
        rings.gains (x, cuts, decays, to, i, heard, length, 48, kRate, gain);
        const float least = gain.empty() ? 1.0f : *std::min_element (gain.begin(), gain.end());
        if (c.keeps)
            EXPECT_GE (least, 0.999f) << c.name;
        else
            EXPECT_LE (20.0 * std::log10 ((double) least), -1.0) << c.name;
    }
}

TEST (SliceFill, ADecayFillFollowsItsSoundOnlyWhereItsTailIsThatSoundsDecay)
{
    // A hat (a 15 ms decay over a ring 40 dB down) heard once with room gives its sound's
    // decay. A slice of it is lengthened from its last 5 ms: its own hit's decay follows that
    // sound; so does a ring 26 dB down that outlasts the sound's (still a decay, faded as
    // the sound fades); a second hit 70 ms into the slice (a roll note whose onset was not
    // found) is no decay of the first: the fill keeps to the decay of its own periods.
    const auto hat = [] (double ring, unsigned seed) {
        std::mt19937 rng (seed);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        std::vector<float> x (14400, 0.0f);
        for (size_t t = 0; t < x.size(); ++t)
        {
            const double s = (double) t / kRate;
            x[t] = (float) (std::min (1.0, (double) t / 14.0) * (std::exp (-s / 0.015) + ring * std::exp (-s / 0.300)) * u (rng));
        }
        return x;
    };
    const auto play = [] (std::int64_t n, const std::vector<float>& sample, const std::vector<std::int64_t>& at) {
        Channels x (2, std::vector<float> ((size_t) n, 0.0f));
        for (auto& ch : x)
            for (const auto a : at)
                for (std::int64_t t = 0; t < (std::int64_t) sample.size() && a + t < n; ++t)
                    ch[(size_t) (a + t)] += sample[(size_t) t];
        return x;
    };
    Onset roomy;
    roomy.at = 480;
    roomy.sound = 0;
    const auto decays = SoundDecay::of (play (19200, hat (0.01, 41), { 480 }), { roomy }, 19200, kRate);
    ASSERT_FALSE (decays[0].level.empty());
    struct Case
    {
        const char* name;
        double ring;
        std::vector<std::int64_t> hits; // in the slice, its own first
        std::int64_t sliceEnd;
        bool follows;
    };
    const Case cases[] = { { "its own decay", 0.01, { 480 }, 480 + 4800, true },
                           { "a ring that outlasts its sound's, 26 dB down", 0.05, { 480 }, 480 + 4800, true },
                           { "a second hit 70 ms in", 0.01, { 480, 480 + 3360 }, 480 + 4320, false } };
    for (const auto& c : cases)
    {
        const auto x = play (c.sliceEnd + 4800, hat (c.ring, 41), c.hits);
        const auto tailEnd = c.sliceEnd - 96;
        auto f = DecayFill::plan (x, 0, c.sliceEnd, tailEnd, kRate);
        ASSERT_GE (f.period, 2) << c.name;
        f.follow (x, decays[0], 0, 480, kRate);
        EXPECT_EQ (f.shape != nullptr, c.follows) << c.name;
    }
}

TEST (SliceFill, ADecayHeardShortFallsOnAsTheSameSampleHeardLongerDid)
{
    // One hat sample told apart as two sounds (its hits over another's ring start unlike): one
    // heard ringing out for 600 ms, the other only ever 250 ms before the next hit. The sample
    // falls 10 dB per 100 ms, and from 250 ms on 30 dB. The short one's slice lengthened 1.5
    // times falls on as the long one did: within 4 dB of truth over the 20 ms before the next
    // hit (by its own decay alone it held 20 dB above). A ring that has hardly fallen, or one
    // that fell unlike the long one, keeps its own decay.
    const auto sample = [] (double slope, double knee, unsigned seed) { // dB per 100 ms; knee in s
        std::mt19937 rng (seed);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        std::vector<float> x (24000, 0.0f);
        for (size_t t = 0; t < x.size(); ++t)
        {
            const double s = (double) t / kRate, db = -slope * 10.0 * std::min (s, knee) - 300.0 * std::max (0.0, s - knee);
            x[t] = (float) (std::min (1.0, (double) t / 14.0) * std::pow (10.0, db / 20.0) * u (rng));
        }
        return x;
    };
    struct Case
    {
        const char* name;
        double shortSlope, longSlope; // dB per 100 ms over the first 250 ms
        bool carried;
    };
    const Case cases[] = { { "one sample under two labels", 10.0, 10.0, true },
                           { "a ring that has hardly fallen", 3.0, 3.0, false },
                           { "a sound that fell unlike the long one", 10.0, 4.0, false } };
    const std::int64_t longAt = 480, shortAt = 30480, nextAt = 42480, n = 60000;
    for (const auto& c : cases)
    {
        const auto longOne = sample (c.longSlope, 0.25, 7), shortOne = sample (c.shortSlope, 0.25, 7);
        Channels x (2, std::vector<float> ((size_t) n, 0.0f));
        for (auto& ch : x)
            for (std::int64_t t = 0; t < 24000; ++t)
            {
                ch[(size_t) (longAt + t)] += longOne[(size_t) t];
                ch[(size_t) (shortAt + t)] += shortOne[(size_t) t];
                if (nextAt + t < n)
                    ch[(size_t) (nextAt + t)] += longOne[(size_t) t];
            }
        std::vector<Onset> cuts (3);
        cuts[0].at = longAt;
        cuts[0].sound = 0;
        cuts[1].at = shortAt;
        cuts[1].sound = 1;
        cuts[2].at = nextAt;
        cuts[2].sound = 0;
        const auto decays = SoundDecay::of (x, cuts, n, kRate);
        ASSERT_EQ (decays.size(), 2u) << c.name;
        const auto carried = SoundDecay::carriedOn (decays);
        EXPECT_EQ (carried[1].level.size() > decays[1].level.size(), c.carried) << c.name;
        EXPECT_EQ (carried[0].level.size(), decays[0].level.size()) << c.name << ": the longest keeps its own";
        if (! c.carried)
            continue;
        // the short one's slice (from 1 ms before its hit) lengthened 1.5 times
        const std::int64_t pre = 48, start = shortAt - pre, li = nextAt - shortAt, lo = li * 3 / 2;
        auto f = DecayFill::plan (x, start, start + li, start + li - 96, kRate);
        ASSERT_GE (f.period, 2) << c.name;
        f.follow (x, carried[1], start, pre, kRate);
        double fill = 0.0, truth = 0.0;
        const std::int64_t from = lo - 24 * 48, to = lo - 4 * 48;
        for (size_t ch = 0; ch < 2; ++ch)
        {
            std::vector<float> z ((size_t) lo, 0.0f);
            std::copy (x[ch].begin() + start, x[ch].begin() + start + li + pre, z.begin());
            f.render (x[ch], pre, z, f.tailEnd - start);
            for (auto j = from; j < to; ++j)
            {
                fill += (double) z[(size_t) j] * z[(size_t) j];
                truth += (double) shortOne[(size_t) (j - pre)] * shortOne[(size_t) (j - pre)];
            }
        }
        EXPECT_NEAR (10.0 * std::log10 (fill / truth), 0.0, 4.0) << c.name;
    }
}

TEST (SliceFill, ADecayFillRepeatsNothingOfTheNextHitsRise)
{
    // A slice whose last ms hold the rise of the next hit (its first touch, before the onset
    // found at its main attack): the fill repeats the decay before it, no 5 ms of it louder
    // than the tail's last 20 ms before the rise; a low tail swinging within its 1 ms frames
    // is no rise, and its fill starts where it was asked to.
    const std::int64_t len = 4800, guard = 96;
    struct Case
    {
        const char* name;
        std::int64_t riseLen; // the next hit's rise at the slice's end (0: none)
        double lowHz;         // the tail is a low partial (0: noise)
    };
    const Case cases[] = { { "hat tail, a touch rising over its last 4 ms", 192, 0.0 },
                           { "hat tail, a touch rising over its last 8 ms", 384, 0.0 },
                           { "kick tail at 50 Hz", 0, 50.0 } };
    for (const auto& c : cases)
    {
        std::mt19937 rng (7);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        Channels x (2, std::vector<float> ((size_t) len, 0.0f));
        for (std::int64_t t = 0; t < len; ++t)
        {
            const double s = (double) t / kRate, tail = 0.3 * std::exp (-s / 0.040);
            double v = c.lowHz > 0.0 ? tail * std::sin (2.0 * kPi * c.lowHz * s) : tail * u (rng);
            if (const auto into = t - (len - c.riseLen); c.riseLen > 0 && into >= 0)
                v += 0.5 * (double) into / (double) c.riseLen * u (rng);
            x[0][(size_t) t] = (float) v;
            x[1][(size_t) t] = (float) (0.8 * v);
        }
        const auto f = DecayFill::plan (x, 0, len, len - guard, kRate);
        ASSERT_GE (f.period, 2) << c.name;
        if (c.riseLen == 0)
            EXPECT_EQ (f.tailEnd, len - guard) << c.name;
        else
            EXPECT_LE (f.tailEnd, len - c.riseLen) << c.name;
        const double before = rms (x, f.tailEnd - 960, f.tailEnd);
        Channels z (2, std::vector<float> ((size_t) (3 * len), 0.0f));
        for (size_t ch = 0; ch < 2; ++ch)
        {
            std::copy (x[ch].begin(), x[ch].begin() + f.tailEnd, z[ch].begin());
            f.render (x[ch], 48, z[ch], f.tailEnd);
        }
        for (auto a = f.tailEnd; a + 240 <= 3 * len; a += 240)
            EXPECT_LE (20.0 * std::log10 (rms (z, a, a + 240) / before), 1.5) << c.name << " at " << a;
    }
}

TEST (SliceFill, ACymbalWashKeepsItsAttackAndItsDecay)
{
    // Crash-like washes (stereo noise, a 0.5 s decay), hit every half second, lengthened and
    // shortened with the wash fill: each attack is copied sample for sample, the wash decays
    // without rising (20 ms RMS within 1 dB of monotone), and side/mid stays as it was.
    const std::int64_t n = 96000;
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    Channels in (2, std::vector<float> ((size_t) n, 0.0f));
    const std::vector<std::int64_t> at { 4800, 28800, 52800, 76800 };
    for (auto h : at)
        for (std::int64_t t = 0; h + t < n; ++t)
        {
            const float env = std::min (1.0f, (float) t / 10.0f) * std::exp (-(float) t / 24000.0f) * 0.3f;
            const float a = u (rng), b = u (rng);
            in[0][(size_t) (h + t)] += env * a;
            in[1][(size_t) (h + t)] += env * (0.6f * a + 0.8f * b);
        }
    const auto sideOverMid = [] (const Channels& x) {
        double s = 0.0, m = 0.0;
        for (size_t t = 0; t < x[0].size(); ++t)
        {
            m += (x[0][t] + x[1][t]) * (x[0][t] + x[1][t]);
            s += (x[0][t] - x[1][t]) * (x[0][t] - x[1][t]);
        }
        return 10.0 * std::log10 (s / m);
    };
    for (double r : { 0.5, 0.8, 1.25, 1.5 })
    {
        const auto m = (std::int64_t) std::llround ((double) n * r);
        Channels out (2);
        SliceStretch s;
        s.washes = true;
        ASSERT_TRUE (s.process (in, n, out, m));
        const auto found = s.onsets (in, n);
        ASSERT_EQ (found.size(), at.size() + 1) << r;
        for (size_t i = 0; i < at.size(); ++i)
        {
            const auto on = found[i + 1];
            const auto mapped = (std::int64_t) std::llround ((double) on * r);
            // (The whole output may be offset by a constant: the input's mean is kept.)
            for (int ch = 0; ch < 2; ++ch)
                for (std::int64_t j = 0; j < 480; ++j) // the first 10 ms
                    ASSERT_NEAR (out[(size_t) ch][(size_t) (mapped + j)] - in[(size_t) ch][(size_t) (on + j)],
                                 out[(size_t) ch][(size_t) mapped] - in[(size_t) ch][(size_t) on], 1.0e-6f)
                        << "r = " << r << " hit " << i << " sample " << j << " ch " << ch;
            const auto end = i + 1 < at.size() ? (std::int64_t) std::llround ((double) found[i + 2] * r) - 96 : m;
            double before = 1.0e9;
            for (auto a = mapped + 960; a + 960 <= end; a += 960)
            {
                const double level = rms (out, a, a + 960);
                EXPECT_LE (20.0 * std::log10 (level / before), 1.0) << "r = " << r << " hit " << i << " at " << a;
                before = std::min (before, level);
            }
        }
        EXPECT_NEAR (sideOverMid (out), sideOverMid (in), 0.5) << r;
    }
}

TEST (SliceFill, ALengthenedWashKeepsTheLevelOfTheWashItContinues)
{
    // A half-second crash-like wash lengthened 1.25 and 1.5 times: the fill goes on at the
    // level of the wash it continues (its first 50 ms within 1.5 dB of the wash's last 50 ms,
    // less the decay between them), whether the wash is even or its 5 ms level swings by
    // 12 dB and more (a recorded crash's beating partials).
    const std::int64_t len = 24000, guard = 96, join = 480;
    const double tau = 48000.0; // the amplitude's decay time constant, samples
    struct Case
    {
        const char* name;
        double swingDb; // the depth of the 5 ms level's random swing (0: an even wash)
        unsigned seed;
    };
    const Case cases[] = { { "even wash", 0.0, 13 }, { "wash swinging 5 ms by 12 dB", 12.0, 13 }, { "wash swinging 5 ms by 18 dB", 18.0, 13 } };
    for (const auto& c : cases)
    {
        std::mt19937 rng (c.seed);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        // The swing: a random level every 5 ms, joined by straight lines.
        std::vector<float> swing ((size_t) (len / 240 + 2));
        for (auto& g : swing)
            g = (float) std::pow (10.0, -c.swingDb * (0.5 + 0.5 * (double) u (rng)) / 20.0);
        Channels x (2, std::vector<float> ((size_t) len, 0.0f));
        for (std::int64_t t = 0; t < len; ++t)
        {
            const auto f = (size_t) (t / 240);
            const float a0 = (float) (t % 240) / 240.0f;
            const float g = swing[f] * (1.0f - a0) + swing[f + 1] * a0;
            const float env = std::min (1.0f, (float) t / 10.0f) * std::exp (-(float) t / (float) tau) * 0.3f * g;
            const float a = u (rng), b = u (rng);
            x[0][(size_t) t] = env * a;
            x[1][(size_t) t] = env * (0.6f * a + 0.8f * b);
        }
        const auto tailEnd = len - guard;
        const auto f = WashFill::plan (x, 0, tailEnd, kRate);
        ASSERT_GE (f.grain, 4) << c.name;
        for (double r : { 1.25, 1.5 })
        {
            Channels z (2, std::vector<float> ((size_t) std::llround ((double) len * r), 0.0f));
            for (size_t ch = 0; ch < 2; ++ch)
            {
                std::copy (x[ch].begin(), x[ch].begin() + tailEnd, z[ch].begin());
                f.render (x, ch, join, z[ch], tailEnd - join);
            }
            const auto washFrom = tailEnd - 2400, fillFrom = tailEnd + 240, fillTo = tailEnd + 2640;
            const double decayDb = 20.0 * std::log10 (std::exp (-(double) (fillFrom - washFrom) / tau));
            EXPECT_NEAR (20.0 * std::log10 (rms (z, fillFrom, fillTo) / rms (x, washFrom, tailEnd)), decayDb, 1.5)
                << c.name << " r = " << r;
        }
    }
}

TEST (SliceFill, AShortenedWashRingsOnUnderTheNextHits)
{
    // Long washes (a 1 s decay) hit every half second overlap; shortened, each is cut where
    // the next hit lands, but played at the faster tempo it would ring on beneath it. The wash
    // before each next hit (the 20 ms before its pre-roll) holds truth's level, the washes
    // played at their mapped places, within 1 dB (cut and not carried on, more than 1 dB
    // short at r = 0.5); a wash that does not decay loses nothing and gains nothing.
    const std::int64_t n = 96000;
    const std::vector<std::int64_t> at { 4800, 28800, 52800, 76800 };
    struct Case
    {
        const char* name;
        double decaySamples; // the amplitude's time constant (0: none)
    };
    const Case cases[] = { { "crash", 48000.0 }, { "steady wash", 0.0 } };
    const auto washes = [] (std::int64_t length, const std::vector<std::int64_t>& starts, double decay) {
        std::mt19937 rng (11);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        Channels c (2, std::vector<float> ((size_t) length, 0.0f));
        for (size_t k = 0; k < starts.size(); ++k)
        {
            // a steady wash stops where the next starts (it would not decay: otherwise it
            // would pile up)
            const auto end = decay > 0.0 || k + 1 == starts.size() ? length : starts[k + 1];
            for (auto t = starts[k]; t < end; ++t)
            {
                const double s = (double) (t - starts[k]);
                const float env = std::min (1.0f, (float) s / 10.0f) * (decay > 0.0 ? (float) std::exp (-s / decay) : 1.0f) * 0.2f;
                const float a = u (rng), b = u (rng);
                c[0][(size_t) t] += env * a;
                c[1][(size_t) t] += env * (0.6f * a + 0.8f * b);
            }
        }
        return c;
    };
    for (const auto& c : cases)
    {
        const auto in = washes (n, at, c.decaySamples);
        for (double r : { 0.5, 0.8 })
        {
            const auto m = (std::int64_t) std::llround ((double) n * r);
            std::vector<std::int64_t> mapped;
            for (auto h : at)
                mapped.push_back ((std::int64_t) std::llround ((double) h * r));
            const auto truth = washes (m, mapped, c.decaySamples);
            Channels out (2);
            SliceStretch s;
            s.washes = true;
            ASSERT_TRUE (s.process (in, n, out, m));
            for (size_t i = 1; i < at.size(); ++i)
            {
                const auto to = mapped[i] - 96, from = to - 960;
                EXPECT_NEAR (20.0 * std::log10 (rms (out, from, to) / rms (truth, from, to)), 0.0, 1.0)
                    << c.name << " r = " << r << " before hit " << i;
            }
        }
    }
}

TEST (SliceFill, ALengthenedWashNeverFallsSilentBetweenHitsAFewMsApart)
{
    // A wash hit again 20 ms after a hit (a flammed crash): the slice between the two is too
    // short to take grains from, and lengthened it must still go on with its wash (it was
    // filled with digital silence). No 1 ms of the output after the first hit falls 40 dB
    // below the wash.
    const std::int64_t n = 96000;
    const std::vector<std::pair<std::int64_t, float>> hits { { 4800, 0.2f }, { 28800, 0.2f }, { 29760, 0.5f }, { 52800, 0.2f } };
    std::mt19937 rng (5);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    Channels in (2, std::vector<float> ((size_t) n, 0.0f));
    for (const auto& [h, level] : hits)
        for (auto t = h; t < n; ++t)
        {
            const float env = std::min (1.0f, (float) (t - h) / 10.0f) * std::exp (-(float) (t - h) / 96000.0f) * level;
            const float a = u (rng), b = u (rng);
            in[0][(size_t) t] += env * a;
            in[1][(size_t) t] += env * (0.6f * a + 0.8f * b);
        }
    SliceStretch probe;
    probe.washes = true;
    const auto found = probe.onsets (in, n);
    ASSERT_TRUE (std::find_if (found.begin(), found.end(), [] (std::int64_t o) { return std::abs (o - 29760) < 96; }) != found.end())
        << "the second hit is a cut of its own";
    for (double r : { 1.25, 1.5 })
    {
        const auto m = (std::int64_t) std::llround ((double) n * r);
        Channels out (2);
        SliceStretch s;
        s.washes = true;
        ASSERT_TRUE (s.process (in, n, out, m));
        const double wash = rms (in, 4800 + 960, 28800);
        for (auto a = (std::int64_t) std::llround (4800.0 * r) + 480; a + 48 <= m; a += 48)
            ASSERT_GT (rms (out, a, a + 48), wash * 0.01) << "r = " << r << " at " << a;
    }
}

TEST (SliceFill, ALengthenedWashOfQuickHitsFallsAsItsRingDoes)
{
    // A crash drops fast in its first tens of ms, then rings on slowly, its level beating. Hit
    // once with room, it is cut again where its ring swells and where a roll hits it: every
    // slice is short, and its tail falls with the beat or with the hit's early drop. A fill
    // going on at that rate fell far below the ring it continued, the next slice coming back
    // up (a step at every slice). Lengthened, the fill falls as the crash's ring read where
    // it had room: before each next swell it stands near the ring it continues, and before
    // each roll hit within 1.5 dB of truth (the same crash played at the hits' mapped places:
    // not held above it either).
    const std::int64_t n = 96000, first = 4800, rollFrom = 38400;
    const auto crash = [] (std::int64_t length, const std::vector<std::int64_t>& starts, float rollLevel) {
        Channels c (2, std::vector<float> ((size_t) length, 0.0f));
        for (size_t k = 0; k < starts.size(); ++k)
        {
            std::mt19937 rng ((unsigned) (17 + k)); // each hit its own noise, the same in truth
            std::uniform_real_distribution<float> u (-1.0f, 1.0f);
            const float level = k == 0 ? 0.4f : rollLevel;
            for (auto t = starts[k]; t < length; ++t)
            {
                const double s = (double) (t - starts[k]);
                // an early drop of 9 dB in 36 ms down to a ring 10 dB under the hit, decaying
                // slowly; the first hit's ring beats (its level swings by 12 dB every 40 ms)
                const double beat = k == 0 ? 0.25 + 0.75 * 0.5 * (1.0 + std::cos (2.0 * kPi * s / 1920.0)) : 1.0;
                const double env = std::min (1.0, s / 10.0) * (std::exp (-s / 1000.0) + 0.3 * beat * std::exp (-s / 48000.0));
                const float a = u (rng), b = u (rng);
                c[0][(size_t) t] += level * (float) env * a;
                c[1][(size_t) t] += level * (float) env * (0.6f * a + 0.8f * b);
            }
        }
        return c;
    };
    struct Case
    {
        const char* name;
        std::int64_t apart; // between the roll's hits
        double ratio;
    };
    const Case cases[] = { { "roll 36 ms apart, r = 1.25", 1728, 1.25 },
                           { "roll 36 ms apart, r = 1.5", 1728, 1.5 },
                           { "quick hits 50 ms apart, r = 1.25", 2400, 1.25 } };
    for (const auto& c : cases)
    {
        std::vector<std::int64_t> at { first };
        for (auto h = rollFrom; at.size() <= 10; h += c.apart)
            at.push_back (h);
        const auto in = crash (n, at, 0.25f);
        const auto m = (std::int64_t) std::llround ((double) n * c.ratio);
        SliceStretch s;
        s.washes = true;
        const auto found = s.onsets (in, n);
        // (the beating ring is cut too, where it swells: short slices before the roll as well)
        std::vector<std::int64_t> mapped;
        for (const auto h : at)
        {
            const auto cut = std::find_if (found.begin(), found.end(), [h] (std::int64_t o) { return std::abs (o - h) < 96; });
            ASSERT_TRUE (cut != found.end()) << c.name << ": the hit at " << h << " is a cut";
            mapped.push_back ((std::int64_t) std::llround ((double) *cut * c.ratio));
        }
        const auto truth = crash (m, mapped, 0.25f);
        Channels out (2);
        ASSERT_TRUE (s.process (in, n, out, m));
        // The ring's swells are cut too (between the first hit and the roll): slices a beat
        // long, whose tails fall with the beat. Before each next swell, the fill stands near
        // the ring it continues (the input's 5 ms there): falling at that slice's own rate, it
        // fell 10 to 35 dB under it, and the next slice stepped back up.
        double fillPower = 0.0, ringPower = 0.0;
        int swells = 0;
        for (size_t k = 1; k + 1 < found.size(); ++k)
        {
            const auto a = found[k], b = found[k + 1];
            if (a <= first + 4800 || b > rollFrom)
                continue;
            const auto outTo = (std::int64_t) std::llround ((double) b * c.ratio) - 144;
            const double fill = rms (out, outTo - 240, outTo), ring = rms (in, b - 384, b - 144);
            EXPECT_GT (20.0 * std::log10 (fill / ring), -12.0) << c.name << " before the swell at " << b;
            fillPower += fill * fill;
            ringPower += ring * ring;
            ++swells;
        }
        ASSERT_GE (swells, 4) << c.name;
        EXPECT_NEAR (10.0 * std::log10 (fillPower / ringPower), 0.0, 6.0) << c.name;
        // (5 ms of noise reads within a dB or two of its level: the power of all of them)
        double outPower = 0.0, truthPower = 0.0;
        for (size_t i = 2; i < mapped.size(); ++i)
        {
            const auto to = mapped[i] - 144, from = to - 240;
            outPower += rms (out, from, to) * rms (out, from, to);
            truthPower += rms (truth, from, to) * rms (truth, from, to);
        }
        EXPECT_NEAR (10.0 * std::log10 (outPower / truthPower), 0.0, 1.5) << c.name;
    }
}

TEST (SliceFill, CutFadesAreComplementary)
{
    std::vector<float> a (8, 1.0f), b (8, 1.0f);
    cutFades (a, 0, 4);
    cutFades (b, 4, 0);
    for (int j = 0; j < 4; ++j)
        EXPECT_FLOAT_EQ (a[(size_t) (4 + j)] + b[(size_t) j], 1.0f);
    std::vector<float> tiny (2, 1.0f);
    cutFades (tiny, 4, 4); // fades longer than the slice stay inside it
    EXPECT_LE (tiny[0], 1.0f);
}

TEST (SliceStretch, RollsFlamsAndBreaksLandOnTheirGrid)
{
    // One-bar loops at 120 BPM (96,000 samples, 16ths of 6,000) through the loop
    // time-stretcher: a hat lane with a 32nd-triplet roll and hits played 3 ms late, a snare
    // lane with 32nd and 16th-triplet rolls and flams, and a break (kick, snare and hats
    // summed). Every hit's first sound lands on its mapped sample, lateness scaled.
    constexpr std::int64_t n = 96000;
    std::vector<Hit> hats, snares, kicks;
    for (int k = 0; k < 12; ++k)
        hats.push_back ({ k * 6000 + 144, k % 2 == 0 ? 0.3f : 0.18f, 20.0f });
    for (int j = 0; j < 6; ++j)
        hats.push_back ({ 72000 + j * 2000 + 144, j % 2 == 0 ? 0.3f : 0.15f, 15.0f });
    for (int j = 0; j < 3; ++j)
        hats.push_back ({ 84000 + j * 4000, 0.25f, 15.0f });
    snares.push_back ({ 24000 - 960, 0.1f, 30.0f }); // a flam
    snares.push_back ({ 24000, 0.5f, 60.0f });
    for (int j = 0; j < 4; ++j)
        snares.push_back ({ 60000 + j * 3000, j % 2 == 0 ? 0.4f : 0.25f, 40.0f });
    for (int j = 0; j < 3; ++j)
        snares.push_back ({ 72000 + j * 4000, 0.4f, 40.0f });
    snares.push_back ({ 84000 - 720, 0.12f, 30.0f });
    snares.push_back ({ 84000, 0.5f, 60.0f });
    kicks.push_back ({ 0 + 60, 0.6f, 80.0f });
    kicks.push_back ({ 42000, 0.6f, 80.0f });
    struct Case
    {
        const char* name;
        std::vector<Hit> hits;
    };
    // The break's hats on 8ths only: a soft hat under a snare roll's tail is not a rise of
    // the mix, and moves with the snare.
    std::vector<Hit> brk;
    for (int k = 0; k < 16; k += 2)
        brk.push_back ({ k * 6000 + 144, 0.3f, 20.0f });
    brk.insert (brk.end(), snares.begin(), snares.end());
    brk.insert (brk.end(), kicks.begin(), kicks.end());
    const Case cases[] = { { "hats", hats }, { "snares", snares }, { "break", brk } };
    for (const auto& c : cases)
    {
        // Each hit alone, to find where its own sound starts in the output.
        const auto in = noiseHits (n, c.hits);
        const float* ip[2] = { in[0].data(), in[1].data() };
        for (std::int64_t m : { 48000, 76800, 86400, 120000, 144000 })
        {
            std::vector<float> l ((size_t) m), r ((size_t) m);
            float* op[2] = { l.data(), r.data() };
            LoopStretcher st;
            st.sampleRate = kRate;
            st.engine = StretchEngine::slices;
            st.gridSteps = 16;
            ASSERT_TRUE (st.process (ip, 2, n, op, m)) << c.name << " " << m;
            std::vector<std::int64_t> starts;
            for (const auto& h : c.hits)
                starts.push_back (h.at);
            std::sort (starts.begin(), starts.end());
            starts.erase (std::unique (starts.begin(), starts.end(), [] (auto a, auto b) { return b - a < 300; }), starts.end());
            // Where each hit's first 2 ms (copied, not made anew) match the output best, within
            // 5 ms of its mapped sample: there, to within 0.5 ms.
            for (size_t i = 1; i < starts.size(); ++i)
            {
                const auto mapped = (std::int64_t) std::llround ((double) starts[i] * (double) m / (double) n);
                EXPECT_NEAR ((double) bestMatch (in[0], starts[i], l, mapped, 240), (double) mapped, 24.0)
                    << c.name << " r = " << (double) m / n << " hit at " << starts[i];
            }
        }
    }
}

TEST (SliceStretch, ALengthenedBreakKeepsItsStereoImage)
{
    // A one-bar break (96,000 samples): centred drums on every 16th with short decays, and a
    // ride panned left ringing 400 ms on the offbeats, through the loop time-stretcher with the
    // engine the table picks for breaks. Truth is the same hits played at their mapped places
    // (rings wrapping round the loop's end): lengthened, the side/mid ratio of the whole loop
    // stays within 0.5 dB of truth's (each slice's last period repeated, 0.6 dB off at 1.5).
    constexpr std::int64_t n = 96000;
    struct Voice
    {
        std::int64_t at;
        float amp, decayMs, left, right;
    };
    std::vector<Voice> voices;
    for (int k = 0; k < 16; ++k)
        voices.push_back ({ k * 6000, 0.6f, k % 2 == 0 ? 120.0f : 90.0f, 1.0f, 1.0f });
    for (int k = 0; k < 8; ++k)
        voices.push_back ({ k * 12000 + 3000, 0.25f, 400.0f, 1.0f, 0.25f });
    const auto play = [&] (std::int64_t length, double r) {
        Channels c (2, std::vector<float> ((size_t) length, 0.0f));
        std::mt19937 rng (7);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        for (const auto& v : voices)
        {
            const auto at = (std::int64_t) std::llround ((double) v.at * r);
            for (std::int64_t t = 0; t < (std::int64_t) (v.decayMs * 48.0f * 6.0f); ++t)
            {
                const float e = std::min (1.0f, (float) t / 14.0f) * std::exp (-(float) t / (v.decayMs * 48.0f)) * v.amp * u (rng);
                const auto j = (size_t) ((at + t) % length); // rings wrap round the loop's end
                c[0][j] += v.left * e;
                c[1][j] += v.right * e;
            }
        }
        return c;
    };
    const auto sideOverMid = [] (const Channels& x) {
        double s = 0.0, m = 0.0;
        for (size_t t = 0; t < x[0].size(); ++t)
        {
            m += (x[0][t] + x[1][t]) * (x[0][t] + x[1][t]);
            s += (x[0][t] - x[1][t]) * (x[0][t] - x[1][t]);
        }
        return 10.0 * std::log10 (s / m);
    };
    const auto in = play (n, 1.0);
    const float* ip[2] = { in[0].data(), in[1].data() };
    for (double r : { 1.25, 1.5 })
    {
        const auto m = (std::int64_t) std::llround ((double) n * r);
        std::vector<float> l ((size_t) m), rr ((size_t) m);
        float* op[2] = { l.data(), rr.data() };
        LoopStretcher st;
        st.sampleRate = kRate;
        st.engine = stretchEngineFor (BREAK, r);
        st.gridSteps = 16;
        ASSERT_TRUE (st.process (ip, 2, n, op, m)) << r;
        const Channels out { l, rr };
        EXPECT_NEAR (sideOverMid (out), sideOverMid (play (m, r)), 0.5) << "r = " << r;
    }
}

TEST (SliceStretch, ASamplesLeadInStaysWhileItsNotesMoveWithTheTempo)
{
    // One-bar loops at 120 BPM (96,000 samples, 16ths of 6,000) of recorded samples whose
    // sound starts after the note: 6 ms of silence (some kits' every sample), 17 ms of noise
    // 60 dB down (a kick) beside a hat without, and a hat whose main transient comes 16 ms
    // after its soft start. Notes are played as a drummer plays (many on the grid, the rest
    // 3 to 5 ms either way). Stretched, each sample's attack lands where its note, moved with
    // the tempo, puts it: the note's time scaled, the lead-in as it was.
    constexpr std::int64_t n = 96000;
    const std::vector<double> played = { 0.0, 4.0, 0.0, -3.5, 0.0, 5.0, -4.0, 0.0, 3.0, 0.0, -5.0, 0.0, 0.0, 4.5 };
    struct Case
    {
        const char* name;
        std::vector<std::vector<float>> samples;
        std::vector<std::int64_t> leadIn; // per sample
        std::vector<Note> notes;
    };
    std::vector<Note> oneSample, kickAndHat, softStarts;
    for (size_t k = 0; k < played.size(); ++k)
    {
        const std::int64_t grid = k < 8 ? (std::int64_t) k * 12000 : 6000 + (std::int64_t) (k - 8) * 12000;
        const auto at = grid + (std::int64_t) std::llround (played[k] * 48.0);
        oneSample.push_back ({ at, k % 3 == 0 ? 0.6f : 0.35f, 0 });
        kickAndHat.push_back ({ at, 0.5f, k < 8 && k % 2 == 0 ? 0 : 1 });
        if (k < 8)
            softStarts.push_back ({ at, 0.5f, 0 });
    }
    // twice in the bar, on offbeat 16ths played 3.6 ms late and 2 ms early
    softStarts.push_back ({ 18000 + 173, 0.5f, 1 });
    softStarts.push_back ({ 66000 - 96, 0.5f, 1 });
    const Case cases[] = {
        { "6 ms of silence", { recordedSample (288, 40.0f, 21) }, { 288 }, oneSample },
        { "a kick's 17 ms of noise, a hat's none", { recordedSample (816, 60.0f, 22, true), recordedSample (0, 25.0f, 23) }, { 816, 0 }, kickAndHat },
        // its main transient, off the grid, stays 16 ms after its soft start: one sample
        { "a hat's main transient 16 ms after its soft start", { recordedSample (0, 25.0f, 23), softStartSample (768, 24) }, { 0, 768 }, softStarts },
        // ... and that soft start itself 5.8 ms after the sample's faint start: the finder fires
        // on the soft start, the faint start tells where the note is
        { "a soft start 5.8 ms after its faint start", { recordedSample (0, 25.0f, 23), faintStartSample (278, 768, 25) }, { 0, 278 + 768 },
          softStarts },
    };
    for (const auto& c : cases)
    {
        const auto in = playNotes (n, c.samples, c.notes);
        const float* ip[2] = { in[0].data(), in[1].data() };
        for (std::int64_t m : { 48000, 76800, 120000, 144000 })
        {
            const double r = (double) m / (double) n;
            std::vector<float> l ((size_t) m), rr ((size_t) m);
            float* op[2] = { l.data(), rr.data() };
            LoopStretcher st;
            st.sampleRate = kRate;
            st.engine = StretchEngine::slices;
            st.gridSteps = 16;
            st.hitLeadIns = true; // drums of one kind
            ASSERT_TRUE (st.process (ip, 2, n, op, m)) << c.name << " " << m;
            for (const auto& note : c.notes)
            {
                const auto lead = c.leadIn[(size_t) note.sample];
                const auto truth = (std::int64_t) std::llround ((double) note.at * r) + lead;
                // The attack's first 2 ms, within 5 ms: there, but for the 0.5 ms of a note's
                // offset taken as the finder's error and not scaled.
                EXPECT_NEAR ((double) bestMatch (c.samples[(size_t) note.sample], lead, l, truth, 240), (double) truth,
                             24.0 * std::abs (1.0 - r) + 3.0)
                    << c.name << ", r = " << r << ", note at " << note.at;
            }
        }
    }
}

TEST (SliceStretch, AChokedOpenHatIsChokedAtItsMappedTime)
{
    // A one-bar loop (96,000 samples) of open hats, each choked by a closed hat of another
    // lane on the grid, one 3 ms late: lengthened or shortened, each rings up to its mapped
    // choke (no earlier silence, no ring past it) and is silent after. A hat faded and gated
    // at its end (on the grid here) ends there at every tempo: that is its sound.
    constexpr std::int64_t n = 96000;
    const std::vector<OpenHat> hats = { { 12000, 18000 + 144 }, { 60000, 72000 } };
    const OpenHat gated { 78000, 78000 + 3000, 20.0f }; // 23 dB down by its gate
    auto all = hats;
    all.push_back (gated);
    const auto in = openHats (n, all);
    const float* ip[2] = { in[0].data(), in[1].data() };
    for (std::int64_t m : { 76800, 120000, 144000 })
    {
        const double r = (double) m / (double) n;
        std::vector<float> l ((size_t) m), rr ((size_t) m);
        float* op[2] = { l.data(), rr.data() };
        LoopStretcher st;
        st.sampleRate = kRate;
        st.engine = StretchEngine::slices;
        st.gridSteps = 16;
        ASSERT_TRUE (st.process (ip, 2, n, op, m)) << r;
        const Channels out { l, rr };
        for (const auto& h : hats)
        {
            const double choke = (double) h.choke * r;
            const auto at = (std::int64_t) std::llround (choke);
            // truth's ring, having rung r times as long, has decayed that much further
            const double ringIn = rms (in, h.choke - 480, h.choke), ringOut = rms (out, at - 480 - 96, at - 96);
            const double truthDb = -8.686 * (r - 1.0) * (double) (h.choke - h.at) / (400.0 * 48.0);
            EXPECT_NEAR (20.0 * std::log10 (ringOut / ringIn), truthDb, 2.0) << "ring before the choke, r = " << r;
            EXPECT_LT (rms (out, at + 480, at + 960), 0.01 * ringIn) << "silent after the choke, r = " << r;
        }
        const auto end = (std::int64_t) std::llround ((double) gated.at * r) + (gated.choke - gated.at);
        const double ringIn = rms (in, gated.choke - 576, gated.choke - 96);
        EXPECT_NEAR (20.0 * std::log10 (rms (out, end - 576, end - 96) / ringIn), 0.0, 2.0) << "gated ring, r = " << r;
        // (this ring is quiet: 0.1 of it is near the output's own offset correction)
        EXPECT_LT (rms (out, end + 480, end + 960), 0.1 * ringIn) << "silent after the gate, r = " << r;
    }
}

TEST (OnsetFinder, AQuietHitOnALouderRingOfTheDemoLibraryIsFound)
{
    // Hits whose rise the 2 ms windows see but whose steepest sample lies before them, on the
    // louder ring they land on: judged there, they fell short of a hit's strength and were
    // copied with the slice before, unmoved at every tempo.
    struct Case
    {
        const char* key;
        double hitMs; // where the hit's sound starts in the group at its own tempo
    };
    const Case cases[] = {
        { "demo1/trap/4/HAT/v10", 98.04 }, // velocity 0.44 on the ring of a hat at 0.98
    };
    for (const auto& c : cases)
    {
        const demo::SetPlan* set = nullptr;
        const demo::GroupPlan* group = nullptr;
        ASSERT_TRUE (demo::findByKey (c.key, set, group)) << c.key;
        const auto audio = demo::synthesiseGroup (*set, *group, set->bpm, kRate);
        Channels x ((size_t) audio.getNumChannels());
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            x[(size_t) ch].assign (audio.getReadPointer (ch), audio.getReadPointer (ch) + audio.getNumSamples());
        SliceStretch slicer;
        slicer.sampleRate = kRate;
        const auto found = slicer.onsets (x, audio.getNumSamples());
        const auto at = c.hitMs * 0.001 * kRate;
        const auto nearest = std::min_element (found.begin(), found.end(), [&] (std::int64_t a, std::int64_t b) {
            return std::abs ((double) a - at) < std::abs ((double) b - at);
        });
        ASSERT_NE (nearest, found.end()) << c.key;
        EXPECT_NEAR ((double) *nearest, at, 48.0) << c.key;
    }
}

TEST (OnsetFinder, ARollHitOnItsRingIsFoundByAWeakMatchOnlyWhereItRisesSharply)
{
    // A hat sample whose first ms stands over its ring, heard clean twice; then a loud hit of
    // it and a 32nd-triplet roll (54 ms) of another of its layers (its waveform only partly the
    // first's) on that ring, each hit adding little. Where a hit rises sharply but by under
    // 1.6 and matches the clean hits' attack by 0.4 to 0.45, neither the rises nor the
    // attack alone tell it (a recorded hat's roll through its layers: 4 of 13 hits missed,
    // each moving with the hit before it, 8.4 ms late at r = 0.8); together they do. A match
    // as weak where the ring hardly rises is no hit.
    struct Case
    {
        const char* name;
        float transient; // the first ms over the ring
        float roll;      // the roll's velocity
        double alike;    // how much of the roll layer's waveform is the first layer's
        std::vector<std::int64_t> starts;
    };
    const Case cases[] = {
        { "sharp hits adding 1.5 to 2.3", 3.0f, 0.25f, 0.7, { 4800, 52800, 96000, 98600, 101200, 103800, 106400 } },
        { "hits adding 1.4 with no sharp rise", 2.0f, 0.15f, 0.8, { 4800, 52800, 96000 } },
    };
    for (const auto& c : cases)
    {
        // noise with a 0.3 ms attack, its first ms `transient` times its 300 ms ring
        const auto layer = [&] (unsigned other, double mix) {
            std::mt19937 first (41), own (other);
            std::uniform_real_distribution<float> u (-1.0f, 1.0f);
            std::vector<float> x (24000);
            for (size_t t = 0; t < x.size(); ++t)
            {
                const auto v = (float) (mix * u (first) + std::sqrt (1.0 - mix * mix) * u (own));
                x[t] = std::min (1.0f, (float) t / 14.0f) * (t < 48 ? c.transient : 1.0f) * std::exp (-(float) t / 14400.0f) * v;
            }
            for (size_t t = 0; t < 240; ++t)
                x[x.size() - 1 - t] *= (float) t / 240.0f;
            return x;
        };
        const std::vector<std::vector<float>> samples { layer (42, 1.0), layer (43, c.alike) };
        std::vector<Note> notes { { 4800, 0.5f, 0 }, { 52800, 0.4f, 0 }, { 96000, 0.5f, 0 } };
        for (int i = 1; i <= 4; ++i)
            notes.push_back ({ 96000 + i * 2600, c.roll, 1 });
        const auto in = playNotes (192000, samples, notes);
        OnsetFinder finder;
        const auto found = positions (finder.find (in, 192000));
        ASSERT_EQ (found.size(), c.starts.size()) << c.name << ": " << (found.empty() ? -1 : found.back());
        for (size_t i = 0; i < c.starts.size(); ++i)
            EXPECT_NEAR ((double) found[i], (double) c.starts[i], 24.0) << c.name << " hit " << i;
    }
}

TEST (SliceStretch, AShortenedTailRingsOnBeneathAGhostNoteInIt)
{
    // A backbeat's noisy tail with a ghost note in it, a few dB over the tail, and the next
    // backbeat. Shortened, the backbeat's slice is cut where the ghost lands, where its tail is
    // louder than the older tail the ghost's own slice holds: cut there, the lane stepped down
    // at the ghost (1.5 to 6 dB under truth's level after it, which the ghost lifts); carried
    // on, the level after the ghost, right after it and until the next backbeat, is truth's
    // within 1 dB. The backbeats themselves, far above the tails they fall in, carry none.
    struct Case
    {
        const char* name;
        float decayMs;   // the backbeat's tail (amplitude time constant)
        std::int64_t ghost; // after the backbeat
        float lift;      // the ghost's amplitude against the tail's at its time
    };
    const Case cases[] = {
        { "snare ghost 3 16ths on", 150.0f, 16800, 1.4f },
        { "a slower tail, the ghost 2 16ths on and fainter", 250.0f, 11200, 1.2f },
    };
    const std::int64_t n = 96000, first = 4800, next = 52800;
    for (const auto& c : cases)
    {
        const float inTail = 0.5f * std::exp (-(float) c.ghost / (c.decayMs * 48.0f));
        const auto in = noiseHits (n, { { first, 0.5f, c.decayMs }, { first + c.ghost, c.lift * inTail, c.decayMs }, { next, 0.5f, c.decayMs } });
        {
            const auto cuts = SliceStretch {}.onsets (in, n); // the ghost is a cut of its own
            ASSERT_TRUE (std::any_of (cuts.begin(), cuts.end(), [&] (std::int64_t a) { return std::abs (a - (first + c.ghost)) < 48; })) << c.name;
        }
        for (double r : { 0.7, 0.8 })
        {
            const auto m = (std::int64_t) std::llround ((double) n * r);
            // truth: the same hits at their mapped places, where the backbeat's tail under the
            // ghost is younger
            const auto at = [&] (std::int64_t s) { return (std::int64_t) std::llround ((double) s * r); };
            const auto truth = noiseHits (m, { { at (first), 0.5f, c.decayMs }, { at (first + c.ghost), c.lift * inTail, c.decayMs },
                                               { at (next), 0.5f, c.decayMs } });
            Channels out (2);
            SliceStretch s;
            s.carriedTails = true;
            ASSERT_TRUE (s.process (in, n, out, m));
            const auto g = at (first + c.ghost), end = at (next);
            const auto db = [&] (std::int64_t a, std::int64_t b) { return 20.0 * std::log10 (rms (out, a, b) / rms (truth, a, b)); };
            EXPECT_NEAR (db (g - 960, g - 96), 0.0, 1.0) << c.name << " r = " << r << ": before the ghost";
            EXPECT_NEAR (db (g + 96, g + 1440), 0.0, 1.0) << c.name << " r = " << r << ": the ghost's first 30 ms";
            EXPECT_NEAR (db (g + 1440, end - 96), 0.0, 1.0) << c.name << " r = " << r << ": on to the next backbeat";
        }
    }
}
