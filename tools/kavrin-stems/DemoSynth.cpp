/*
 * Builds a fixed demo drum-stem library from hashed seeds and installs it as WAV files with a
 * manifest. genreDefs and kitFor give each genre's roles, tempo ranges and per-pack kit
 * parameters. buildPlan turns these into SetPlans whose groups hold FilePlans, each carrying the
 * hits it must play. synthesiseFile renders one FilePlan by placing renderVoice hits into a loop
 * buffer, with tails wrapping past the end, then removes DC and normalises to the file's peak.
 * install hands each set to writeLibrary, which builds sets on two threads, writes and reads back
 * every file for analysis, and then writes manifest.json. renderTruth maps a manifest group back
 * to its plan through groupKey and re-renders the whole group at any tempo and rate. Every random
 * choice comes from hashOf seeds, so the same code reproduces the same plan and audio.
 */
#include "kavrin-stems/DemoSynth.h"

#include "library/GenreDefaults.h"

#include "library/Platform.h"
#include "library/ManifestWriter.h"
#include "library/StemAnalyser.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <cstdio>
#include <map>

namespace zolt::demo
{
using stems::ManifestSet;
using stems::analyseInto;
using stems::manifestText;
using stems::writeAtomically;

namespace
{
constexpr double kTwoPi = 6.283185307179586;
// Sets built per genre in buildPlan; with the three recipes in genreDefs this gives 51 sets.
constexpr int kSetsPerGenre = 17;
// Sets cycle through the packs as setNo % 3, so in 17 sets pack 0 gets six and packs 1 and 2 get
// five or six.
constexpr int kPacksPerGenre = 3;
// Part of every groupKey and of the manifest's generated label; changing it makes findByKey reject
// the keys written into older manifests.
const char* const kVersion = "1";

// ---------------------------------------------------------------- randomness
std::uint64_t mix (std::uint64_t x)
{
    // Scrambles a 64-bit value so that inputs differing in one bit give unrelated outputs; both
    // hashOf and the Rng seed pass through it.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Folds each part into a running value with mix, so order matters and {1, 2} hashes differently
// from {2, 1}; callers use distinct leading tags (77, 1000, 2000, 3000) so seed tuples for kits,
// sets, groups and files do not coincide.
std::uint64_t hashOf (std::initializer_list<std::uint64_t> parts)
{
    std::uint64_t h = 0x51ed2701ULL;
    for (auto p : parts)
        h = mix (h ^ p);
    return h;
}

// Small shift-xor generator whose state is scrambled by mix at construction; all draws are
// reproducible from the seed.
struct Rng
{
    std::uint64_t s;
    // The low bit is forced on so the state is never zero, because a zero state would stay zero
    // under the shift-xor steps.
    explicit Rng (std::uint64_t seed) : s (mix (seed) | 1) {}
    std::uint64_t next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        // The output is the state times an odd constant; the state itself still advances only
        // through the shifts.
        return s * 2685821657736338717ULL;
    }
    // Keeps the top 53 bits of next(), scaled so that the result is below 1.
    double uni() { return (double) (next() >> 11) * (1.0 / 9007199254740992.0); } // [0, 1)
    float bi() { return (float) (uni() * 2.0 - 1.0); }
    // Because uni() is below 1, the result lies in 0..n-1; below (3) gives 0, 1 or 2.
    int below (int n) { return (int) (uni() * n); }
    // Linear map of uni() into [lo, hi), e.g. range (140, 320) with uni 0.5 gives 230.
    double range (double lo, double hi) { return lo + (hi - lo) * uni(); }
};

// ------------------------------------------------------------------ filters
struct OnePole
{
    // a defaults to 1, so lp passes input straight through until setLp is called; y is the single
    // state shared by lp and hp.
    float a = 1, y = 0;
    // Coefficient from the exponential of the cutoff, clamped to 0.49 of the sample rate; for 300
    // Hz at 48000 Hz, a = 1 - exp(-0.0393) ≈ 0.0385.
    void setLp (float fc, double sr) { a = (float) (1.0 - std::exp (-kTwoPi * std::min<double> (fc, sr * 0.49) / sr)); }
    // Moves y a fraction a of the way toward x and returns it.
    float lp (float x) { return y += a * (x - y); }
    // High-pass as input minus low-pass; it advances the same y as lp, so each OnePole object is
    // used as either a low-pass or a high-pass, never both.
    float hp (float x) { return x - lp (x); }
};

// Two-integrator state-variable filter of which only the band-pass output is used; ic1 and ic2 are
// its integrator states.
struct Svf
{
    double a1 = 0, a2 = 0, a3 = 0, k = 1, ic1 = 0, ic2 = 0;
    void set (double fc, double q, double sr)
    {
        // Prewarped gain tan(pi fc / sr); the cutoff is clamped to 0.45 of the rate so that tan
        // stays finite and well behaved.
        const double g = std::tan (juce::MathConstants<double>::pi * std::min (fc, sr * 0.45) / sr);
        // Damping is the reciprocal of q, so a higher q narrows the band.
        k = 1.0 / q;
        a1 = 1.0 / (1.0 + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }
    float bp (float x)
    {
        const double v3 = x - ic2;
        const double v1 = a1 * ic1 + a2 * v3;
        const double v2 = ic2 + a2 * ic1 + a3 * v3;
        // Both integrator states become 2v - ic, the trapezoidal update that keeps the filter
        // stable for any cutoff below the clamp.
        ic1 = 2 * v1 - ic1;
        ic2 = 2 * v2 - ic2;
        // v1 is the band-pass output.
        return (float) v1;
    }
};

// ------------------------------------------------------------------- voices
// Each voice renders one hit into out (mono, from the hit's start).

float square (double phase) { return std::fmod (phase, 1.0) < 0.5 ? 1.0f : -1.0f; }

// Six square oscillators at fixed frequency ratios above base are mixed with noise, passed through
// two cascaded high-passes and a 15 kHz low-pass, then shaped by an exponential decay with a
// linear attack.
void metallic (std::vector<float>& out, double sr, float base, float decay, float hpHz, float noiseMix, Rng& rng,
               float attack = 0.0005f)
{
    static const double ratios[6] = { 1.0, 1.4471, 1.6170, 1.9265, 2.5028, 2.6637 };
    // Length is six decay constants plus 5 ms, capped at three seconds; decay 0.05 s at 48000 Hz
    // gives 0.305 s, or 14640 samples.
    const auto n = (size_t) std::min (sr * 3.0, sr * (decay * 6.0 + 0.005));
    out.assign (n, 0.0f);
    double ph[6];
    for (int i = 0; i < 6; ++i)
        ph[i] = rng.uni();
    OnePole h1, h2, lp;
    h1.setLp (hpHz, sr);
    // The second high-pass sits at 0.8 of the first cutoff, steepening the slope below it.
    h2.setLp (hpHz * 0.8f, sr);
    lp.setLp (15000.0f, sr);
    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / sr;
        float s = 0;
        for (int k = 0; k < 6; ++k)
        {
            ph[k] += base * ratios[k] / sr;
            s += square (ph[k]);
        }
        // noiseMix crossfades from the averaged squares (0) to pure noise (1).
        s = s / 6.0f * (1.0f - noiseMix) + rng.bi() * noiseMix;
        s = h2.hp (h1.hp (s));
        // Exponential decay multiplied by a ramp that reaches 1 at t = attack.
        const float env = (float) (std::exp (-t / decay) * std::min (1.0, t / attack));
        // The 2.5 gain only sets a working level; synthesiseFile later normalises the whole file
        // to its peakDb.
        out[i] = lp.lp (s) * env * 2.5f;
    }
}

// Fills out with one hit starting at sample 0, its length chosen per role. layer selects a variant
// of the voice, hit.var a per-hit variation, and tune scales pitch. Roles without their own case
// fall through to the percussion voice.
void renderVoice (Role role, int layer, const Kit& kit, float tune, const Hit& hit, double sr, Rng& rng,
                  std::vector<float>& out)
{
    switch (role)
    {
        case KICK:
        {
            // Layer 2 rings 1.6 times longer than the main kick.
            const float decay = layer == 2 ? kit.kickDecay * 1.6f : kit.kickDecay;
            // Six decay constants plus 10 ms, capped at 1.6 s.
            const auto n = (size_t) (sr * std::min (1.6, decay * 6.0 + 0.01));
            out.assign (n, 0.0f);
            double ph = 0;
            const float f0 = kit.kickStart * tune, f1 = kit.kickEnd * tune;
            const float drive = kit.kickDrive;
            for (size_t i = 0; i < n; ++i)
            {
                const double t = (double) i / sr;
                double s = 0;
                if (layer == 1) // top layer: short knock
                {
                    // Layer 1 is a knock four times the start pitch, a 12 ms sine plus a 3 ms
                    // noise burst.
                    ph += (f0 * 4.0) / sr;
                    s = std::sin (kTwoPi * ph) * std::exp (-t / 0.012) + rng.bi() * std::exp (-t / 0.003) * 0.8;
                }
                else
                {
                    // Pitch falls from f0 to f1 with time constant kickSweep; with f0 = 200, f1 =
                    // 50 and sweep 0.03 s it is about 105 Hz at t = 0.03. Layer 2 instead holds a
                    // steady 0.98 of f1.
                    const double f = layer == 2 ? f1 * 0.98 : f1 + (f0 - f1) * std::exp (-t / kit.kickSweep);
                    ph += f / sr;
                    // The attack ramp starts at 0.2 and reaches 1 after 0.8 ms, giving a quick but
                    // click-free onset.
                    s = std::sin (kTwoPi * ph) * std::exp (-t / decay) * std::min (1.0, t / 0.001 + 0.2);
                    if (layer == 0)
                        s += rng.bi() * std::exp (-t / 0.0025) * kit.kickClick;
                    // tanh saturation divided by tanh(drive), so an input of 1 still maps to 1
                    // whatever the drive.
                    s = std::tanh (s * drive) / std::tanh (drive);
                }
                out[i] = (float) s;
            }
            return;
        }
        case SNARE:
        case OFFSNARE:
        {
            // The off-snare uses a tone 0.85 times lower and a noise decay 0.6 times shorter than
            // the main snare.
            const bool off = role == OFFSNARE;
            const float tone = kit.snareTone * tune * (off ? 0.85f : 1.0f);
            const float nd = kit.snareNoiseDecay * (off ? 0.6f : 1.0f);
            // Length follows the noise decay only; the tone decay from kitFor is never longer than
            // the noise decay's range allows.
            const auto n = (size_t) (sr * (nd * 6.0 + 0.02));
            out.assign (n, 0.0f);
            OnePole lp, hp;
            // Layer 1 is brighter: a 1.4 times higher noise low-pass and a 2 kHz instead of 700 Hz
            // high-pass.
            lp.setLp (kit.snareNoiseLp * (layer == 1 ? 1.4f : 1.0f), sr);
            hp.setLp (layer == 1 ? 2000.0f : 700.0f, sr);
            // Layer 1 is pure noise, layer 2 pure tone, and the main layer uses the kit's mix.
            const float toneMix = layer == 1 ? 0.0f : (layer == 2 ? 1.0f : kit.snareToneMix);
            double p1 = 0, p2 = 0;
            for (size_t i = 0; i < n; ++i)
            {
                const double t = (double) i / sr;
                p1 += tone / sr;
                // A second partial at 1.47 times the tone thickens the body.
                p2 += tone * 1.47 / sr;
                const double body = (std::sin (kTwoPi * p1) + 0.6 * std::sin (kTwoPi * p2)) * std::exp (-t / kit.snareToneDecay);
                const double noise = hp.hp (lp.lp (rng.bi())) * std::exp (-t / nd) * 1.6;
                // The attack ramp starts at 0.1 and reaches 1 after 0.63 ms.
                out[i] = (float) (toneMix * body + (1.0f - toneMix) * noise) * (float) std::min (1.0, t / 0.0007 + 0.1);
            }
            return;
        }
        case CLAP:
        {
            // Layer 1 is a two-burst clap; the main layer uses the kit's three to five bursts.
            const int bursts = layer == 1 ? 2 : kit.clapBursts;
            // Start time of the final burst; four bursts 10 ms apart put it at 30 ms.
            const double last = kit.clapSpacing * (bursts - 1);
            const auto n = (size_t) (sr * (last + kit.clapTail * 6.0));
            out.assign (n, 0.0f);
            Svf bp;
            bp.set (kit.clapFreq * tune * (layer == 1 ? 1.5f : 1.0f), 1.4, sr);
            for (size_t i = 0; i < n; ++i)
            {
                const double t = (double) i / sr;
                double env = 0;
                for (int b = 0; b < bursts; ++b)
                {
                    const double tb = t - b * kit.clapSpacing;
                    // Every burst except the last decays in 4 ms; the last burst is the long tail
                    // handled below.
                    if (tb >= 0 && b < bursts - 1)
                        env = std::max (env, std::exp (-tb / 0.004));
                }
                // Envelopes are combined with max, not summed, so overlapping bursts do not build
                // up.
                if (t >= last)
                    env = std::max (env, std::exp (-(t - last) / kit.clapTail));
                // Band-passed noise with q 1.4 around clapFreq; layer 1 sits 1.5 times higher.
                out[i] = bp.bp (rng.bi()) * (float) env * 3.0f;
            }
            return;
        }
        case RIM:
        {
            const auto n = (size_t) (sr * (kit.rimDecay * 6.0 + 0.01));
            out.assign (n, 0.0f);
            double p1 = 0, p2 = 0;
            OnePole hp;
            hp.setLp (300.0f, sr);
            for (size_t i = 0; i < n; ++i)
            {
                const double t = (double) i / sr;
                p1 += kit.rimFreq * tune / sr;
                // A second partial at 0.273 of the rim frequency adds a low body under the square
                // click.
                p2 += kit.rimFreq * tune * 0.273 / sr;
                const double s = (0.7 * square (p1) + 0.5 * std::sin (kTwoPi * p2)) * std::exp (-t / kit.rimDecay)
                                 + rng.bi() * std::exp (-t / 0.0015) * 0.5;
                // tanh adds saturation, and the 300 Hz high-pass then strips low content.
                out[i] = hp.hp ((float) std::tanh (s * 1.5));
            }
            return;
        }
        case HAT:
            // Quiet hats (var 1) are 0.6 times shorter; layer 1 is 1.4 times longer and mostly
            // noise.
            metallic (out, sr, kit.hatBase * tune, kit.hatDecay * (hit.var == 1 ? 0.6f : 1.0f) * (layer == 1 ? 1.4f : 1.0f),
                      kit.hatHp, layer == 1 ? 0.8f : kit.hatNoise, rng);
            return;
        case OPENHAT:
            // The open hat takes a slower 2 ms attack and a slightly lower high-pass.
            metallic (out, sr, kit.hatBase * tune, kit.hatOpenDecay, kit.hatHp * 0.9f, kit.hatNoise, rng, 0.002f);
            return;
        case CYMBALS:
            // Cymbals sit 0.71 times below the hat base; var 1, the accented downbeat, rings 1.5
            // times longer.
            metallic (out, sr, kit.hatBase * 0.71f * tune, kit.cymDecay * (hit.var == 1 ? 1.5f : 1.0f),
                      4200.0f, 0.45f, rng, 0.003f);
            return;
        case SHAKER:
        {
            const float d = kit.shakerDecay * (hit.var == 1 ? 1.4f : 1.0f);
            const auto n = (size_t) (sr * (0.012 + d * 6.0));
            out.assign (n, 0.0f);
            Svf bp;
            bp.set (6500.0 * tune, 1.2, sr);
            for (size_t i = 0; i < n; ++i)
            {
                const double t = (double) i / sr;
                // Linear 12 ms rise, then exponential decay measured from the end of the rise.
                const double env = t < 0.012 ? t / 0.012 : std::exp (-(t - 0.012) / d);
                out[i] = bp.bp (rng.bi()) * (float) env * 2.5f;
            }
            return;
        }
        case PERC:
        case TOM:
        case IMPACT:
        case BREAK:
        case NONE:
        default:
        {
            // var 1 raises the pitch by 1.5 and var 2 lowers it to 0.75, so repeated percussion
            // hits vary.
            const float pitch = tune * (hit.var == 1 ? 1.5f : (hit.var == 2 ? 0.75f : 1.0f));
            if (kit.percKind == 1) // cowbell
            {
                // Fixed half-second voice regardless of the kit.
                const auto n = (size_t) (sr * 0.5);
                out.assign (n, 0.0f);
                Svf bp;
                bp.set (2600.0 * pitch, 1.1, sr);
                double p1 = 0, p2 = 0;
                for (size_t i = 0; i < n; ++i)
                {
                    const double t = (double) i / sr;
                    p1 += 540.0 * pitch / sr;
                    p2 += 800.0 * pitch / sr;
                    // Fast 12 ms transient plus a slower 90 ms ring, weighted 0.65 and 0.35.
                    const double env = 0.65 * std::exp (-t / 0.012) + 0.35 * std::exp (-t / 0.09);
                    // Two square oscillators at 540 and 800 Hz times pitch, band-passed around
                    // 2600 Hz.
                    out[i] = bp.bp ((square (p1) + square (p2)) * 0.5f) * (float) env * 2.0f;
                }
            }
            else if (kit.percKind == 2) // wood block / clave
            {
                const auto n = (size_t) (sr * 0.2);
                out.assign (n, 0.0f);
                double p = 0;
                for (size_t i = 0; i < n; ++i)
                {
                    const double t = (double) i / sr;
                    // Sine at eight times percFreq, decaying in 25 ms.
                    p += kit.percFreq * 8.0 * pitch / sr;
                    out[i] = (float) (std::sin (kTwoPi * p) * std::exp (-t / 0.025));
                }
            }
            else // conga
            {
                const auto n = (size_t) (sr * 1.0);
                out.assign (n, 0.0f);
                double p = 0;
                for (size_t i = 0; i < n; ++i)
                {
                    const double t = (double) i / sr;
                    // Pitch starts 30 % high and settles within a few multiples of 8 ms, the
                    // slight downward bend of a struck skin.
                    const double f = kit.percFreq * pitch * (1.0 + 0.3 * std::exp (-t / 0.008));
                    p += f / sr;
                    out[i] = (float) (std::sin (kTwoPi * p) * std::exp (-t / 0.16) + rng.bi() * std::exp (-t / 0.002) * 0.3);
                }
            }
            return;
        }
    }
}

// ----------------------------------------------------------------- patterns
struct GenreRecipe
{
    DemoGenre genre;
    // Roles that buildPlan may make groups for, in the order their group ids are assigned.
    std::vector<Role> roles;
    int lo2, hi2, lo4, hi4; // tempo ranges of feel 2 and feel 4 sets
    // Pack names indexed by SetPlan::packNo.
    const char* packs[kPacksPerGenre];
};

// A vector position here is the genreNo used by kitFor, barPattern and groupHits, whose branches
// test genreNo 0, 1 and 2, so reordering entries changes the sounds and patterns of every genre.
const std::vector<GenreRecipe>& genreDefs()
{
    static const std::vector<GenreRecipe> defs {
        { { "trap", "Trap", 4 }, { KICK, SNARE, OFFSNARE, CLAP, RIM, HAT, OPENHAT, PERC }, 64, 84, 130, 168,
          { "Eastside Vault", "Cold Plate", "Night Shift" } },
        { { "rnb", "R&B", 2 }, { KICK, SNARE, CLAP, RIM, HAT, OPENHAT, PERC }, 62, 86, 80, 104,
          { "Velvet Room", "Slow Glow", "Tape Cabinet" } },
        { { "house", "House", 4 }, { KICK, CLAP, RIM, HAT, OPENHAT, PERC, SHAKER, CYMBALS }, 59, 65, 118, 130,
          { "Warehouse Nine", "Deep Cuts", "Sunday Club" } },
    };
    return defs;
}

// Kit parameters seeded by (77, genre, pack), so every set of a pack starts from the same kit and
// buildPlan then varies a few fields per set. Draws are consumed in order, so inserting a draw
// shifts every later parameter.
Kit kitFor (int genreNo, int packNo)
{
    Rng r (hashOf ({ 77, (std::uint64_t) genreNo, (std::uint64_t) packNo }));
    Kit k;
    k.kickStart = (float) r.range (140, 320);
    k.kickEnd = (float) r.range (42, 62);
    k.kickSweep = (float) r.range (0.015, 0.06);
    // Genre 0 gets a long kick decay of 0.25 to 0.45 s; the others get 0.09 to 0.22 s.
    k.kickDecay = genreNo == 0 ? (float) r.range (0.25, 0.45) : (float) r.range (0.09, 0.22);
    k.kickClick = (float) r.range (0.05, 0.5);
    k.kickDrive = (float) r.range (1.0, 3.0);
    k.snareTone = (float) r.range (160, 260);
    k.snareToneDecay = (float) r.range (0.04, 0.1);
    k.snareNoiseDecay = (float) r.range (0.08, 0.22);
    k.snareNoiseLp = (float) r.range (4000, 11000);
    k.snareToneMix = (float) r.range (0.25, 0.6);
    // Three to five clap bursts.
    k.clapBursts = 3 + r.below (3);
    k.clapSpacing = (float) r.range (0.007, 0.012);
    k.clapTail = (float) r.range (0.08, 0.22);
    k.clapFreq = (float) r.range (900, 1800);
    k.rimFreq = (float) r.range (1300, 2000);
    k.rimDecay = (float) r.range (0.012, 0.03);
    k.hatBase = (float) r.range (260, 420);
    k.hatDecay = (float) r.range (0.025, 0.07);
    k.hatOpenDecay = (float) r.range (0.2, 0.5);
    k.hatHp = (float) r.range (5500, 8500);
    k.hatNoise = (float) r.range (0.1, 0.6);
    // Percussion kind cycles with pack and genre rather than being drawn; renderVoice reads 1 as
    // cowbell, 2 as wood block, anything else as conga.
    k.percKind = (packNo + genreNo) % 3;
    k.percFreq = (float) r.range (190, 330);
    k.shakerDecay = (float) r.range (0.03, 0.07);
    k.cymDecay = (float) r.range (0.8, 1.6);
    // Swing in sixteenth steps, added to odd steps by groupHits: 0.06 to 0.12 for genre 1, up to
    // 0.06 for genre 2, none for genre 0.
    k.swing = genreNo == 1 ? (float) r.range (0.06, 0.12) : (genreNo == 2 ? (float) r.range (0.0, 0.06) : 0.0f);
    return k;
}

using Steps = std::vector<std::pair<double, float>>; // step (16ths, may be fractional), velocity

// Returns one bar of hits as (step in sixteenths, velocity). variant picks the pattern, odd bars
// may alternate it, and the last bar of a multi-bar group may add a fill.
Steps barPattern (int genreNo, Role role, int variant, int bar, int bars, Rng& r)
{
    // A single-bar group never counts as a last bar, so it gets no fill; the hat roll below has
    // its own single-bar rule.
    const bool lastBar = bar == bars - 1 && bars > 1;
    const bool altBar = (bar % 2) == 1;
    Steps s;
    auto add = [&s] (std::initializer_list<int> steps, float v) {
        for (auto st : steps)
            s.push_back ({ (double) st, v });
    };
    switch (role)
    {
        case KICK:
        {
            if (genreNo == 2)
            {
                // Genre 2 kicks are four on the floor, with variant-dependent pickups on alternate
                // or last bars.
                add ({ 0, 4, 8, 12 }, 1.0f);
                if (variant % 3 == 1 && altBar)
                    add ({ 14 }, 0.45f);
                if (variant % 3 == 2 && lastBar)
                    add ({ 15 }, 0.5f);
                break;
            }
            static const int trap[6][4] = { { 0, 10, -1, -1 }, { 0, 7, 10, -1 }, { 0, 3, 10, 13 },
                                            { 0, 6, 11, -1 }, { 0, 8, 11, 14 }, { 0, 9, 12, -1 } };
            static const int rnb[5][4] = { { 0, 7, 10, -1 }, { 0, 3, 8, -1 }, { 0, 9, 11, -1 },
                                           { 0, 6, 10, 15 }, { 0, 8, 10, -1 } };
            // On odd bars the row advances by one or two; for genre 0 with variant 7 an even bar
            // uses row 1 (0, 7, 10) and an odd bar row (7 + 2) % 6 = 3 (0, 6, 11).
            const int idx = (variant + (altBar ? 1 + variant % 2 : 0)) % (genreNo == 0 ? 6 : 5);
            const int* row = genreNo == 0 ? trap[idx] : rnb[idx];
            for (int i = 0; i < 4; ++i)
                if (row[i] >= 0)
                    s.push_back ({ (double) row[i], i == 0 ? 1.0f : 0.8f });
            if (lastBar)
                add ({ 14 }, 0.7f);
            break;
        }
        case SNARE:
        case CLAP:
        {
            const int v = variant % 5;
            if (v == 4 && role == SNARE) // half-time: one backbeat per bar on beat 3
                add ({ 8 }, 1.0f);
            else
                add ({ 4, 12 }, 1.0f);
            // Ghost notes come with variant 1, or on every genre 1 snare that is not half-time.
            if (v == 1 || (genreNo == 1 && role == SNARE && v != 4))
                add ({ 7, 10, 15 }, 0.22f); // ghost notes
            // Variant 2 adds a three-step fill at the end of the last bar.
            if (v == 2 && lastBar)
                add ({ 13, 14, 15 }, 0.5f);
            if (v == 3 && role == CLAP && genreNo == 2)
                add ({ 15 }, 0.35f);
            break;
        }
        case RIM:
        {
            const int v = variant % 4;
            if (v == 0)
                add ({ 4, 12 }, 1.0f);
            else if (v == 1)
                add ({ 3, 6, 11, 14 }, 0.9f);
            else if (v == 2)
                add ({ 2, 7, 10, 15 }, 0.8f);
            else
                add ({ 6, 14 }, 1.0f);
            break;
        }
        case OFFSNARE:
        {
            const int v = variant % 3;
            if (v == 0)
                add ({ 7, 15 }, 0.7f);
            else if (v == 1)
                add ({ 11 }, 0.8f);
            else
                add ({ 3, 13 }, 0.6f);
            break;
        }
        case HAT:
        {
            const int v = variant % 4;
            // Genre 2 variants 0 and 1 play only the off-beat eighths.
            if (genreNo == 2 && v < 2)
                add ({ 2, 6, 10, 14 }, 1.0f); // off-beat hats
            else if (v == 0 || (genreNo == 1 && v == 1))
                for (int i = 0; i < 16; i += 2)
                    s.push_back ({ (double) i, i % 4 == 0 ? 1.0f : 0.7f });
            else
                for (int i = 0; i < 16; ++i)
                    s.push_back ({ (double) i, i % 4 == 0 ? 1.0f : (i % 2 == 0 ? 0.75f : 0.5f) });
            if (genreNo == 0 && (lastBar || (bars == 1 && v >= 2)))
            {
                // rolls: 32nds (or triplets) over the last beat
                s.erase (std::remove_if (s.begin(), s.end(), [] (auto& p) { return p.first >= 12; }), s.end());
                // Variant 3 rolls in triplets (12 hits at 12, 12.33, 12.67 and so on), otherwise
                // eight 32nds; velocity ramps up from 0.45 to about 0.8.
                const int div = v == 3 ? 3 : 2;
                for (int i = 0; i < 4 * div; ++i)
                    s.push_back ({ 12.0 + (double) i / div, 0.45f + 0.4f * (float) i / (4 * div) });
            }
            break;
        }
        case OPENHAT:
        {
            const int v = variant % 3;
            if (genreNo == 2 || v == 0)
                add ({ 2, 6, 10, 14 }, 0.9f);
            else if (v == 1)
                add ({ 6, 14 }, 0.9f);
            else
                add ({ 14 }, 1.0f);
            break;
        }
        case SHAKER:
            for (int i = 0; i < 16; ++i)
                s.push_back ({ (double) i, i % 4 == 2 ? 1.0f : (i % 2 == 0 ? 0.6f : 0.45f) });
            break;
        case CYMBALS:
        {
            // Even variants play on the quarter beats, odd ones on the off-beat eighths.
            if (variant % 2 == 0)
                add ({ 0, 4, 8, 12 }, 0.8f); // ride
            else
                add ({ 2, 6, 10, 14 }, 0.8f);
            // An extra full-velocity crash at the start of the first bar, which groupHits marks as
            // var 1 for a longer ring; it may coincide with the ride hit at step 0.
            if (bar == 0 && variant % 3 == 2)
                s.push_back ({ 0.0, 1.0f });
            break;
        }
        case PERC:
        case TOM:
        case IMPACT:
        case BREAK:
        case NONE:
        default:
        {
            static const int pats[5][5] = { { 0, 3, 6, 10, 13 }, { 2, 5, 8, 11, 14 }, { 3, 7, 11, -1, -1 },
                                            { 5, 13, -1, -1, -1 }, { 3, 6, 9, 12, 15 } };
            // The row shifts by one on odd bars, so two-bar percussion alternates patterns.
            const int* row = pats[(variant + (altBar ? 1 : 0)) % 5];
            for (int i = 0; i < 5; ++i)
                if (row[i] >= 0)
                    s.push_back ({ (double) row[i], 0.6f + 0.4f * (float) ((i * 7 + variant) % 3) / 2.0f });
            break;
        }
    }
    juce::ignoreUnused (r);
    return s;
}

// Roles whose files may be stereo and whose noise differs per channel.
bool stereoRole (Role r) { return r == HAT || r == OPENHAT || r == SHAKER || r == CYMBALS || r == PERC; }

// Peak level in dBFS for each role; buildPlan lowers it by up to 2.5 dB per group.
float basePeak (Role r)
{
    switch (r)
    {
        case KICK: return -1.5f;
        case SNARE: return -2.5f;
        case CLAP: return -3.5f;
        case RIM: return -6.0f;
        case OFFSNARE: return -7.0f;
        case HAT: return -8.0f;
        case OPENHAT: return -9.0f;
        case PERC: return -7.0f;
        case SHAKER: return -11.0f;
        case CYMBALS: return -10.0f;
        case TOM:
        case IMPACT:
        case BREAK:
        case NONE:
        default: return -6.0f;
    }
}

// Expands barPattern over the group's bars into hits with positions in bars, applying swing, a
// random velocity drop and the per-hit variation, then sorts them by position.
std::vector<Hit> groupHits (int genreNo, const Kit& kit, Role role, int variant, double bars, Rng& r)
{
    std::vector<Hit> hits;
    // Bars are rounded, with at least one; 0.4 bars would give one.
    const int nb = std::max (1, (int) std::lround (bars));
    for (int b = 0; b < nb; ++b)
        for (auto& [step, vel] : barPattern (genreNo, role, variant, b, nb, r))
        {
            Hit h;
            double st = step;
            // Only whole odd steps swing, so fractional roll steps keep their timing; swing 0.1
            // moves step 7 to 7.1, which is 0.44375 bars.
            const bool odd = std::abs (st - std::floor (st)) < 1e-9 && ((int) st % 2) == 1;
            if (odd)
                st += kit.swing;
            h.pos = b + st / 16.0;
            // Velocity drops by up to 15 % and is then kept within 0.05..1.
            h.vel = juce::jlimit (0.05f, 1.0f, vel * (1.0f - 0.15f * (float) r.uni()));
            // Percussion gets a random variation 0 to 2; hats below 0.6 velocity become short (1);
            // a full-velocity cymbal on step 0 becomes the long crash (1).
            h.var = role == PERC ? r.below (3) : (role == HAT && vel < 0.6f ? 1 : (role == CYMBALS && step == 0.0 && vel >= 1.0f ? 1 : 0));
            hits.push_back (h);
        }
    std::sort (hits.begin(), hits.end(), [] (const Hit& a, const Hit& b) { return a.pos < b.pos; });
    return hits;
}

std::vector<SetPlan> buildPlan()
{
    static const char* adjectives[] = { "Midnight", "Glass", "Velour", "Iron", "Neon", "Paper", "Amber", "Static",
                                        "Honey", "Concrete", "Silver", "Low", "Quiet", "Heavy", "Loose", "Bright" };
    static const char* nouns[] = { "Steps", "Drive", "Motion", "Pulse", "Alley", "Bounce", "Garden", "Signal",
                                   "Shuffle", "Engine", "Harbor", "Knock", "Circuit", "Window", "Ritual", "Tide" };
    std::vector<SetPlan> sets;
    // Group ids run from 1 across all genres and sets in plan order, so they depend on the whole
    // plan.
    int nextId = 1;
    const auto& defs = genreDefs();
    for (int gi = 0; gi < (int) defs.size(); ++gi)
    {
        const auto& d = defs[(size_t) gi];
        // Counts sets of each feel so that successive tempos spread across the range.
        int feelIndex[2] = { 0, 0 };
        for (int s = 0; s < kSetsPerGenre; ++s)
        {
            SetPlan set;
            Rng r (hashOf ({ 1000, (std::uint64_t) gi, (std::uint64_t) s }));
            set.genre = d.genre.id;
            set.setNo = s;
            set.packNo = s % kPacksPerGenre;
            set.pack = d.packs[set.packNo];
            // Feel alternates every three sets (sets 0 to 2 feel 2, 3 to 5 feel 4), and as the
            // pack cycles every three sets each pack gets both feels.
            set.feel = ((s / kPacksPerGenre) % 2) == 0 ? 2 : 4; // every pack has both feels
            const int fi = set.feel == 2 ? 0 : 1;
            const int k = feelIndex[fi]++;
            const int lo = set.feel == 2 ? d.lo2 : d.lo4, hi = set.feel == 2 ? d.hi2 : d.hi4;
            // (k * 5) % 9 picks one of nine slots, jittered by 0.2 to 0.8 of a slot, so the tempo
            // stays inside lo..hi; for a 64..84 range with k = 1 and uni 0.5 this gives 64 + 20 *
            // 5.5 / 9 ≈ 76.
            set.bpm = (int) std::lround (lo + (hi - lo) * (((k * 5) % 9) + 0.2 + 0.6 * r.uni()) / 9.0);
            // Pack 0 runs at 44100 Hz, pack 1 at 48000 Hz, and pack 2 alternates between them by
            // set.
            set.sampleRate = set.packNo == 0 ? 44100 : (set.packNo == 1 ? 48000 : (s % 2 == 0 ? 44100 : 48000));
            // Sets 3 and 10 run 1 to 2 % long, so their files are slightly longer than the nominal
            // bars.
            set.longFactor = (s % 7 == 3) ? 1.01 + 0.01 * r.uni() : 1.0;
            set.decade = set.packNo == 1 ? "90s" : (set.packNo == 2 ? (s % 2 == 0 ? "80s" : "00s") : "");
            // The name tables are indexed by set and genre, so a name is fixed by the set's
            // position in the plan.
            set.name = juce::String (adjectives[(s * 5 + gi * 3) % 16]) + " " + nouns[(s * 7 + gi) % 16];
            set.kit = kitFor (gi, set.packNo);
            // Per-set variation of a few kit fields on top of the shared pack kit.
            set.kit.kickStart *= (float) r.range (0.92, 1.08);
            set.kit.snareTone *= (float) r.range (0.94, 1.06);
            set.kit.hatDecay *= (float) r.range (0.85, 1.15);

            for (auto role : d.roles)
            {
                const bool always = role == KICK || role == HAT || (s % 4) == ((int) role % 4); // at least 4 groups per role
                // Each role draws from its own seed, so its choices do not depend on which other
                // roles made groups.
                Rng rr (hashOf ({ 2000, (std::uint64_t) gi, (std::uint64_t) s, (std::uint64_t) role }));
                // Roles that are not required make a group with probability 0.35.
                if (! always && rr.uni() >= 0.35)
                    continue;
                GroupPlan g;
                g.id = nextId++;
                g.role = role;
                // Variant 0 to 11; barPattern reduces it modulo each role's pattern count.
                g.variant = rr.below (12);
                const double pb = rr.uni();
                // bars of feel-2 sets are twice as long: no 4-bar groups there
                g.bars = set.feel == 2 ? (pb < 0.8 ? 1.0 : 2.0) : (pb < 0.55 ? 1.0 : (pb < 0.88 ? 2.0 : 4.0));
                const double pf = rr.uni();
                // One file with probability 0.74, two with 0.21, three with 0.05.
                const int nFiles = pf < 0.74 ? 1 : (pf < 0.95 ? 2 : 3);
                // Hits are computed once for the whole group; each file then keeps its own subset.
                const auto allHits = groupHits (gi, set.kit, role, g.variant, g.bars, rr);
                const float level = basePeak (role) + (float) rr.range (-2.5, 0.0);
                for (int f = 0; f < nFiles; ++f)
                {
                    FilePlan fp;
                    fp.layer = f;
                    fp.seed = hashOf ({ 3000, (std::uint64_t) gi, (std::uint64_t) s, (std::uint64_t) role, (std::uint64_t) f });
                    // a periodic part, or a layer, may be a shorter file repeating inside its group
                    const bool periodic = role == HAT || role == SHAKER || role == OPENHAT || role == CYMBALS || role == PERC;
                    const bool shorter = g.bars > 1.0 && (f > 0 || (periodic && rr.uni() < 0.85));
                    fp.bars = shorter ? 1.0 : g.bars;
                    // Only stereo-capable roles may be stereo, and then only when (pack + set +
                    // file) % 4 is 0.
                    fp.channels = stereoRole (role) && ((set.packNo + s + f) % 4 == 0) ? 2 : 1;
                    // layers sit below the main part so that the layered group stays below full scale
                    fp.peakDb = std::min (-1.05f, level - (nFiles == 1 ? 0.0f : (f == 0 ? 2.5f : 9.0f)));
                    for (const auto& h : allHits)
                    {
                        // Drops hits past the file's length, so a one-bar file inside a longer
                        // group keeps only the first bar's hits.
                        if (h.pos >= fp.bars - 1e-9)
                            continue;
                        if (f > 0 && h.vel < 0.55f) // layers reinforce the accents only
                            continue;
                        fp.hits.push_back (h);
                    }
                    // Keeps every file non-empty by falling back to the group's first hit.
                    if (fp.hits.empty())
                        fp.hits.push_back (allHits.front());
                    g.files.push_back (std::move (fp));
                }
                set.groups.push_back (std::move (g));
            }
            sets.push_back (std::move (set));
        }
    }
    return sets;
}

} // namespace

// ===================================================================== API

const std::vector<DemoGenre>& genres()
{
    // Copies the genres out of the recipes in recipe order, built once on first use.
    static const std::vector<DemoGenre> g = [] {
        std::vector<DemoGenre> v;
        for (auto& d : genreDefs())
            v.push_back (d.genre);
        return v;
    }();
    return g;
}

std::array<float, kNumRoles> roleLevelsFor (const juce::String& genre)
{
    // Forwards to the library's per-genre role levels.
    return zolt::roleLevelsFor (genre);
}

const std::vector<SetPlan>& plan()
{
    // Built once on first call; the references that findByKey and install hand out stay valid for
    // the program's life.
    static const std::vector<SetPlan> p = buildPlan();
    return p;
}

juce::String setFolder (const SetPlan& set)
{
    // Relative folder "<genre>/<pack>/<name> <bpm>bpm feel<feel>", e.g. ending in "76bpm feel2".
    return set.genre + "/" + set.pack + "/" + set.name + " " + juce::String (set.bpm) + "bpm feel" + juce::String (set.feel);
}

juce::String fileName (Role role, int index)
{
    // The first file of a role has no number and later ones are numbered from 2, e.g. index 1
    // gives "<role> 2.wav".
    return juce::String (roleName (role)) + (index > 0 ? " " + juce::String (index + 1) : juce::String()) + ".wav";
}

juce::String groupKey (const SetPlan& set, const GroupPlan& group)
{
    // Version, genre, set number, role and variant; each role appears once per set, so a key names
    // one group of the plan.
    return "demo" + juce::String (kVersion) + "/" + set.genre + "/" + juce::String (set.setNo) + "/" + roleName (group.role)
           + "/v" + juce::String (group.variant);
}

// Linear search of the plan by groupKey; the out parameters are written only when a match is
// found.
bool findByKey (const juce::String& key, const SetPlan*& setOut, const GroupPlan*& groupOut)
{
    for (const auto& s : plan())
        for (const auto& g : s.groups)
            if (groupKey (s, g) == key)
            {
                setOut = &s;
                groupOut = &g;
                return true;
            }
    return false;
}

// Renders one file as a seamless loop: each hit's voice is added at its position scaled to the
// file length, tails wrap to the start, and the result is DC-free and normalised to file.peakDb.
juce::AudioBuffer<float> synthesiseFile (const SetPlan& set, const GroupPlan& group, const FilePlan& file,
                                         double bpm, double sr, double lengthFactor)
{
    // Four beats of 60 / bpm seconds per bar; one bar at 120 BPM and 48000 Hz gives 96000 samples.
    const auto n = std::llround (file.bars * 240.0 / bpm * lengthFactor * sr);
    // At least one sample so the buffer is valid even for a zero length.
    juce::AudioBuffer<float> out (file.channels, (int) std::max<std::int64_t> (1, n));
    out.clear();
    if (n <= 0)
        return out;
    std::vector<float> voice;
    for (size_t hi = 0; hi < file.hits.size(); ++hi)
    {
        const auto& h = file.hits[hi];
        // Start positions scale with the actual length, so swing and roll timing follow any tempo
        // or length factor.
        const auto start = std::llround (h.pos / file.bars * (double) n);
        // Velocity curve with exponent 1.4; velocity 0.5 gives a gain of about 0.38.
        const float gain = std::pow (h.vel, 1.4f);
        // The pan seed leaves out the channel, so both channels of a hit agree on one pan.
        Rng pr (hashOf ({ file.seed, 99, hi }));
        const float pan = file.channels > 1 ? (float) pr.range (-0.35, 0.35) : 0.0f;
        for (int c = 0; c < file.channels; ++c)
        {
            // Each channel draws its own noise for the same hit.
            Rng rng (hashOf ({ file.seed, hi, (std::uint64_t) c }));
            // tonal voices stay identical in both channels; noise differs per channel for width
            if (c > 0 && ! stereoRole (group.role))
                rng = Rng (hashOf ({ file.seed, hi, 0 }));
            renderVoice (group.role, file.layer, set.kit, 1.0f, h, sr, rng, voice);
            if (group.role == KICK || group.role == OPENHAT)
            {
                // mono voices, as on the machines: the next hit chokes this one's tail
                const auto& nextHit = file.hits[(hi + 1) % file.hits.size()];
                auto next = std::llround (nextHit.pos / file.bars * (double) n) + (hi + 1 == file.hits.size() ? n : 0);
                // At least one sample of room, even when two hits share a position.
                const auto room = std::max<std::int64_t> (1, next - start);
                if ((std::int64_t) voice.size() > room)
                {
                    // Up to a 4 ms linear fade-out, shorter if the room is smaller, ending at zero
                    // on the last kept sample.
                    const auto fade = std::min<std::int64_t> (room, std::llround (0.004 * sr));
                    voice.resize ((size_t) room);
                    for (std::int64_t i = 0; i < fade; ++i)
                        voice[(size_t) (room - 1 - i)] *= (float) i / (float) fade;
                }
            }
            // Pan within ±0.35 gives the left channel 1 - pan and the right 1 + pan, so 0.65 to
            // 1.35.
            const float g = gain * (file.channels > 1 ? (c == 0 ? 1.0f - pan : 1.0f + pan) : 1.0f);
            float* d = out.getWritePointer (c);
            // The modulo keeps the start inside the buffer when the rounding lands exactly on n.
            auto idx = start % n;
            for (size_t i = 0; i < voice.size(); ++i)
            {
                d[idx] += voice[i] * g; // tails wrap around the loop end
                if (++idx == n)
                    idx = 0;
            }
        }
    }
    // no DC: a loop's only DC is its mean
    for (int c = 0; c < out.getNumChannels(); ++c)
    {
        double mean = 0;
        const float* d = out.getReadPointer (c);
        for (std::int64_t i = 0; i < n; ++i)
            mean += d[i];
        mean /= (double) n;
        // Subtracting each channel's mean removes its DC.
        juce::FloatVectorOperations::add (out.getWritePointer (c), (float) -mean, (int) n);
    }
    float peak = 0;
    for (int c = 0; c < out.getNumChannels(); ++c)
        peak = std::max (peak, out.getMagnitude (c, 0, (int) n));
    // Scales so that the loudest channel peaks at peakDb; an all-silent file is left unscaled.
    if (peak > 0)
        out.applyGain (juce::Decibels::decibelsToGain (file.peakDb) / peak);
    return out;
}

namespace
{
// Peak of the files layered and repeated over len samples.
float layeredPeak (const std::vector<juce::AudioBuffer<float>>& files, std::int64_t len)
{
    // Sums the files sample by sample over two channels, each indexed modulo its own length so
    // shorter files repeat; mono files feed both channels.
    float peak = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (std::int64_t m = 0; m < len; ++m)
        {
            float v = 0.0f;
            for (const auto& f : files)
                v += f.getSample (std::min (c, f.getNumChannels() - 1), (int) (m % f.getNumSamples()));
            peak = std::max (peak, std::abs (v));
        }
    return peak;
}

// One buffer per FilePlan, in the order of group.files.
std::vector<juce::AudioBuffer<float>> synthesiseFiles (const SetPlan& set, const GroupPlan& group, double bpm, double sr,
                                                       double lengthFactor)
{
    std::vector<juce::AudioBuffer<float>> files;
    for (const auto& f : group.files)
        files.push_back (synthesiseFile (set, group, f, bpm, sr, lengthFactor));
    return files;
}

// Gain that keeps the layered group at or below -1 dBFS, measured on the files as installed.
float groupTrim (const std::vector<juce::AudioBuffer<float>>& nativeFiles, const SetPlan& set, const GroupPlan& group)
{
    // A single file is already normalised to at most -1.05 dBFS, so it needs no trim.
    if (nativeFiles.size() < 2)
        return 1.0f;
    // Uses the installed tempo, rate and long factor, so the trim matches what the written files
    // add up to.
    const auto len = std::llround (group.bars * 240.0 / set.bpm * set.longFactor * set.sampleRate);
    const float peak = layeredPeak (nativeFiles, len);
    const float limit = juce::Decibels::decibelsToGain (-1.05f);
    // Only reduces; e.g. a layered peak twice the limit gives a trim of 0.5.
    return peak > limit ? limit / peak : 1.0f;
}
} // namespace

// Mixes every file of the group into a stereo loop at the requested tempo and rate, each scaled by
// the trim the installed files received.
juce::AudioBuffer<float> synthesiseGroup (const SetPlan& set, const GroupPlan& group, double bpm, double sr)
{
    const auto len = std::llround (group.bars * 240.0 / bpm * sr);
    juce::AudioBuffer<float> acc (2, (int) std::max<std::int64_t> (1, len));
    acc.clear();
    // The trim is measured on a native-settings rendering so it equals the installed one, even
    // though the mix below is rendered at other settings with no long factor.
    const float trim = groupTrim (synthesiseFiles (set, group, set.bpm, set.sampleRate, set.longFactor), set, group);
    for (auto& a : synthesiseFiles (set, group, bpm, sr, 1.0))
    {
        a.applyGain (trim);
        const auto t = (std::int64_t) a.getNumSamples();
        for (int c = 0; c < 2; ++c)
        {
            const float* src = a.getReadPointer (std::min (c, a.getNumChannels() - 1));
            float* dst = acc.getWritePointer (c);
            for (std::int64_t m = 0; m < len; ++m)
                dst[m] += src[m % t];
        }
    }
    return acc;
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sr, int bits)
{
    // Every failure returns false without raising.
    if (! file.getParentDirectory().createDirectory())
        return false;
    // juce::FileOutputStream writes at the end of an existing file, so an old file is removed
    // first.
    if (file.exists() && ! file.deleteFile())
        return false;
    auto os = std::make_unique<juce::FileOutputStream> (file);
    if (! os->openedOk())
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> w (
        wav.createWriterFor (os.get(), sr, (unsigned int) audio.getNumChannels(), bits, {}, 0));
    if (w == nullptr)
        return false;
    os.release(); // the writer owns the stream now
    if (! w->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
        return false;
    // Destroying the writer finishes the WAV header and closes the stream before the file is
    // checked.
    w.reset();
    return file.existsAsFile();
}

// Creates the Drums folder and every set folder, builds the sets on two threads through build,
// then sums their sizes into a report and writes manifest.json from the results in plan order.
// Returns an empty string on success or the first error message.
juce::String writeLibrary (const juce::File& root, const juce::StringArray& setFolders,
                           const std::function<void (size_t, const juce::File&, BuiltSet&)>& build,
                           const juce::String& generated, const juce::StringArray& genreIds,
                           const juce::String& failure, InstallReport* report)
{
    const auto drums = root.getChildFile ("Drums");
    if (! drums.createDirectory() || ! drums.isDirectory() || ! drums.hasWriteAccess())
        return "cannot create the library folder " + drums.getFullPathName();
    // folders first (serially), so that the workers never race to create a shared parent
    for (const auto& folder : setFolders)
        if (! drums.getChildFile (folder).createDirectory())
            return "cannot create " + drums.getChildFile (folder).getFullPathName();

    // Sets are independent: two workers share them out; the results are collected in plan order,
    // so the output does not depend on the scheduling.
    const auto count = (size_t) setFolders.size();
    // One slot per set, each written only by the worker that claimed its index.
    std::vector<BuiltSet> results (count);
    std::atomic<size_t> next { 0 };
    std::atomic<bool> failed { false };
    auto worker = [&] {
        // fetch_add hands out each index once; once any build fails, workers stop claiming new
        // sets.
        for (size_t i; ! failed.load() && (i = next.fetch_add (1)) < count;)
        {
            build (i, drums, results[i]);
            if (results[i].error.isNotEmpty())
                failed = true;
        }
    };
    {
        // The calling thread is the second worker; joining before reading results makes every
        // write to results visible.
        std::thread helper (worker);
        worker();
        helper.join();
    }

    std::vector<ManifestSet> out;
    InstallReport rep;
    for (auto& r : results)
    {
        // Indices are claimed in increasing order and the join waits for all claimed sets, so
        // every set before the first failure is built and this returns that failure's message
        // before any unbuilt slot.
        if (r.error.isNotEmpty())
            return r.error;
        rep.bytes += r.bytes;
        rep.files += r.files;
        rep.groups += (int) r.ms.groups.size();
        ++rep.sets;
        out.push_back (std::move (r.ms));
    }
    if (failed)
        return failure;
    const auto manifest = root.getChildFile ("manifest.json");
    const auto text = manifestText (generated, {}, genreIds, out);
    // The manifest is written through the library's atomic write.
    if (auto err = writeAtomically (manifest, text); err.isNotEmpty())
        return err;
    rep.bytes += manifest.getSize();
    rep.manifest = manifest;
    // The report is filled only on success.
    if (report != nullptr)
        *report = rep;
    return {};
}

juce::String install (const juce::File& dest, InstallReport* report)
{
    // A default juce::File is refused as a destination.
    if (dest == juce::File())
        return "no destination folder";
    const auto& sets = plan();
    juce::StringArray folders;
    for (const auto& set : sets)
        folders.add (setFolder (set));
    // For each group, renders the files at the set's native settings, applies the group trim,
    // writes 24-bit WAVs, reads each back and analyses it for the manifest; any write or read
    // failure sets r.error and stops the set.
    auto buildSet = [&sets] (size_t index, const juce::File& drums, BuiltSet& r) {
        const auto& set = sets[index];
        auto& ms = r.ms;
        ms.genre = set.genre;
        ms.pack = set.pack;
        ms.name = set.name;
        ms.decade = set.decade;
        ms.bpm = set.bpm;
        ms.feel = set.feel;
        std::vector<std::vector<StemAudio>> audio;
        std::vector<std::vector<double>> bars;
        for (const auto& g : set.groups)
        {
            ManifestSet::Group mg;
            mg.id = g.id;
            mg.key = groupKey (set, g);
            mg.role = g.role;
            audio.emplace_back();
            bars.emplace_back();
            auto bufs = synthesiseFiles (set, g, set.bpm, set.sampleRate, set.longFactor);
            const float trim = groupTrim (bufs, set, g);
            for (size_t fi = 0; fi < g.files.size(); ++fi)
            {
                const auto rel = setFolder (set) + "/" + fileName (g.role, (int) fi);
                const auto file = drums.getChildFile (rel);
                auto& buf = bufs[fi];
                // The trim is applied before writing, so the files on disk are the ones groupTrim
                // measured.
                buf.applyGain (trim);
                if (! writeWav (file, buf, set.sampleRate, 24))
                {
                    r.error = "cannot write " + file.getFullPathName();
                    return;
                }
                StemAudio a;
                // Analysis runs on the audio as read back from disk, after 24-bit conversion.
                if (! StemAnalyser::read (file, a))
                {
                    r.error = "cannot read back " + file.getFullPathName();
                    return;
                }
                auto fa = StemAnalyser::analyseFile (a, set.bpm);
                fa.bars = g.files[fi].bars; // nominal, also for the sets that run long
                bars.back().push_back (fa.bars);
                audio.back().push_back (std::move (a));
                mg.files.push_back ({ rel, fa });
                r.bytes += file.getSize();
                ++r.files;
            }
            ms.groups.push_back (std::move (mg));
        }
        // Set-level analysis over all groups' audio and nominal bars.
        analyseInto (ms, audio, bars);
    };
    juce::StringArray ids;
    for (auto& g : genres())
        ids.add (g.id);
    // The library goes into dest/Brenwick/Kavrin, with the audio under Drums and the manifest
    // beside it.
    return writeLibrary (dest.getChildFile ("Brenwick").getChildFile ("Kavrin"), folders, buildSet,
                         "kavrin-stems demo " + juce::String (kVersion), ids, "the library could not be written", report);
}

juce::String renderTruth (const juce::File& manifestFile, int groupId, double bpm, double sr, const juce::File& out)
{
    // Written as negated ranges so that NaN is rejected too.
    if (! (bpm >= 20.0 && bpm <= 400.0))
        return "tempo must lie between 20 and 400 BPM";
    if (! (sr >= 8000.0 && sr <= 384000.0))
        return "sample rate must lie between 8000 and 384000 Hz";
    Manifest m;
    if (auto err = m.load (manifestFile); err.isNotEmpty())
        return err;
    const auto* g = m.group (groupId);
    if (g == nullptr)
        return "no group " + juce::String (groupId) + " in " + manifestFile.getFullPathName();
    const SetPlan* set = nullptr;
    const GroupPlan* gp = nullptr;
    // Keys from another tool version, or from groups not in this plan, are rejected.
    if (! findByKey (g->key, set, gp))
        return "group " + juce::String (groupId) + " is not a demo group of this tool version (key \"" + g->key + "\")";
    const auto audio = synthesiseGroup (*set, *gp, bpm, sr);
    // The reference render is written as 32-bit WAV.
    if (! writeWav (out, audio, sr, 32))
        return "cannot write " + out.getFullPathName();
    return {};
}
} // namespace zolt::demo
