// Fidelity of loop stretching against native truth. A synthetic drum pattern
// (kick, snare, hats, open hats, percussion) is rendered natively at 120 BPM
// as the stem, and natively at 120 / ratio BPM as the truth; the stem is
// rendered to the new tempo by the renderer (stretched lane) and compared with
// the truth: onset error (median and maximum, ms) of every hit, and the
// correlation of 5 ms RMS envelopes. Targets: median onset error <= 2 ms,
// correlation >= 0.9. Args: ratio x 100, block seconds x 1000 (60 = default).
// The demo library's benchmarks measure on our own synthesis; BM_RealKitFidelity
// measures on loops played from recorded drum kits ("kavrin-stems realkit"),
// skipped when no kit is installed. --benchmark_filter=RealKit runs it alone,
// --benchmark_filter=-RealKit everything else.

#include "bench_render_util.h"
#include "bench_demo_library.h"
#include "bench_realkit_pack.h"
#include "kavrin-stems/DemoSynth.h"
#include "kavrin-stems/RealKit.h"
#include "render/LoopResampler.h"
#include "render/LoopStretcher.h"
#include "render/Renderer.h"
#include "render/SliceStretch.h"
#include "render/OnsetFinder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ctime>
#include <functional>

using namespace benchrender;

namespace
{
constexpr double kSr = 48000.0;
constexpr double kSetBpm = 120.0;
constexpr double kBars = 2.0;

std::vector<Event> drumPattern()
{
    std::vector<Event> ev;
    for (auto h : { Hit::kick, Hit::snare, Hit::hat, Hit::openhat, Hit::perc })
        for (const auto& e : onePart (h, kBars))
            ev.push_back (e);
    return ev;
}

/** Mono sum. */
std::vector<float> mono (const juce::AudioBuffer<float>& b)
{
    std::vector<float> v ((size_t) b.getNumSamples());
    for (int t = 0; t < b.getNumSamples(); ++t)
        v[(size_t) t] = 0.5f * (b.getSample (0, t) + b.getSample (1, t));
    return v;
}

/** 1 ms smoothed magnitude of the first difference (so that the low tails of
    kicks do not mask quieter hits), wrapping (the signal is a loop). */
std::vector<float> smoothEnv (const std::vector<float>& signal)
{
    std::vector<float> x (signal.size());
    for (size_t t = 0; t < x.size(); ++t)
        x[t] = signal[t] - signal[(t + x.size() - 1) % x.size()];
    const int w = (int) (0.001 * kSr);
    const auto n = (int) x.size();
    std::vector<float> e (x.size());
    double acc = 0.0;
    for (int t = -w + 1; t <= 0; ++t)
        acc += std::abs (x[(size_t) ((t + n) % n)]);
    for (int t = 0; t < n; ++t)
    {
        if (t > 0)
            acc += std::abs (x[(size_t) t]) - std::abs (x[(size_t) ((t - w + n) % n)]);
        e[(size_t) t] = (float) (acc / w);
    }
    return e;
}

/** Onset near an expected position: the steepest rise of the 1 ms envelope within +-10 ms. */
double onsetNear (const std::vector<float>& env, double expected)
{
    const auto n = (int) env.size();
    const int r = (int) (0.010 * kSr), d = (int) (0.0005 * kSr);
    const auto c = (int) std::llround (expected);
    auto at = [&] (int t) { return env[(size_t) ((t % n + n) % n)]; };
    int best = c;
    float bestRise = -1.0f;
    for (int t = c - r; t <= c + r; ++t)
        if (const float rise = at (t + d) - at (t - d); rise > bestRise)
        {
            bestRise = rise;
            best = t;
        }
    return best;
}

/** Where the group's planned hits (velocity above 0.3) fall at tempo bpm and the rate, in
    samples, sorted, each once, before length: rounded to 1/64 of a beat (where to look for
    a hit), or exactly where the synthesiser places them. */
std::vector<double> plannedHits (const zolt::demo::GroupPlan& gp, double bpm, double rate, size_t length,
                                 bool exact = false)
{
    std::vector<double> hits;
    for (const auto& f : gp.files)
        for (double rep = 0.0; rep < gp.bars - 1e-9; rep += f.bars)
            for (const auto& h : f.hits)
                if (h.vel > 0.3f)
                {
                    const double beat = exact ? (rep + h.pos) * 4.0 : std::round ((rep + h.pos) * 4.0 * 64.0) / 64.0;
                    if (const double at = beat * 60.0 / bpm * rate; at < (double) length)
                        hits.push_back (at);
                }
    std::sort (hits.begin(), hits.end());
    hits.erase (std::unique (hits.begin(), hits.end()), hits.end());
    return hits;
}

std::vector<double> rmsEnvelope (const std::vector<float>& x)
{
    const int w = (int) (0.005 * kSr);
    std::vector<double> e;
    for (size_t t = 0; t + (size_t) w <= x.size(); t += (size_t) w)
    {
        double s = 0.0;
        for (int k = 0; k < w; ++k)
            s += (double) x[t + (size_t) k] * x[t + (size_t) k];
        e.push_back (std::sqrt (s / w));
    }
    return e;
}

double correlation (const std::vector<double>& a, const std::vector<double>& b)
{
    const auto n = std::min (a.size(), b.size());
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i)
    {
        ma += a[i];
        mb += b[i];
    }
    ma /= (double) n;
    mb /= (double) n;
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i)
    {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / std::sqrt (aa * bb);
}

struct Fixture
{
    juce::File root;
    zolt::Manifest m;
    int group = 0;
    Fixture()
    {
        root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kavrin_bench_fidelity", "");
        root.createDirectory();
        m.root = root;
        zolt::StemSet s;
        s.genre = "trap";
        s.name = "fidelity";
        s.bpm = (int) kSetBpm;
        zolt::StemGroup g;
        g.id = group = 1;
        g.role = zolt::BREAK;
        g.bars = kBars;
        zolt::StemFile f;
        f.file = "Drums/pattern.wav";
        const auto audio = pattern (drumPattern(), kBars, kSetBpm, kSr);
        writeWav (root.getChildFile (f.file), audio, kSr);
        f.sr = (int) kSr;
        f.frames = audio.getNumSamples();
        f.bars = kBars;
        g.files.push_back (f);
        s.groups.push_back (g);
        m.sets.push_back (s);
        m.buildIndex();
    }
    ~Fixture() { root.deleteRecursively(); }
};

void BM_StretchFidelity (benchmark::State& st)
{
    static Fixture f;
    const double ratio = (double) st.range (0) / 100.0; // output length / input length
    const double hostBpm = kSetBpm / ratio;
    zolt::RenderOptions o;
    o.levelLanes = false;
    o.stretchBlockSeconds = (double) st.range (1) / 1000.0;
    zolt::Renderer r (f.m);
    zolt::GenLane lane;
    lane.group = f.group;

    std::shared_ptr<const zolt::RenderedLane> out;
    for (auto _ : st)
        out = r.renderLane (lane, 2, hostBpm, (int) kBars, o, {});

    const auto truthAudio = pattern (drumPattern(), kBars, hostBpm, kSr);
    const auto y = mono (out->audio);
    const auto x = mono (truthAudio);
    const auto ey = smoothEnv (y), ex = smoothEnv (x);

    std::vector<double> beats;
    for (const auto& e : drumPattern())
        beats.push_back (e.beat);
    std::sort (beats.begin(), beats.end());
    beats.erase (std::unique (beats.begin(), beats.end()), beats.end());
    std::vector<double> errors;
    double detectorMax = 0.0; // the detector's own error on the truth, for reference
    for (double beat : beats)
    {
        const double expected = beat * 60.0 / hostBpm * kSr;
        errors.push_back (std::abs (onsetNear (ey, expected) - onsetNear (ex, expected)) / kSr * 1000.0);
        detectorMax = std::max (detectorMax, std::abs (onsetNear (ex, expected) - expected) / kSr * 1000.0);
    }
    std::sort (errors.begin(), errors.end());
    st.counters["onset_med_ms"] = errors[errors.size() / 2];
    st.counters["onset_max_ms"] = errors.back();
    st.counters["env_corr"] = correlation (rmsEnvelope (y), rmsEnvelope (x));
    st.counters["truth_detect_max_ms"] = detectorMax;
    st.counters["onsets"] = (double) errors.size();
}
const benchdemo::Demo& demo()
{
    return benchdemo::demoLibrary ("kavrin_bench_demo");
}

/** Calls fn (set, group, set plan, group plan) for every group of whole bars that the demo
    synthesiser can rebuild (its truth at any tempo). */
template <typename Fn>
void forEachDemoGroup (Fn&& fn)
{
    for (const auto& set : demo().m.sets)
        for (const auto& g : set.groups)
        {
            const zolt::demo::SetPlan* sp = nullptr;
            const zolt::demo::GroupPlan* gp = nullptr;
            if (zolt::demo::findByKey (g.key, sp, gp) && g.bars >= 1.0 && std::floor (g.bars) == g.bars)
                fn (set, g, *sp, *gp);
        }
}

/** The group rendered as a lane at the set's tempo / ratio; adds the CPU time taken to cpuMs. */
std::shared_ptr<const zolt::RenderedLane> renderTimed (const zolt::Renderer& r, const zolt::StemSet& set,
                                                       const zolt::StemGroup& g, double ratio,
                                                       const zolt::RenderOptions& o, double& cpuMs)
{
    zolt::GenLane lane;
    lane.group = g.id;
    const auto c0 = std::clock();
    auto out = r.renderLane (lane, set.feel, set.bpm / ratio, (int) g.bars, o, {});
    cpuMs += 1000.0 * (double) (std::clock() - c0) / CLOCKS_PER_SEC;
    return out;
}

/** Stretched lanes of the demo library's trap groups (KICK, SNARE, CLAP, HAT of
    the first three trap sets) against the group re-synthesised natively at the
    target tempo (what "kavrin-stems truth" writes). Onsets come from the
    groups' own patterns. Args: ratio x 100, block seconds x 1000, output rate
    (48000, or 96000: the stems' own 44.1 or 48 kHz stretched there and brought
    up once). */
void BM_DemoStretchFidelity (benchmark::State& st)
{
    const auto& d = demo();
    if (! d.ok)
    {
        st.SkipWithError ("demo library could not be made");
        return;
    }
    const double ratio = (double) st.range (0) / 100.0;
    const double outRate = (double) st.range (2);
    zolt::RenderOptions o;
    o.levelLanes = false;
    o.sampleRate = outRate;
    o.stretchBlockSeconds = (double) st.range (1) / 1000.0;
    zolt::Renderer r (d.m);
    double cpuMs = 0.0;

    std::vector<double> errors, corrs;
    double detectorMax = 0.0;
    int lanes = 0;
    for (auto _ : st)
    {
        std::vector<juce::String> trapSets;
        forEachDemoGroup ([&] (const zolt::StemSet& set, const zolt::StemGroup& g, const zolt::demo::SetPlan& plan,
                               const zolt::demo::GroupPlan& groupPlan) {
            if (set.genre != "trap")
                return;
            if (std::find (trapSets.begin(), trapSets.end(), set.name) == trapSets.end())
            {
                if (trapSets.size() >= 3)
                    return; // the first three trap sets
                trapSets.push_back (set.name);
            }
            if (g.role != zolt::KICK && g.role != zolt::SNARE && g.role != zolt::CLAP && g.role != zolt::HAT)
                return;
            const auto* sp = &plan;
            const auto* gp = &groupPlan;
            const double hostBpm = set.bpm / ratio;
            auto out = renderTimed (r, set, g, ratio, o, cpuMs);
            if (out == nullptr)
                return;
            ++lanes;
                const auto truth = zolt::demo::synthesiseGroup (*sp, *gp, hostBpm, outRate);
                const auto y = mono (out->audio);
                const auto x = mono (truth);
                const auto ey = smoothEnv (y), ex = smoothEnv (x);
                for (double expected : plannedHits (*gp, hostBpm, outRate, y.size()))
                {
                    errors.push_back (std::abs (onsetNear (ey, expected) - onsetNear (ex, expected)) / outRate * 1000.0);
                    detectorMax = std::max (detectorMax, std::abs (onsetNear (ex, expected) - expected) / outRate * 1000.0);
                }
                corrs.push_back (correlation (rmsEnvelope (y), rmsEnvelope (x)));
        });
    }
    std::sort (errors.begin(), errors.end());
    std::sort (corrs.begin(), corrs.end());
    if (errors.empty())
    {
        st.SkipWithError ("no demo lanes");
        return;
    }
    st.counters["onset_med_ms"] = errors[errors.size() / 2];
    st.counters["onset_max_ms"] = errors.back();
    st.counters["env_corr_median"] = corrs[corrs.size() / 2];
    st.counters["env_corr_min"] = corrs.front();
    st.counters["truth_detect_max_ms"] = detectorMax;
    st.counters["onsets"] = (double) errors.size();
    st.counters["lanes"] = lanes;
    st.counters["render_cpu_ms_per_lane"] = lanes > 0 ? cpuMs / lanes : 0.0;
}
BENCHMARK (BM_DemoStretchFidelity)
    ->ArgsProduct ({ { 80, 90, 110, 125 }, { 60 }, { 48000, 96000 } })
    ->ArgsProduct ({ { 80, 125 }, { 120 }, { 48000 } })
    ->Unit (benchmark::kMillisecond)->Iterations (1);

namespace engines
{
/** 1 ms smoothed magnitude of a mono signal. */
std::vector<float> magnitude (const std::vector<float>& x)
{
    const int w = (int) (0.001 * kSr);
    std::vector<float> e (x.size(), 0.0f);
    double acc = 0.0;
    for (size_t t = 0; t < x.size(); ++t)
    {
        acc += std::abs (x[t]);
        if (t >= (size_t) w)
            acc -= std::abs (x[t - (size_t) w]);
        e[t] = (float) (acc / w);
    }
    return e;
}

/** 10-90 % rise time (ms) of the envelope from an onset to its peak within 30 ms. */
double riseMs (const std::vector<float>& env, double onset)
{
    const auto n = (std::int64_t) env.size();
    const auto from = std::clamp<std::int64_t> ((std::int64_t) onset - (std::int64_t) (0.002 * kSr), 0, n - 1);
    const auto to = std::min<std::int64_t> (n, from + (std::int64_t) (0.030 * kSr));
    float peak = 0.0f;
    for (auto t = from; t < to; ++t)
        peak = std::max (peak, env[(size_t) t]);
    std::int64_t t10 = -1, t90 = -1;
    for (auto t = from; t < to; ++t)
    {
        if (t10 < 0 && env[(size_t) t] >= 0.1f * peak)
            t10 = t;
        if (t90 < 0 && env[(size_t) t] >= 0.9f * peak)
            t90 = t;
    }
    return t10 >= 0 && t90 >= 0 ? (double) (t90 - t10) / kSr * 1000.0 : 0.0;
}

double energy (const std::vector<float>& x, std::int64_t a, std::int64_t b)
{
    double e = 0.0;
    const auto n = (std::int64_t) x.size();
    for (auto t = a; t < b; ++t)
    {
        const double v = x[(size_t) (((t % n) + n) % n)];
        e += v * v;
    }
    return e;
}

/** Worst energy in the 20 ms before a hit (up to 1 ms before it) against the hit's first 20 ms,
    dB, not below -60 dB (truth against itself reads down to there: the measure's floor). */
double worstPreEcho (const std::vector<float>& x, const std::vector<double>& hits)
{
    const auto w = (std::int64_t) (0.020 * kSr), gap = (std::int64_t) (0.001 * kSr);
    double worst = -60.0;
    for (double h : hits)
    {
        const auto on = (std::int64_t) h;
        const double before = energy (x, on - w, on - gap), hit = energy (x, on, on + w);
        if (hit > 1.0e-12)
            worst = std::max (worst, 10.0 * std::log10 (before / hit + 1.0e-12));
    }
    return worst;
}

/** Deepest dip (dB) of the 5 ms RMS below both its neighbours 5 ms away, in the decays between
    hits, where both neighbours are within 40 dB of the hit's loudest 5 ms (further down, a
    tail has ended: its residue swings by tens of dB without anyone hearing it). */
double deepestDip (const std::vector<float>& x, const std::vector<double>& hits)
{
    const auto hop = (std::int64_t) (0.001 * kSr), w = (std::int64_t) (0.005 * kSr);
    const auto db = [&] (std::int64_t t) { return 10.0 * std::log10 (energy (x, t, t + w) / (double) w + 1.0e-14); };
    double deepest = 0.0;
    for (size_t i = 0; i < hits.size(); ++i)
    {
        double loudest = -300.0;
        for (auto t = (std::int64_t) hits[i]; t < (std::int64_t) hits[i] + (std::int64_t) (0.015 * kSr); t += hop)
            loudest = std::max (loudest, db (t));
        const auto from = (std::int64_t) hits[i] + (std::int64_t) (0.015 * kSr);
        const auto to = (i + 1 < hits.size() ? (std::int64_t) hits[i + 1] : (std::int64_t) x.size()) - 2 * w;
        for (auto t = from + w; t + w < to; t += hop)
            if (const double around = std::min (db (t - w), db (t + w)); around > loudest - 40.0)
                deepest = std::max (deepest, around - db (t));
    }
    return deepest;
}

double sideOverMidDb (const juce::AudioBuffer<float>& b)
{
    double s = 0.0, m = 0.0;
    for (int t = 0; t < b.getNumSamples(); ++t)
    {
        const double l = b.getSample (0, t), r = b.getSample (1, t);
        m += (l + r) * (l + r);
        s += (l - r) * (l - r);
    }
    // A lane whose side lies 60 dB below its mid is mono to any ear (and float rounding
    // alone leaves a mono lane's channels -150 dB apart): the measure's floor.
    return std::max (-60.0, 10.0 * std::log10 ((s + 1.0e-12) / (m + 1.0e-12)));
}

double percentile (std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    return v[(size_t) std::min ((double) v.size() - 1.0, std::floor (p * (double) v.size()))];
}
} // namespace engines

/** Both engines against native truth over the whole demo library (every group of whole
    bars), and the resampled stem as the control: onset error median and 95th percentile,
    attack growth (10-90 % rise, stretched minus truth), worst pre-echo, deepest kick-tail
    dip and side/mid change, each beyond the control, beyond truth itself and (pre-echo)
    beyond both, with truth's own figure beyond the control beside them (the control's tails
    shorten or lengthen with its pitch: where truth rings into the next hit, the control
    reads quieter than truth), and 5 ms envelope correlation; cymbal lanes reported apart
    (KAVRIN_FIDELITY_LANES=1: every drum lane's correlation and pre-echo beyond truth).
    Args: ratio x 100, engine (0 phase vocoder, 1 slices). */
void BM_EngineFidelity (benchmark::State& st)
{
    using namespace engines;
    const auto& d = demo();
    if (! d.ok)
    {
        st.SkipWithError ("demo library could not be made");
        return;
    }
    const double ratio = (double) st.range (0) / 100.0;
    zolt::RenderOptions o;
    o.levelLanes = false;
    o.sampleRate = kSr;
    o.stretchChoice = st.range (1) == 0 ? zolt::StretchChoice::phaseVocoder : zolt::StretchChoice::slices;
    zolt::Renderer r (d.m);
    const zolt::LoopResampler resampler { 32 };

    std::vector<double> onsets, attacks, corrs, cymCorr, cymOnsets;
    std::vector<double> preEcho, preEchoTruth, preEchoBoth, preEchoTruthCtrl, dips, dipsTruth, dipsTruthCtrl;
    std::vector<double> sideMid, sideMidTruth;
    // Pre-echo more than 50 dB below its hit is counted as -50 dB: truth itself reads -52
    // to -60 dB on many lanes, and differences down there are inaudible.
    constexpr double kAudibleDb = -50.0;
    double cpuMs = 0.0;
    int lanes = 0;
    const bool everyLane = juce::SystemStats::getEnvironmentVariable ("KAVRIN_FIDELITY_LANES", {}).isNotEmpty();
    for (auto _ : st)
        forEachDemoGroup ([&] (const zolt::StemSet& set, const zolt::StemGroup& g, const zolt::demo::SetPlan& plan,
                               const zolt::demo::GroupPlan& groupPlan) {
                const auto* sp = &plan;
                const auto* gp = &groupPlan;
                const double hostBpm = set.bpm / ratio;
                auto out = renderTimed (r, set, g, ratio, o, cpuMs);
                if (out == nullptr)
                    return;
                ++lanes;
                // Truth and the control are made at the stems' own rate and brought to the
                // output rate as the lane is: noise made at another rate is another noise,
                // whose envelope would read as timing error.
                const auto atOutputRate = [&] (const juce::AudioBuffer<float>& b) {
                    if ((double) sp->sampleRate == kSr)
                        return b;
                    juce::AudioBuffer<float> o2 (2, (int) std::llround (b.getNumSamples() * kSr / sp->sampleRate));
                    const zolt::LoopResampler toRate { 32 };
                    for (int c = 0; c < 2; ++c)
                        toRate.process (b.getReadPointer (c), b.getNumSamples(), o2.getWritePointer (c), o2.getNumSamples());
                    return o2;
                };
                auto truth = atOutputRate (zolt::demo::synthesiseGroup (*sp, *gp, hostBpm, sp->sampleRate));
                if (truth.getNumSamples() != out->audio.getNumSamples())
                    truth = zolt::demo::synthesiseGroup (*sp, *gp, hostBpm, kSr);
                const auto native = atOutputRate (zolt::demo::synthesiseGroup (*sp, *gp, set.bpm, sp->sampleRate));
                juce::AudioBuffer<float> control (2, truth.getNumSamples());
                for (int c = 0; c < 2; ++c)
                    resampler.process (native.getReadPointer (c), native.getNumSamples(), control.getWritePointer (c),
                                       control.getNumSamples());

                const auto y = mono (out->audio), x = mono (truth), z = mono (control);
                const auto ey = smoothEnv (y), ex = smoothEnv (x);
                const auto my = magnitude (y), mx = magnitude (x);
                const auto hits = plannedHits (*gp, hostBpm, kSr, y.size());
                std::vector<double> truthOnsets;
                for (double h : hits)
                {
                    const double tx = onsetNear (ex, h), ty = onsetNear (ey, h);
                    truthOnsets.push_back (tx);
                    const double err = std::abs (ty - tx) / kSr * 1000.0;
                    (g.role == zolt::CYMBALS ? cymOnsets : onsets).push_back (err);
                    if (g.role != zolt::CYMBALS)
                        attacks.push_back (riseMs (my, ty) - riseMs (mx, tx));
                }
                const double corr = correlation (rmsEnvelope (y), rmsEnvelope (x));
                if (g.role == zolt::CYMBALS)
                {
                    cymCorr.push_back (corr);
                    return;
                }
                corrs.push_back (corr);
                // Pre-echo of the lane, of truth and of the control; beyond the control, beyond
                // truth, and beyond both (what the engine adds that neither the tempo's own
                // rendering nor resampling has): where truth rings into the next hit the control
                // reads quieter than truth, and truth itself reads beyond the control.
                const double py = std::max (worstPreEcho (y, truthOnsets), kAudibleDb),
                             px = std::max (worstPreEcho (x, truthOnsets), kAudibleDb),
                             pz = std::max (worstPreEcho (z, truthOnsets), kAudibleDb);
                preEcho.push_back (py - pz);
                preEchoTruth.push_back (py - px);
                preEchoBoth.push_back (py - std::max (px, pz));
                preEchoTruthCtrl.push_back (px - pz);
                if (everyLane)
                    std::printf ("%-32s %-6s env corr %.6f, pre-echo over truth %.3f dB\n",
                                 (set.name + " " + g.key).substring (0, 32).toRawUTF8(), zolt::roleName (g.role), corr, py - px);
                if (g.role == zolt::KICK)
                {
                    const double dy = deepestDip (y, truthOnsets), dx = deepestDip (x, truthOnsets), dz = deepestDip (z, truthOnsets);
                    dips.push_back (dy - dz);
                    dipsTruth.push_back (dy - dx);
                    dipsTruthCtrl.push_back (dx - dz);
                }
                sideMidTruth.push_back (std::abs (sideOverMidDb (out->audio) - sideOverMidDb (truth)));
                sideMid.push_back (std::abs (sideOverMidDb (out->audio) - sideOverMidDb (truth))
                                   - std::abs (sideOverMidDb (control) - sideOverMidDb (truth)));
            });

    st.counters["lanes"] = lanes;
    st.counters["onset_med_ms"] = percentile (onsets, 0.5);
    st.counters["onset_p95_ms"] = percentile (onsets, 0.95);
    st.counters["attack_growth_med_ms"] = percentile (attacks, 0.5);
    st.counters["env_corr_med"] = percentile (corrs, 0.5);
    st.counters["env_corr_min"] = percentile (corrs, 0.0);
    st.counters["preecho_over_ctrl_p95_db"] = percentile (preEcho, 0.95);
    st.counters["preecho_truth_over_ctrl_p95_db"] = percentile (preEchoTruthCtrl, 0.95);
    st.counters["preecho_over_truth_p95_db"] = percentile (preEchoTruth, 0.95);
    st.counters["preecho_beyond_both_p95_db"] = percentile (preEchoBoth, 0.95);
    st.counters["kickdip_over_ctrl_p95_db"] = percentile (dips, 0.95);
    st.counters["kickdip_truth_over_ctrl_p95_db"] = percentile (dipsTruthCtrl, 0.95);
    st.counters["kickdip_over_truth_p95_db"] = percentile (dipsTruth, 0.95);
    st.counters["sidemid_over_ctrl_p95_db"] = percentile (sideMid, 0.95);
    st.counters["sidemid_off_truth_p95_db"] = percentile (sideMidTruth, 0.95);
    st.counters["cym_env_corr_med"] = percentile (cymCorr, 0.5);
    st.counters["cym_onset_p95_ms"] = percentile (cymOnsets, 0.95);
    st.counters["cpu_ms_per_lane"] = lanes > 0 ? cpuMs / lanes : 0.0;
}
BENCHMARK (BM_EngineFidelity)
    ->ArgsProduct ({ { 50, 80, 90, 110, 125, 150 }, { 0, 1 } })
    ->Unit (benchmark::kMillisecond)->Iterations (1);

/** Where every planned hit rises out of a wash: the peak of the 10 ms energy against the 10 ms
    before (mono, the loop wrapped) within `reach` samples of its planned time. */
std::vector<double> washRises (const std::vector<float>& x, const std::vector<double>& planned, double reach)
{
    const auto n = (std::int64_t) x.size();
    const auto w = (std::int64_t) (0.010 * kSr);
    const auto margin = (std::int64_t) reach + 2 * w;
    std::vector<double> sums (1, 0.0); // running power from sample -margin on, wrapped
    for (auto i = -margin; i < n + margin; ++i)
    {
        const double v = x[(size_t) ((i % n + n) % n)];
        sums.push_back (sums.back() + v * v);
    }
    const auto energy = [&] (std::int64_t a, std::int64_t b) { return sums[(size_t) (b + margin)] - sums[(size_t) (a + margin)]; };
    std::vector<double> at;
    for (size_t k = 0; k < planned.size(); ++k)
    {
        // Never as far as half way to the next or previous planned hit.
        double r = reach;
        if (k > 0)
            r = std::min (r, 0.45 * (planned[k] - planned[k - 1]));
        if (k + 1 < planned.size())
            r = std::min (r, 0.45 * (planned[k + 1] - planned[k]));
        const auto c = (std::int64_t) std::llround (planned[k]);
        std::int64_t best = c;
        double bestStep = -1.0;
        for (auto t = c - (std::int64_t) r; t <= c + (std::int64_t) r; ++t)
            if (const double q = (energy (t, t + w) + 1.0e-20) / (energy (t - w, t) + 1.0e-20); q > bestStep)
            {
                bestStep = q;
                best = t;
            }
        at.push_back ((double) best);
    }
    return at;
}

/** The demo library's cymbal lanes (crashes and rides, each hit on its own wash), rendered as
    the renderer chooses, against the hits the synthesiser planned: where each hit rises out of
    its wash in the lane against where it rises in native truth at the target tempo (within
    150 ms of the planned time). A ride hit adds only 1.5-3 dB to a dense wash: one the slice
    engine does not cut at is stretched with the wash (moved) or lost in it. Counters: error
    median, 95th percentile and largest, hits more than 5 ms off, and truth's own rise against
    the plan (95th percentile: the measure's floor). KAVRIN_CYMBAL_DEBUG=1 prints the hits more than
    5 ms off. Arg: ratio x 100. */
void BM_DemoCymbalHits (benchmark::State& st)
{
    using namespace engines;
    const auto& d = demo();
    if (! d.ok)
    {
        st.SkipWithError ("demo library could not be made");
        return;
    }
    const double ratio = (double) st.range (0) / 100.0;
    zolt::RenderOptions o;
    o.levelLanes = false;
    o.sampleRate = kSr;
    zolt::Renderer r (d.m);
    std::vector<double> errors, floor;
    double cpuMs = 0.0;
    int lanes = 0, off = 0;
    for (auto _ : st)
        forEachDemoGroup ([&] (const zolt::StemSet& set, const zolt::StemGroup& g, const zolt::demo::SetPlan& sp,
                               const zolt::demo::GroupPlan& gp) {
            if (g.role != zolt::CYMBALS)
                return;
            const double hostBpm = set.bpm / ratio;
            auto out = renderTimed (r, set, g, ratio, o, cpuMs);
            if (out == nullptr)
                return;
            // Truth made at the output rate: its wash is another noise than the stems', but its
            // hits rise where they were planned.
            const auto truth = zolt::demo::synthesiseGroup (sp, gp, hostBpm, kSr);
            if (truth.getNumSamples() != out->audio.getNumSamples())
                return;
            ++lanes;
            const auto y = mono (out->audio), x = mono (truth);
            const auto planned = plannedHits (gp, hostBpm, kSr, y.size(), true);
            const double reach = 0.150 * kSr;
            const auto ry = washRises (y, planned, reach), rx = washRises (x, planned, reach);
            for (size_t k = 0; k < planned.size(); ++k)
            {
                errors.push_back (std::abs (ry[k] - rx[k]) / kSr * 1000.0);
                floor.push_back (std::abs (rx[k] - planned[k]) / kSr * 1000.0);
                off += errors.back() > 5.0 ? 1 : 0;
                if (std::getenv ("KAVRIN_CYMBAL_DEBUG") != nullptr && errors.back() > 5.0)
                {
                    // The lane's rise where truth's is, beside its largest: a hit in place under a
                    // larger step (a seam) or a hit moved.
                    const auto stepAt = [&] (double t) {
                        const auto w = (std::int64_t) (0.010 * kSr), c = (std::int64_t) t;
                        double a = 0.0, b = 0.0;
                        for (std::int64_t j = 0; j < w; ++j)
                        {
                            a += (double) y[(size_t) (((c + j) % (std::int64_t) y.size() + (std::int64_t) y.size()) % (std::int64_t) y.size())] * y[(size_t) (((c + j) % (std::int64_t) y.size() + (std::int64_t) y.size()) % (std::int64_t) y.size())];
                            b += (double) y[(size_t) (((c - 1 - j) % (std::int64_t) y.size() + (std::int64_t) y.size()) % (std::int64_t) y.size())] * y[(size_t) (((c - 1 - j) % (std::int64_t) y.size() + (std::int64_t) y.size()) % (std::int64_t) y.size())];
                        }
                        return 10.0 * std::log10 ((a + 1.0e-20) / (b + 1.0e-20));
                    };
                    std::printf ("r=%.2f %s hit at %.1f ms: lane %+.1f ms (%.1f dB; %.1f dB where truth rises), truth %+.1f ms from the plan\n",
                                 ratio, g.key.toRawUTF8(), planned[k] / kSr * 1000.0, (ry[k] - planned[k]) / kSr * 1000.0,
                                 stepAt (ry[k]), stepAt (rx[k]), (rx[k] - planned[k]) / kSr * 1000.0);
                }
            }
        });
    st.counters["lanes"] = lanes;
    st.counters["hits"] = (double) errors.size();
    st.counters["hit_med_ms"] = percentile (errors, 0.5);
    st.counters["hit_p95_ms"] = percentile (errors, 0.95);
    st.counters["hit_max_ms"] = percentile (errors, 1.0);
    st.counters["hits_off_5ms"] = off;
    st.counters["truth_vs_plan_p95_ms"] = percentile (floor, 0.95);
    st.counters["cpu_ms_per_lane"] = lanes > 0 ? cpuMs / lanes : 0.0;
}
BENCHMARK (BM_DemoCymbalHits)->ArgsProduct ({ { 80, 90, 110, 125 } })->Unit (benchmark::kMillisecond)->Iterations (1);

/** The two engines alone under the loop time-stretcher, on the same lanes: the first 60
    whole-bar groups of the demo library synthesised at their own tempo, stretched by the
    ratio. Counter: CPU milliseconds per lane. Args: ratio x 100, engine (0 phase vocoder,
    1 slices). */
void BM_EngineSpeed (benchmark::State& st)
{
    static std::vector<juce::AudioBuffer<float>> lanes;
    if (! demo().ok)
    {
        st.SkipWithError ("demo library could not be made");
        return;
    }
    if (lanes.empty())
        forEachDemoGroup ([] (const zolt::StemSet& set, const zolt::StemGroup&, const zolt::demo::SetPlan& sp,
                              const zolt::demo::GroupPlan& gp) {
            if (lanes.size() < 60)
                lanes.push_back (zolt::demo::synthesiseGroup (sp, gp, set.bpm, kSr));
        });
    const double ratio = (double) st.range (0) / 100.0;
    zolt::LoopStretcher stretcher;
    stretcher.sampleRate = kSr;
    stretcher.engine = st.range (1) == 0 ? zolt::StretchEngine::phaseVocoder : zolt::StretchEngine::slices;
    double cpuMs = 0.0;
    for (auto _ : st)
        for (const auto& in : lanes)
        {
            const auto outLen = (std::int64_t) std::llround (in.getNumSamples() * ratio);
            juce::AudioBuffer<float> out (2, (int) outLen);
            stretcher.gridSteps = 0;
            const auto c0 = std::clock();
            stretcher.process (in.getArrayOfReadPointers(), 2, in.getNumSamples(), out.getArrayOfWritePointers(), outLen);
            cpuMs += 1000.0 * (double) (std::clock() - c0) / CLOCKS_PER_SEC;
        }
    st.counters["cpu_ms_per_lane"] = cpuMs / (double) lanes.size() / (double) st.iterations();
    st.counters["lanes"] = (double) lanes.size();
}
/** How far x lies from the nearest value of a sorted list (infinity for an empty one). */
double distanceToNearest (const std::vector<double>& sorted, double x)
{
    const auto at = std::lower_bound (sorted.begin(), sorted.end(), x);
    double d = std::numeric_limits<double>::infinity();
    if (at != sorted.end())
        d = *at - x;
    if (at != sorted.begin())
        d = std::min (d, x - *(at - 1));
    return d;
}

/** The slice engine's onset finder on every demo group at its own tempo and rate against
    the hits the synthesiser placed (velocity above 0.3): hits with no onset within 4 ms
    (missed), onsets with no hit within 4 ms (extra: ghost notes below 0.3 and a clap's later
    bursts count here too), and how far found onsets lie from their hits (95th percentile of
    the distance, ms); cymbals apart. */
void BM_SliceOnsets (benchmark::State& st)
{
    if (! demo().ok)
    {
        st.SkipWithError ("demo library could not be made");
        return;
    }
    int hits = 0, missed = 0, extra = 0, cymHits = 0, cymMissed = 0;
    std::vector<double> offsets;
    for (auto _ : st)
        forEachDemoGroup ([&] (const zolt::StemSet& set, const zolt::StemGroup& g, const zolt::demo::SetPlan& sp,
                               const zolt::demo::GroupPlan& gp) {
            const auto audio = zolt::demo::synthesiseGroup (sp, gp, set.bpm, sp.sampleRate);
            std::vector<std::vector<float>> in ((size_t) audio.getNumChannels());
            for (int c = 0; c < audio.getNumChannels(); ++c)
                in[(size_t) c].assign (audio.getReadPointer (c), audio.getReadPointer (c) + audio.getNumSamples());
            zolt::SliceStretch slicer;
            slicer.sampleRate = sp.sampleRate;
            const auto found = slicer.onsets (in, audio.getNumSamples());
            const auto planned = plannedHits (gp, set.bpm, sp.sampleRate, (size_t) audio.getNumSamples(), true);
            const double tolerance = 0.004 * sp.sampleRate;
            const bool cymbals = g.role == zolt::CYMBALS;
            std::vector<double> onsets (found.begin(), found.end());
            for (double h : planned)
            {
                const double nearest = distanceToNearest (onsets, h);
                (cymbals ? cymHits : hits)++;
                if (nearest >= tolerance)
                    (cymbals ? cymMissed : missed)++;
                else if (! cymbals)
                    offsets.push_back (nearest / sp.sampleRate * 1000.0);
            }
            for (size_t i = 1; i < onsets.size(); ++i) // (the first onset is always the start)
                if (! cymbals && distanceToNearest (planned, onsets[i]) >= tolerance)
                    ++extra;
        });
    st.counters["hits"] = hits;
    st.counters["missed"] = missed;
    st.counters["extra"] = extra;
    st.counters["offset_p95_ms"] = engines::percentile (offsets, 0.95);
    st.counters["cym_hits"] = cymHits;
    st.counters["cym_missed"] = cymMissed;
}
BENCHMARK (BM_SliceOnsets)->Unit (benchmark::kMillisecond)->Iterations (1);

// ------------------------------------------------------------ real-kit fixture
namespace realbench
{
using namespace engines;

using RealKit = benchrealkit::Pack;

const RealKit& realKit()
{
    static RealKit k ("kavrin_bench_realkit");
    return k;
}

/** How far (samples) a hit of y lies from the same hit of x, whose sound starts at sample at:
    the lag, within 10 ms or 45 % of the way to the neighbouring hits, that best matches the
    two around the attack (from 2 ms before it for 10 ms, up to 90 % of the way to the next
    hit), scored as the waveforms' normalised correlation plus the Pearson correlation of their
    1 ms envelopes (smoothEnv). The waveforms place a hit copied sample for sample exactly,
    whatever rings under it (a roll's hits start on the tails of the ones before); the envelopes
    keep a ringing tom or kick from matching its own tail one period away, and carry the score
    where the waveform is not kept (a resampled control, a phase vocoder's smear). Matching the
    whole attack, not one point of it, reads a recorded hit (a hi-hat's first touch, then its
    chick a few ms later) the same way in both; a one-point finder (the steepest rise) jumps
    between the two on a 1 % change. */
double lagOf (const std::vector<float>& y, const std::vector<float>& x, const std::vector<float>& ey,
              const std::vector<float>& ex, double at, double before, double after)
{
    const auto n = (std::int64_t) x.size();
    auto get = [n] (const std::vector<float>& v, std::int64_t t) { return (double) v[(size_t) (((t % n) + n) % n)]; };
    const auto r = (std::int64_t) std::max (1.0, std::min ({ 0.010 * kSr, 0.45 * before, 0.45 * after }));
    const auto from = (std::int64_t) at - (std::int64_t) (0.002 * kSr);
    const auto len = (std::int64_t) std::max (0.003 * kSr, std::min (0.010 * kSr, 0.9 * after + 0.002 * kSr));
    auto score = [&] (std::int64_t lag, int step) {
        double xy = 0, xx = 0, yy = 0, sa = 0, sb = 0, sab = 0, saa = 0, sbb = 0;
        int m = 0;
        for (std::int64_t k = 0; k < len; k += step, ++m)
        {
            const double u = get (x, from + k), v = get (y, from + k + lag);
            xy += u * v;
            xx += u * u;
            yy += v * v;
            const double a = get (ex, from + k), b = get (ey, from + k + lag);
            sa += a;
            sb += b;
            sab += a * b;
            saa += a * a;
            sbb += b * b;
        }
        const double cov = sab - sa * sb / m, va = saa - sa * sa / m, vb = sbb - sb * sb / m;
        return xy / std::sqrt (xx * yy + 1.0e-30) + cov / std::sqrt (va * vb + 1.0e-30);
    };
    std::int64_t best = 0;
    double bestScore = -1.0e9;
    for (auto lag = -r; lag <= r; lag += 2)
        if (const double sc = score (lag, 2); sc > bestScore)
        {
            bestScore = sc;
            best = lag;
        }
    const auto coarse = best;
    bestScore = -1.0e9;
    for (auto lag = std::max (-r, coarse - 2); lag <= std::min (r, coarse + 2); ++lag)
        if (const double sc = score (lag, 1); sc > bestScore)
        {
            bestScore = sc;
            best = lag;
        }
    return (double) best;
}

/** Energy in the 20 ms before a hit (up to 1 ms before it) against its first 20 ms, dB, not below -60. */
double preEchoAt (const std::vector<float>& x, double onset)
{
    const auto w = (std::int64_t) (0.020 * kSr), gap = (std::int64_t) (0.001 * kSr);
    const auto on = (std::int64_t) onset;
    const double before = energy (x, on - w, on - gap), hit = energy (x, on, on + w);
    return hit > 1.0e-12 ? std::max (-60.0, 10.0 * std::log10 (before / hit + 1.0e-12)) : -60.0;
}

/** Mean difference (dB, magnitude) of y's level against x's over a hit's first 300 ms (up to
    the next hit), every 10 ms from each one's own onset (ay, ax), over the frames where x lies
    within 40 dB of the hit's loudest frame (below that a tail has ended, in either). A frame's level is
    the RMS of the 25 ms from it: a 10 ms RMS of a low tom or kick (a period of 12 ms or more)
    swings by decibels with where the frame falls on its waveform, which a 1 % change moves. */
double tailError (const std::vector<float>& y, double ay, const std::vector<float>& x, double ax, double span)
{
    const auto hop = (std::int64_t) (0.010 * kSr), w = (std::int64_t) (0.025 * kSr);
    const auto frames = std::max<std::int64_t> (1, std::min<std::int64_t> (30, ((std::int64_t) span - w) / hop + 1));
    std::vector<double> lx, ly;
    double loudest = -300.0;
    for (std::int64_t k = 0; k < frames; ++k)
    {
        const auto ox = (std::int64_t) ax + k * hop, oy = (std::int64_t) ay + k * hop;
        lx.push_back (10.0 * std::log10 (energy (x, ox, ox + w) / (double) w + 1.0e-14));
        ly.push_back (10.0 * std::log10 (energy (y, oy, oy + w) / (double) w + 1.0e-14));
        loudest = std::max (loudest, lx.back());
    }
    double sum = 0.0;
    int count = 0;
    for (size_t k = 0; k < lx.size(); ++k)
        if (lx[k] > loudest - 40.0)
        {
            // the lane is floored where truth's frames stop counting: a tail ended in silence
            // 1 dB before truth's ended 38 dB down is 2 dB off, not the 100 dB of its rounding
            sum += std::abs (std::max (ly[k], loudest - 40.0) - lx[k]);
            ++count;
        }
    return count > 0 ? sum / count : 0.0;
}

/** One lane's figures, and the same of the resampled control. */
struct LaneFigures
{
    juce::String loop;
    zolt::Role role = zolt::NONE;
    bool sliced = true; // not cymbals or a break
    struct Of
    {
        double onsetP95 = 0, corr = 0, attackMed = 0;
        double preWorst = -60;    // over the hits truth starts from quiet (<= -45 dB before them)
        double preBeyondP95 = 0;  // over truth, per hit (both floored at -50 dB)
        double tailP95 = 0;       // tail energy error, dB
        double sideMid = 0;       // |side/mid - truth's|, dB
    } lane, ctrl;
    double truthPreWorst = -60;
    int hits = 0;
};

/** Set while a lane is measured when KAVRIN_ONSET_DEBUG is set: every hit more than 1 ms off
    is printed with it. */
const char* debugLabel = nullptr;

/** Measures one output against truth at the hits (where truth's sounds start, sorted). */
LaneFigures::Of measure (const std::vector<float>& y, const juce::AudioBuffer<float>& yb, const std::vector<float>& x,
                         const juce::AudioBuffer<float>& xb, const std::vector<double>& hits, double* truthPreWorst)
{
    LaneFigures::Of f;
    const auto sy = smoothEnv (y), sx = smoothEnv (x);
    const auto my = magnitude (y), mx = magnitude (x);
    const auto whiten = [] (const std::vector<float>& v) {
        std::vector<float> w (v.size(), 0.0f);
        for (size_t k = 2; k < v.size(); ++k)
            w[k] = v[k] - 2.0f * v[k - 1] + v[k - 2];
        return w;
    };
    // KAVRIN_LAG_WHITENED=1: each hit's lag from the second difference (its attack) instead of
    // the waveform, a check on a hit read off by the ring under it. A tom 3.6 dB over the rings
    // of a fill, whose phases truth at another tempo does not share, reads -8.69 ms by the
    // waveform and -0.19 ms by its attack (Slow Tide at 0.9); a roll's last hit on its noise bed
    // -5.88 and 0.06 ms (Steel Yard at 1.1). It is no measure of its own: it misreads hits whose
    // attack is noise (hats over hats: Brass Hall's 0.92 ms at 0.8 reads 5.73).
    const bool whitened = std::getenv ("KAVRIN_LAG_WHITENED") != nullptr;
    const auto wy = whitened ? whiten (y) : std::vector<float>(), wx = whitened ? whiten (x) : std::vector<float>();
    const auto swy = whitened ? smoothEnv (wy) : std::vector<float>(), swx = whitened ? smoothEnv (wx) : std::vector<float>();
    const double len = (double) y.size();
    std::vector<double> onsets, attacks, beyond, tails;
    double tw = -60.0;
    for (size_t i = 0; i < hits.size(); ++i)
    {
        const double prev = i > 0 ? hits[i] - hits[i - 1] : hits[0] + len - hits.back();
        const double next = i + 1 < hits.size() ? hits[i + 1] - hits[i] : hits[0] + len - hits[i];
        const double b = hits.size() > 1 ? prev : len, a = hits.size() > 1 ? next : len;
        const double tx = hits[i], ty = tx + (whitened ? lagOf (wy, wx, swy, swx, tx, b, a) : lagOf (y, x, sy, sx, tx, b, a));
        // a hit that adds less than 3 dB to what rings under it (a soft hat under a crash in a
        // break) cannot be placed by ear or by any measure: its timing is not counted
        if (preEchoAt (x, tx) <= -3.0)
        {
            onsets.push_back (std::abs (ty - tx) / kSr * 1000.0);
            if (debugLabel != nullptr && onsets.back() > 1.0)
                std::printf ("  %s: hit at %.1f ms off by %+.2f ms (%.1f ms after the hit before)\n", debugLabel, tx / kSr * 1000.0,
                             (ty - tx) / kSr * 1000.0, prev / kSr * 1000.0);
        }
        attacks.push_back (riseMs (my, ty) - riseMs (mx, tx));
        const double py = preEchoAt (y, ty), px = preEchoAt (x, tx);
        if (px <= -45.0)
            f.preWorst = std::max (f.preWorst, py);
        tw = std::max (tw, px);
        beyond.push_back (std::max (py, -50.0) - std::max (px, -50.0));
        // KAVRIN_PREECHO_DEBUG=dB: every hit whose pre-echo is that far beyond truth's, with
        // the 5 ms frames before it (dB re hit) of the lane and of truth
        if (const char* debug = std::getenv ("KAVRIN_PREECHO_DEBUG"); debug != nullptr && truthPreWorst != nullptr
                                                                         && beyond.back() > std::atof (debug))
        {
            const auto w5 = (std::int64_t) (0.005 * kSr);
            const double hy = energy (y, (std::int64_t) ty, (std::int64_t) ty + 4 * w5) / 4.0, hx = energy (x, (std::int64_t) tx, (std::int64_t) tx + 4 * w5) / 4.0;
            std::printf ("  hit %3zu at %8.0f (next %6.0f ms, lag %+5.2f ms): lane %+6.1f truth %+6.1f dB; 5 ms frames before, lane/truth:", i, tx,
                         next / kSr * 1000.0, (ty - tx) / kSr * 1000.0, py, px);
            for (int k = 8; k >= 1; --k)
                std::printf (" %+.0f/%+.0f", 10.0 * std::log10 (energy (y, (std::int64_t) ty - k * w5, (std::int64_t) ty - (k - 1) * w5) / hy + 1.0e-12),
                             10.0 * std::log10 (energy (x, (std::int64_t) tx - k * w5, (std::int64_t) tx - (k - 1) * w5) / hx + 1.0e-12));
            std::printf ("\n");
        }
        tails.push_back (tailError (y, ty, x, tx, hits.size() > 1 ? next : len));
    }
    f.onsetP95 = percentile (onsets, 0.95);
    f.attackMed = percentile (attacks, 0.5);
    f.preBeyondP95 = percentile (beyond, 0.95);
    f.tailP95 = percentile (tails, 0.95);
    f.corr = correlation (rmsEnvelope (y), rmsEnvelope (x));
    f.sideMid = std::abs (sideOverMidDb (yb) - sideOverMidDb (xb));
    if (truthPreWorst != nullptr)
        *truthPreWorst = tw;
    return f;
}

/** Every lane of the real-kit pack at one ratio, rendered as the product renders it. */
std::vector<LaneFigures> measureAll (double ratio, double& cpuMs)
{
    const auto& k = realKit();
    zolt::RenderOptions o;
    o.levelLanes = false;
    o.sampleRate = kSr;
    zolt::Renderer r (k.m);
    const zolt::LoopResampler resampler { 32 };
    std::vector<LaneFigures> all;
    for (const auto& l : k.lanes)
    {
        const double hostBpm = l.set->bpm / ratio;
        auto out = renderTimed (r, *l.set, *l.group, ratio, o, cpuMs);
        if (out == nullptr)
            continue;
        const auto& gp = l.plan.groups[(size_t) l.gi];
        const auto truth = zolt::realkit::renderGroup (l.plan, gp, hostBpm, kSr);
        if (truth.getNumSamples() != out->audio.getNumSamples())
            continue;
        const auto native = zolt::realkit::renderGroup (l.plan, gp, l.set->bpm, l.plan.sampleRate);
        juce::AudioBuffer<float> control (2, truth.getNumSamples());
        for (int c = 0; c < 2; ++c)
            resampler.process (native.getReadPointer (c), native.getNumSamples(), control.getWritePointer (c),
                               control.getNumSamples());
        // where truth's sounds start (a sample's own delay to its attack included), each once
        std::vector<double> hits;
        for (const auto& h : zolt::realkit::plannedHits (l.plan, gp, hostBpm, kSr))
            if (h.vel >= 0.3f)
                hits.push_back ((double) (h.sample + h.attack));
        std::sort (hits.begin(), hits.end());
        hits.erase (std::unique (hits.begin(), hits.end(), [] (double a, double b) { return b - a < 0.0005 * kSr; }), hits.end());
        if (hits.empty())
            continue;
        const auto y = mono (out->audio), x = mono (truth), z = mono (control);
        LaneFigures f;
        f.loop = l.set->name;
        f.role = l.group->role;
        f.sliced = f.role != zolt::CYMBALS && f.role != zolt::BREAK;
        f.hits = (int) hits.size();
        if (std::getenv ("KAVRIN_PREECHO_DEBUG") != nullptr)
            std::printf ("%s %s:\n", l.set->name.toRawUTF8(), zolt::roleName (l.group->role));
        const auto label = f.loop + " " + zolt::roleName (f.role);
        if (const char* only = std::getenv ("KAVRIN_ONSET_DEBUG"); only != nullptr && f.sliced && label.contains (only))
        {
            // the stem's onsets against where its planned hits' sounds start, at the set tempo
            std::vector<std::vector<float>> ch (2);
            for (int c = 0; c < 2; ++c)
                ch[(size_t) c].assign (native.getReadPointer (c), native.getReadPointer (c) + native.getNumSamples());
            zolt::OnsetFinder finder;
            finder.sampleRate = l.plan.sampleRate;
            const auto found = finder.find (ch, native.getNumSamples());
            const double sr = l.plan.sampleRate;
            std::vector<double> planned;
            for (const auto& h : zolt::realkit::plannedHits (l.plan, gp, l.set->bpm, sr))
            {
                planned.push_back ((double) (h.sample + h.attack));
                double near = 1e9;
                for (const auto& on : found)
                    if (std::abs ((double) on.at - planned.back()) < std::abs (near))
                        near = (double) on.at - planned.back();
                std::printf ("  %s plan %.1f ms vel %.2f: nearest onset %+.2f ms\n", label.toRawUTF8(), planned.back() / sr * 1000.0, h.vel,
                             near / sr * 1000.0);
            }
            for (const auto& on : found)
            {
                double near = 1e9;
                for (auto p : planned)
                    near = std::min (near, std::abs ((double) on.at - p));
                if (near > 0.004 * sr)
                    std::printf ("  %s extra onset at %.1f ms (strength %.2f)\n", label.toRawUTF8(), (double) on.at / sr * 1000.0, on.strength);
            }
        }
        debugLabel = std::getenv ("KAVRIN_ONSET_DEBUG") != nullptr && f.sliced ? label.toRawUTF8() : nullptr;
        f.lane = measure (y, out->audio, x, truth, hits, &f.truthPreWorst);
        debugLabel = nullptr;
        f.ctrl = measure (z, control, x, truth, hits, nullptr);
        all.push_back (f);
    }
    return all;
}

/** The figures of a row of the table: over its lanes, the worst loop's (lowest correlation,
    highest of the rest), and the median of the correlations and attack growths. */
struct Row
{
    int lanes = 0;
    double onset = 0, corrMed = 0, corrMin = 1, attack = 0, pre = -60, beyond = -100, tail = 0, sideMid = 0;
    juce::String onsetLoop, corrLoop, preLoop, tailLoop;
};

Row rowOf (const std::vector<const LaneFigures*>& ls, bool control)
{
    Row r;
    std::vector<double> corr, att;
    for (auto* l : ls)
    {
        const auto& f = control ? l->ctrl : l->lane;
        ++r.lanes;
        corr.push_back (f.corr);
        att.push_back (f.attackMed);
        if (f.onsetP95 >= r.onset)
            r.onset = f.onsetP95, r.onsetLoop = l->loop;
        if (f.corr <= r.corrMin)
            r.corrMin = f.corr, r.corrLoop = l->loop;
        if (f.preWorst >= r.pre)
            r.pre = f.preWorst, r.preLoop = l->loop;
        if (f.tailP95 >= r.tail)
            r.tail = f.tailP95, r.tailLoop = l->loop;
        r.beyond = std::max (r.beyond, f.preBeyondP95);
        r.sideMid = std::max (r.sideMid, f.sideMid);
    }
    r.corrMed = percentile (corr, 0.5);
    r.attack = percentile (att, 0.5);
    return r;
}

juce::String shortName (const juce::String& loop) { return loop.upToFirstOccurrenceOf (" ", false, false).substring (0, 6); }

void printRow (const char* label, const std::vector<const LaneFigures*>& ls)
{
    if (ls.empty())
        return;
    const auto a = rowOf (ls, false), c = rowOf (ls, true);
    std::printf ("%-8s %3d | %5.2f (%5.2f) %-6s | %.3f (%.3f) | %.3f (%.3f) %-6s | %+5.2f (%+5.2f) | %5.1f (%5.1f) %-6s | %+5.1f (%+5.1f) "
                 "| %5.2f (%5.2f) %-6s | %5.2f (%5.2f)\n",
                 label, a.lanes, a.onset, c.onset, shortName (a.onsetLoop).toRawUTF8(), a.corrMed, c.corrMed, a.corrMin,
                 c.corrMin, shortName (a.corrLoop).toRawUTF8(), a.attack, c.attack, a.pre, c.pre,
                 shortName (a.preLoop).toRawUTF8(), a.beyond, c.beyond, a.tail, c.tail, shortName (a.tailLoop).toRawUTF8(),
                 a.sideMid, c.sideMid);
}

void printTables (double ratio, const std::vector<LaneFigures>& all)
{
    std::printf ("\nreal-kit fixture, r = %.2f; lane (resampled control), the worst loop named\n", ratio);
    std::printf ("%-8s %3s | %-20s | %-13s | %-20s | %-15s | %-20s | %-15s | %-20s | %s\n", "role", "n", "onset p95 ms",
                 "env corr med", "env corr min", "attack med ms", "pre-echo worst dB", "beyond p95 dB", "tail err p95 dB",
                 "side/mid dB");
    auto pick = [&] (const std::function<bool (const LaneFigures&)>& keep) {
        std::vector<const LaneFigures*> ls;
        for (const auto& f : all)
            if (keep (f))
                ls.push_back (&f);
        return ls;
    };
    for (auto role : { zolt::KICK, zolt::SNARE, zolt::CLAP, zolt::RIM, zolt::HAT, zolt::OPENHAT, zolt::PERC, zolt::TOM,
                       zolt::CYMBALS, zolt::BREAK })
        printRow (zolt::roleName (role), pick ([role] (const LaneFigures& f) { return f.role == role; }));
    printRow ("drums", pick ([] (const LaneFigures& f) { return f.sliced; }));
    printRow ("cym+brk", pick ([] (const LaneFigures& f) { return ! f.sliced; }));

    std::printf ("per loop, drum lanes then cymbal and break lanes:\n");
    std::vector<juce::String> loops;
    for (const auto& f : all)
        if (std::find (loops.begin(), loops.end(), f.loop) == loops.end())
            loops.push_back (f.loop);
    for (const auto& loop : loops)
    {
        const auto name = loop.substring (0, 8);
        printRow ((name + " d").toRawUTF8(), pick ([&] (const LaneFigures& f) { return f.loop == loop && f.sliced; }));
        printRow ((name + " c").toRawUTF8(), pick ([&] (const LaneFigures& f) { return f.loop == loop && ! f.sliced; }));
    }
    if (juce::SystemStats::getEnvironmentVariable ("KAVRIN_FIDELITY_LANES", {}).isNotEmpty())
    {
        std::printf ("every lane (truth's own worst pre-echo in brackets after the lane's):\n");
        for (const auto& f : all)
        {
            const std::vector<const LaneFigures*> one { &f };
            printRow ((f.loop.substring (0, 8) + " " + juce::String (zolt::roleName (f.role)).substring (0, 4)).toRawUTF8(), one);
            std::printf ("%60s truth pre-echo worst %.1f dB, %d hits\n", "", f.truthPreWorst, f.hits);
        }
    }
    std::fflush (stdout);
}
} // namespace realbench

/** The real-kit fixture: every lane of the pack (12 loops played from recorded kits, one stem
    per role, full-kit breaks) rendered to set tempo / ratio at 48 kHz as the product renders it,
    against the same notes played natively at that tempo, with the plainly resampled stem as the
    control. Per role and per loop: onset p95 (ms), 5 ms envelope correlation, attack growth
    (10-90 % rise, ms), pre-echo (20 ms before each hit against its first 20 ms: worst, and
    beyond truth per hit, 95th pct), tail energy error (10 ms RMS over each hit's first 300 ms,
    mean dB off truth, 95th pct of hits) and side/mid change (dB off truth). Prints a table per
    ratio (KAVRIN_FIDELITY_LANES=1: every lane; KAVRIN_ONSET_DEBUG=1: every hit more than 1 ms
    off; KAVRIN_ONSET_DEBUG="<loop> <ROLE>": also that lane's onsets against its planned hits at
    its own tempo); counters pool the worst loop. Run alone with
    --benchmark_filter=RealKit. Arg: ratio x 100 (101: lanes only resampled, the floor). */
void BM_RealKitFidelity (benchmark::State& st)
{
    using namespace realbench;
    const auto& k = realKit();
    if (k.error.isNotEmpty() || k.lanes.empty())
    {
        st.SkipWithError (("real-kit fixture could not be made: " + k.error).toRawUTF8());
        return;
    }
    const double ratio = (double) st.range (0) / 100.0;
    double cpuMs = 0.0;
    std::vector<LaneFigures> all;
    for (auto _ : st)
        all = measureAll (ratio, cpuMs);
    printTables (ratio, all);
    std::vector<const LaneFigures*> drums, cym;
    for (const auto& f : all)
        (f.sliced ? drums : cym).push_back (&f);
    const auto d = rowOf (drums, false), dc = rowOf (drums, true), c = rowOf (cym, false), cc = rowOf (cym, true);
    st.counters["lanes"] = (double) all.size();
    st.counters["onset_p95_worst_loop_ms"] = d.onset;
    st.counters["ctrl_onset_p95_worst_loop_ms"] = dc.onset;
    st.counters["env_corr_min"] = d.corrMin;
    st.counters["preecho_worst_db"] = d.pre;
    st.counters["preecho_beyond_truth_p95_db"] = d.beyond;
    st.counters["tail_err_p95_db"] = d.tail;
    st.counters["ctrl_tail_err_p95_db"] = dc.tail;
    st.counters["cymbrk_env_corr_med"] = c.corrMed;
    st.counters["cymbrk_ctrl_env_corr_med"] = cc.corrMed;
    st.counters["cymbrk_attack_med_ms"] = c.attack;
    st.counters["cymbrk_sidemid_db"] = c.sideMid;
    st.counters["cpu_ms_per_lane"] = all.empty() ? 0.0 : cpuMs / (double) all.size();
}
BENCHMARK (BM_RealKitFidelity)
    ->ArgsProduct ({ { 50, 80, 90, 101, 110, 125, 150 } })
    ->Unit (benchmark::kMillisecond)->Iterations (1);

namespace choice
{
using namespace realbench;

/** One cymbal or break lane through both engines: the phase vocoder's and the table's
    figures, the resampled control's, and each engine's CPU time on the lane alone. */
struct EngineLane
{
    zolt::Role role = zolt::NONE;
    juce::String loop;
    LaneFigures::Of vocoder, table, ctrl;
    double vocoderMs = 0.0, tableMs = 0.0;
    int hits = 0, onsets = 0; // hits in the stem (velocity >= 0.3), onsets the slice engine finds there
};

/** How many onsets the slice engine finds in a stem. */
int onsetsIn (const juce::AudioBuffer<float>& stem, double rate)
{
    std::vector<std::vector<float>> in ((size_t) stem.getNumChannels());
    for (int c = 0; c < stem.getNumChannels(); ++c)
        in[(size_t) c].assign (stem.getReadPointer (c), stem.getReadPointer (c) + stem.getNumSamples());
    zolt::SliceStretch s;
    s.sampleRate = rate;
    return (int) s.onsets (in, stem.getNumSamples()).size() - 1; // (the first is the start)
}

/** The loop time-stretcher alone on a lane's own stem, as the renderer sets it up; CPU ms. */
double stretchMs (const juce::AudioBuffer<float>& stem, double rate, double bars, double ratio, zolt::StretchEngine engine)
{
    zolt::LoopStretcher s;
    s.sampleRate = rate;
    s.engine = engine;
    s.gridSteps = (int) std::llround (bars * 16.0);
    s.seamSearchSeconds = 0.01;
    s.seamSeconds = 0.003;
    const auto outLen = (std::int64_t) std::llround (stem.getNumSamples() * ratio);
    juce::AudioBuffer<float> out (2, (int) outLen);
    const auto c0 = std::clock();
    s.process (stem.getArrayOfReadPointers(), 2, stem.getNumSamples(), out.getArrayOfWritePointers(), outLen);
    return 1000.0 * (double) (std::clock() - c0) / CLOCKS_PER_SEC;
}

/** Renders a lane with both engines and measures them and the control against truth. */
template <typename Truth>
bool measureLane (const zolt::Renderer& r, const zolt::StemSet& set, const zolt::StemGroup& g, double ratio,
                  const Truth& truthAt, const std::vector<double>& hits, EngineLane& e)
{
    zolt::RenderOptions o;
    o.levelLanes = false;
    o.sampleRate = kSr;
    double unused = 0.0;
    o.stretchChoice = zolt::StretchChoice::phaseVocoder;
    const auto v = renderTimed (r, set, g, ratio, o, unused);
    o.stretchChoice = zolt::StretchChoice::byTable;
    const auto t = renderTimed (r, set, g, ratio, o, unused);
    if (v == nullptr || t == nullptr || hits.empty())
        return false;
    const auto truth = truthAt (set.bpm / ratio);
    const auto native = truthAt ((double) set.bpm);
    if (truth.getNumSamples() != t->audio.getNumSamples() || truth.getNumSamples() != v->audio.getNumSamples())
        return false;
    juce::AudioBuffer<float> control (2, truth.getNumSamples());
    const zolt::LoopResampler resampler { 32 };
    for (int c = 0; c < 2; ++c)
        resampler.process (native.getReadPointer (c), native.getNumSamples(), control.getWritePointer (c), control.getNumSamples());
    const auto x = mono (truth);
    e.role = g.role;
    e.loop = set.name;
    e.vocoder = measure (mono (v->audio), v->audio, x, truth, hits, nullptr);
    e.table = measure (mono (t->audio), t->audio, x, truth, hits, nullptr);
    e.ctrl = measure (mono (control), control, x, truth, hits, nullptr);
    return true;
}

void printChoiceRow (const char* fixture, double ratio, zolt::Role role, const std::vector<EngineLane>& all,
                     benchmark::State& st)
{
    std::vector<double> cv, ct, cc, av, at, ac, sv, stb, sc, tv, tt, tc;
    double msV = 0.0, msT = 0.0, lowT = 1.0, lowC = 1.0;
    juce::String lowLoop;
    for (const auto& e : all)
        if (e.role == role)
        {
            cv.push_back (e.vocoder.corr), ct.push_back (e.table.corr), cc.push_back (e.ctrl.corr);
            av.push_back (e.vocoder.attackMed), at.push_back (e.table.attackMed), ac.push_back (e.ctrl.attackMed);
            sv.push_back (e.vocoder.sideMid), stb.push_back (e.table.sideMid), sc.push_back (e.ctrl.sideMid);
            tv.push_back (e.vocoder.tailP95), tt.push_back (e.table.tailP95), tc.push_back (e.ctrl.tailP95);
            msV += e.vocoderMs;
            msT += e.tableMs;
            if (e.table.corr < lowT)
                lowT = e.table.corr, lowLoop = e.loop;
            lowC = std::min (lowC, e.ctrl.corr);
        }
    if (cv.empty())
        return;
    const double n = (double) cv.size();
    std::printf ("%-7s %4.2f %-8s %3d | %.3f / %.3f / %.3f | %.3f / %.3f %-6s | %+5.2f / %+5.2f / %+5.2f | %4.2f / %4.2f / %4.2f "
                 "| %4.1f / %4.1f / %4.1f | %7.1f / %6.1f = %5.1fx\n",
                 fixture, ratio, zolt::roleName (role), (int) cv.size(), percentile (cv, 0.5), percentile (ct, 0.5),
                 percentile (cc, 0.5), lowT, lowC, shortName (lowLoop).toRawUTF8(), percentile (av, 0.5), percentile (at, 0.5),
                 percentile (ac, 0.5), percentile (sv, 1.0), percentile (stb, 1.0), percentile (sc, 1.0), percentile (tv, 0.95),
                 percentile (tt, 0.95), percentile (tc, 0.95), msV / n, msT / n, msT > 0.0 ? msV / msT : 0.0);
    const std::string k = role == zolt::CYMBALS ? "cym_" : "brk_";
    st.counters[k + "lanes"] = n;
    st.counters[k + "corr_med_vocoder"] = percentile (cv, 0.5);
    st.counters[k + "corr_med_table"] = percentile (ct, 0.5);
    st.counters[k + "corr_med_ctrl"] = percentile (cc, 0.5);
    st.counters[k + "attack_med_ms_table"] = percentile (at, 0.5);
    st.counters[k + "sidemid_max_db_table"] = percentile (stb, 1.0);
    st.counters[k + "tail_p95_db_table"] = percentile (tt, 0.95);
    st.counters[k + "speedup_vs_vocoder"] = msT > 0.0 ? msV / msT : 0.0;
}
} // namespace choice

/** The choice of engine for cymbal and break lanes, on both fixtures (arg 1: 0 the demo
    library, whose cymbal lanes are synthesised and which has no breaks; 1 the real-kit pack):
    every such lane rendered with the phase vocoder and with the table's engine, against
    native truth, with the resampled stem as the control. Per role: 5 ms envelope correlation
    (median over lanes: vocoder / table / control; lowest lane: table / control), attack
    growth (median of lane medians, ms), side/mid off truth (worst lane, dB), tail energy
    error (95th pct of lanes, dB), and CPU ms per lane of the loop time-stretcher alone on the
    lane's stem: vocoder / table engine = how many times faster. Arg 0: ratio x 100. */
void BM_CymbalBreakEngines (benchmark::State& st)
{
    using namespace choice;
    const double ratio = (double) st.range (0) / 100.0;
    const bool real = st.range (1) == 1;
    std::vector<EngineLane> all;
    for (auto _ : st)
    {
        all.clear();
        if (real)
        {
            const auto& k = realbench::realKit();
            if (k.error.isNotEmpty() || k.lanes.empty())
            {
                st.SkipWithError (("real-kit fixture could not be made: " + k.error).toRawUTF8());
                return;
            }
            zolt::Renderer r (k.m);
            for (const auto& l : k.lanes)
            {
                if (l.group->role != zolt::CYMBALS && l.group->role != zolt::BREAK)
                    continue;
                const auto& gp = l.plan.groups[(size_t) l.gi];
                std::vector<double> hits;
                for (const auto& h : zolt::realkit::plannedHits (l.plan, gp, l.set->bpm / ratio, kSr))
                    if (h.vel >= 0.3f)
                        hits.push_back ((double) (h.sample + h.attack));
                std::sort (hits.begin(), hits.end());
                hits.erase (std::unique (hits.begin(), hits.end(), [] (double a, double b) { return b - a < 0.0005 * kSr; }), hits.end());
                EngineLane e;
                if (! measureLane (r, *l.set, *l.group, ratio,
                                   [&] (double bpm) { return zolt::realkit::renderGroup (l.plan, gp, bpm, kSr); }, hits, e))
                    continue;
                const auto stem = zolt::realkit::renderGroup (l.plan, gp, l.set->bpm, l.plan.sampleRate);
                e.vocoderMs = stretchMs (stem, l.plan.sampleRate, l.group->bars, ratio, zolt::StretchEngine::phaseVocoder);
                e.tableMs = stretchMs (stem, l.plan.sampleRate, l.group->bars, ratio, zolt::stretchEngineFor (l.group->role, ratio));
                e.hits = (int) hits.size();
                e.onsets = onsetsIn (stem, l.plan.sampleRate);
                all.push_back (e);
            }
        }
        else
        {
            if (! demo().ok)
            {
                st.SkipWithError ("demo library could not be made");
                return;
            }
            zolt::Renderer r (demo().m);
            forEachDemoGroup ([&] (const zolt::StemSet& set, const zolt::StemGroup& g, const zolt::demo::SetPlan& sp,
                                   const zolt::demo::GroupPlan& gp) {
                if (g.role != zolt::CYMBALS && g.role != zolt::BREAK)
                    return;
                // Truth made at the stems' own rate and brought to 48 kHz as the lanes are.
                const auto truthAt = [&] (double bpm) {
                    auto b = zolt::demo::synthesiseGroup (sp, gp, bpm, sp.sampleRate);
                    if ((double) sp.sampleRate == kSr)
                        return b;
                    juce::AudioBuffer<float> o2 (2, (int) std::llround (b.getNumSamples() * kSr / sp.sampleRate));
                    const zolt::LoopResampler toRate { 32 };
                    for (int c = 0; c < 2; ++c)
                        toRate.process (b.getReadPointer (c), b.getNumSamples(), o2.getWritePointer (c), o2.getNumSamples());
                    return o2;
                };
                const auto len = (size_t) truthAt (set.bpm / ratio).getNumSamples();
                EngineLane e;
                if (! measureLane (r, set, g, ratio, truthAt, plannedHits (gp, set.bpm / ratio, kSr, len, true), e))
                    return;
                const auto stem = zolt::demo::synthesiseGroup (sp, gp, set.bpm, sp.sampleRate);
                e.vocoderMs = stretchMs (stem, sp.sampleRate, g.bars, ratio, zolt::StretchEngine::phaseVocoder);
                e.tableMs = stretchMs (stem, sp.sampleRate, g.bars, ratio, zolt::stretchEngineFor (g.role, ratio));
                e.hits = (int) plannedHits (gp, set.bpm, sp.sampleRate, (size_t) stem.getNumSamples(), true).size();
                e.onsets = onsetsIn (stem, sp.sampleRate);
                all.push_back (e);
            });
        }
    }
    const char* fixture = real ? "realkit" : "demo";
    std::printf ("\n%-7s %4s %-8s %3s | %-23s | %-21s | %-23s | %-18s | %-16s | %s\n", "fixture", "r", "role", "n",
                 "env corr med voc/tab/ctl", "lowest lane tab/ctl", "attack med ms v/t/c", "side/mid max dB", "tail p95 dB",
                 "stretch ms voc / table");
    for (auto role : { zolt::CYMBALS, zolt::BREAK })
        printChoiceRow (fixture, ratio, role, all, st);
    if (juce::SystemStats::getEnvironmentVariable ("KAVRIN_FIDELITY_LANES", {}).isNotEmpty())
        for (const auto& e : all)
            std::printf ("  %-24s %-8s corr %.3f / %.3f / %.3f  attack %+5.2f / %+5.2f  side/mid %4.2f / %4.2f / %4.2f  "
                         "tail %4.1f / %4.1f / %4.1f  hits %d onsets %d\n",
                         e.loop.substring (0, 24).toRawUTF8(), zolt::roleName (e.role), e.vocoder.corr, e.table.corr,
                         e.ctrl.corr, e.vocoder.attackMed, e.table.attackMed, e.vocoder.sideMid, e.table.sideMid,
                         e.ctrl.sideMid, e.vocoder.tailP95, e.table.tailP95, e.ctrl.tailP95, e.hits, e.onsets);
    std::fflush (stdout);
}
BENCHMARK (BM_CymbalBreakEngines)
    ->ArgsProduct ({ { 50, 80, 90, 110, 125, 150 }, { 0, 1 } })
    ->Unit (benchmark::kMillisecond)->Iterations (1);

BENCHMARK (BM_EngineSpeed)->ArgsProduct ({ { 80, 125 }, { 0, 1 } })->Unit (benchmark::kMillisecond)->Iterations (1);

BENCHMARK (BM_StretchFidelity)
    ->ArgsProduct ({ { 80, 90, 110, 125 }, { 60, 120 } })
    ->Unit (benchmark::kMillisecond)->Iterations (1);
} // namespace

BENCHMARK_MAIN();
