// The loop's hits as MIDI against the hits the demo synthesiser played. Every demo
// group of whole bars is rendered as a lane at its set's tempo / r (stretched as the
// renderer stretches it, at 48 kHz) and turned into notes as the MIDI export does;
// the notes are matched one to one with the planned hits (within 5 ms, round the
// loop's end; hits closer than one sound, 12 ms, count as one hit: a layer, a kick and a
// hat together; a flam's grace note is a hit of its own):
// recall (hits with a note), precision (notes with a hit), timing error (95th
// percentile, ticks and ms), and the rank correlation (Spearman) of note velocities
// with played velocities within each lane (median over lanes with 4 hits and more).
// BM_MidiHitsRealKit does the same on the real-kit pack (recorded kits).
// Targets: recall and precision >= 99 % (demo) and >= 97 % (real kits), timing p95 <= 1 ms,
// correlation >= 0.9. Arg: r x 100. KAVRIN_MIDI_DEBUG=1 lists every note and hit left
// unmatched on stderr (a missed hit with the 10 ms step round it and what a wash would need);
// KAVRIN_MIDI_KEY=text lists every note and hit of the lanes whose key holds text (with the
// lane's 1 ms level over KAVRIN_MIDI_ENV="from,to" ms); KAVRIN_MIDI_OFF=ms lists every matched
// note further than that from its hit (signed, note minus hit); KAVRIN_MIDI_KITS="kit,kit" plays the
// real-kit pack with other kits.

#include "export/MidiExport.h"
#include "bench_demo_library.h"
#include "kavrin-stems/DemoSynth.h"
#include "kavrin-stems/RealKit.h"
#include "bench_realkit_pack.h"
#include "render/OnsetFinder.h"
#include "render/Renderer.h"
#include "render/WashHits.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstdarg>
#include <string>

namespace
{
/** printf into a std::string (the debug listings). */
std::string format (const char* f, ...)
{
    char b[256];
    va_list args;
    va_start (args, f);
    std::vsnprintf (b, sizeof b, f, args);
    va_end (args);
    return b;
}

constexpr double kSr = 48000.0;

const benchdemo::Demo& demo()
{
    return benchdemo::demoLibrary ("kavrin_bench_midi");
}

struct Played
{
    double at; // samples
    float vel;
    std::string what = {}; // for KAVRIN_MIDI_DEBUG: the voices and kinds merged into it
};

/** Every hit the group plays at bpm and kSr over its bars (its files repeated and layered),
    those closer than one sound merged into the first (at the loudest velocity). */
std::vector<Played> playedHits (const zolt::demo::GroupPlan& gp, double bpm, double length)
{
    std::vector<Played> hits;
    for (const auto& f : gp.files)
        for (double rep = 0.0; rep < gp.bars - 1e-9; rep += f.bars)
            for (const auto& h : f.hits)
                if (const double at = (rep + h.pos) * 4.0 * 60.0 / bpm * kSr; at < length)
                    hits.push_back ({ at, h.vel });
    std::sort (hits.begin(), hits.end(), [] (const Played& a, const Played& b) { return a.at < b.at; });
    std::vector<Played> merged;
    for (const auto& h : hits)
        if (! merged.empty() && h.at - merged.back().at < zolt::OnsetFinder::kOneSoundSeconds * kSr)
            merged.back().vel = std::max (merged.back().vel, h.vel);
        else
            merged.push_back (h);
    if (merged.size() > 1 && merged.back().at - length + zolt::OnsetFinder::kOneSoundSeconds * kSr > merged.front().at) // round the end
    {
        merged.front().vel = std::max (merged.front().vel, merged.back().vel);
        merged.pop_back();
    }
    return merged;
}

std::vector<double> ranks (const std::vector<double>& v)
{
    std::vector<size_t> idx (v.size());
    for (size_t i = 0; i < idx.size(); ++i)
        idx[i] = i;
    std::sort (idx.begin(), idx.end(), [&] (size_t a, size_t b) { return v[a] < v[b]; });
    std::vector<double> r (v.size());
    for (size_t i = 0; i < idx.size();)
    {
        size_t j = i;
        while (j + 1 < idx.size() && v[idx[j + 1]] == v[idx[i]])
            ++j;
        for (size_t k = i; k <= j; ++k)
            r[idx[k]] = 0.5 * (double) (i + j);
        i = j + 1;
    }
    return r;
}

/** Spearman's rank correlation; NaN when either side has no spread. */
double spearman (const std::vector<double>& a, const std::vector<double>& b)
{
    const auto ra = ranks (a), rb = ranks (b);
    const double n = (double) ra.size();
    double ma = 0, mb = 0;
    for (size_t i = 0; i < ra.size(); ++i)
    {
        ma += ra[i] / n;
        mb += rb[i] / n;
    }
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < ra.size(); ++i)
    {
        ab += (ra[i] - ma) * (rb[i] - mb);
        aa += (ra[i] - ma) * (ra[i] - ma);
        bb += (rb[i] - mb) * (rb[i] - mb);
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt (aa * bb) : std::nan ("");
}

double percentile (std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    return v[(size_t) std::min<double> ((double) v.size() - 1, std::floor (p * (double) (v.size() - 1) + 0.5))];
}

/** Hits played against notes found, over every lane measured. */
struct Score
{
    int played = 0, found = 0, notes = 0, lanes = 0;
    std::vector<double> errTicks, errMs, rhos;
    std::map<int, std::pair<int, int>> missedByRole, extraByRole; // role -> (missed or extra, of)
    std::map<int, std::vector<double>> errMsByRole, signedMsByRole;

    /** Scores one rendered lane of `bars` bars against the hits played in it (samples, sorted). */
    void add (const zolt::RenderedLane& lane, zolt::Role role, int bars, const std::vector<Played>& truth,
              const juce::String& key)
    {
        ++lanes;
        const auto length = (std::int64_t) lane.audio.getNumSamples();
        const auto hits = zolt::MidiExport::laneHits (lane.audio, length, kSr, role, lane.stretchRatio);
        const auto ns = zolt::MidiExport::notesFor (hits, length, bars, 0.0f);
        const double samplesPerTick = (double) length / (bars * 4.0 * zolt::MidiExport::kTicksPerQuarter);

        // One to one, nearest pairs first, within 5 ms round the loop.
        struct Pair
        {
            double dist;
            size_t hit, note;
        };
        std::vector<Pair> pairs;
        for (size_t h = 0; h < truth.size(); ++h)
            for (size_t n = 0; n < ns.size(); ++n)
            {
                double dd = std::abs (ns[n].tick * samplesPerTick - truth[h].at);
                dd = std::min (dd, (double) length - dd);
                if (dd <= 0.005 * kSr)
                    pairs.push_back ({ dd, h, n });
            }
        std::sort (pairs.begin(), pairs.end(), [] (const Pair& a, const Pair& b) { return a.dist < b.dist; });
        std::vector<bool> hitUsed (truth.size()), noteUsed (ns.size());
        std::vector<double> vPlayed, vNote;
        for (const auto& p : pairs)
            if (! hitUsed[p.hit] && ! noteUsed[p.note])
            {
                hitUsed[p.hit] = noteUsed[p.note] = true;
                errTicks.push_back (p.dist / samplesPerTick);
                errMs.push_back (p.dist / kSr * 1000.0);
                errMsByRole[role].push_back (p.dist / kSr * 1000.0);
                double signedDist = ns[p.note].tick * samplesPerTick - truth[p.hit].at; // round the loop
                if (signedDist > (double) length / 2)
                    signedDist -= (double) length;
                else if (signedDist < -(double) length / 2)
                    signedDist += (double) length;
                signedMsByRole[role].push_back (signedDist / kSr * 1000.0);
                vPlayed.push_back (truth[p.hit].vel);
                vNote.push_back (ns[p.note].velocity);
                if (const char* late = std::getenv ("KAVRIN_MIDI_OFF"); late != nullptr && p.dist / kSr * 1000.0 > std::atof (late))
                    std::fprintf (stderr, "off %-8s %s at %.1f ms, note %+.2f ms, played %.2f %s\n", zolt::roleName (role),
                                  key.toRawUTF8(), truth[p.hit].at / kSr * 1000.0,
                                  signedDist / kSr * 1000.0, truth[p.hit].vel,
                                  truth[p.hit].what.c_str());
            }
        if (std::getenv ("KAVRIN_MIDI_DEBUG") != nullptr)
        {
            // What went unmatched: each extra note's distance to the nearest hit, each missed
            // hit's to the nearest note (ms, signed), with velocities.
            const auto ms = [] (double samples) { return samples / kSr * 1000.0; };
            for (size_t n = 0; n < ns.size(); ++n)
                if (! noteUsed[n])
                {
                    double best = 1e9;
                    for (const auto& t : truth)
                        if (std::abs (ns[n].tick * samplesPerTick - t.at) < std::abs (best))
                            best = ns[n].tick * samplesPerTick - t.at;
                    std::fprintf (stderr, "extra %-8s %s at %.1f ms, %+.1f ms from a hit, vel %d\n", zolt::roleName (role),
                                  key.toRawUTF8(), ms (ns[n].tick * samplesPerTick), ms (best), ns[n].velocity);
                }
            std::vector<std::vector<float>> chans;
            for (int c = 0; c < lane.audio.getNumChannels(); ++c)
                chans.emplace_back (lane.audio.getReadPointer (c), lane.audio.getReadPointer (c) + length);
            const zolt::WashHits steps (chans, length, kSr);
            for (size_t h = 0; h < truth.size(); ++h)
                if (! hitUsed[h])
                {
                    // The 10 ms step round the hit (-4 .. +6 ms, every 2 ms) and what a wash needs.
                    std::string env;
                    for (int d = -4; d <= 6; d += 2)
                    {
                        const auto t = (std::int64_t) truth[h].at + (std::int64_t) (d * kSr / 1000);
                        env.append (format (" %.1f", t > 0 && t < length ? steps.stepDb (t) : 0.0));
                    }
                    env.append (format (" | need %.1f", steps.neededDb ((std::int64_t) truth[h].at)));
                    double best = 1e9;
                    for (const auto& n : ns)
                        if (std::abs (n.tick * samplesPerTick - truth[h].at) < std::abs (best))
                            best = n.tick * samplesPerTick - truth[h].at;
                    std::fprintf (stderr, "missed %-8s %s at %.1f ms, nearest note %+.1f ms, played %.2f %s steps%s\n",
                                  zolt::roleName (role), key.toRawUTF8(), ms (truth[h].at), ms (best), truth[h].vel,
                                  truth[h].what.c_str(), env.c_str());
                }
        }
        // KAVRIN_MIDI_KEY=text: every note and hit of the lanes whose key holds text, in time order.
        if (const char* only = std::getenv ("KAVRIN_MIDI_KEY"); only != nullptr && key.contains (only))
        {
            std::vector<std::pair<double, std::string>> rows;
            for (size_t n = 0; n < ns.size(); ++n)
                rows.push_back ({ ns[n].tick * samplesPerTick / kSr * 1000.0,
                                  format ("note %d vel %d%s", ns[n].note, ns[n].velocity, noteUsed[n] ? "" : "  EXTRA") });
            for (size_t h = 0; h < truth.size(); ++h)
                rows.push_back ({ truth[h].at / kSr * 1000.0, format ("      hit %s %.2f%s", truth[h].what.c_str(), truth[h].vel,
                                                                       hitUsed[h] ? "" : "  MISSED") });
            // KAVRIN_MIDI_ENV="from,to" (ms): the 1 ms level (dB) of the lane over that span too.
            if (const char* span = std::getenv ("KAVRIN_MIDI_ENV"))
            {
                double from = 0, to = 0;
                if (std::sscanf (span, "%lf,%lf", &from, &to) == 2)
                    for (double t = from; t < to; t += 1.0)
                    {
                        const auto a = (std::int64_t) (t * kSr / 1000), b = (std::int64_t) ((t + 1) * kSr / 1000);
                        double e = 0;
                        for (auto i = std::max<std::int64_t> (0, a); i < std::min (b, length); ++i)
                            for (int c = 0; c < lane.audio.getNumChannels(); ++c)
                                e += (double) lane.audio.getSample (c, (int) i) * lane.audio.getSample (c, (int) i);
                        rows.push_back ({ t, format ("        level %.0f dB", 10 * std::log10 (e / (double) (b - a) + 1e-30)) });
                    }
            }
            std::sort (rows.begin(), rows.end());
            for (const auto& [t, text] : rows)
                std::fprintf (stderr, "%s %9.2f ms %s\n", key.toRawUTF8(), t, text.c_str());
        }
        const int m = (int) vPlayed.size();
        played += (int) truth.size();
        found += m;
        notes += (int) ns.size();
        missedByRole[role].first += (int) truth.size() - m;
        missedByRole[role].second += (int) truth.size();
        extraByRole[role].first += (int) ns.size() - m;
        extraByRole[role].second += (int) ns.size();
        if (m >= 4)
            if (const double rho = spearman (vPlayed, vNote); std::isfinite (rho))
                rhos.push_back (rho);
    }

    void report (benchmark::State& st, double r) const
    {
        st.counters["lanes"] = lanes;
        st.counters["hits"] = played;
        st.counters["notes"] = notes;
        st.counters["recall_pct"] = played > 0 ? 100.0 * found / played : 0.0;
        st.counters["precision_pct"] = notes > 0 ? 100.0 * found / notes : 0.0;
        st.counters["timing_p95_ticks"] = percentile (errTicks, 0.95);
        st.counters["timing_p95_ms"] = percentile (errMs, 0.95);
        st.counters["vel_spearman_median"] = percentile (rhos, 0.5);
        st.counters["vel_spearman_p10"] = percentile (rhos, 0.1);
        for (const auto& [role, c] : missedByRole)
            std::fprintf (stderr, "r=%.2f %-8s missed %d of %d, extra %d of %d notes, timing p95 %.2f ms (median %+.2f ms)\n", r,
                          zolt::roleName ((zolt::Role) role), c.first, c.second, extraByRole.at (role).first,
                          extraByRole.at (role).second, errMsByRole.count (role) ? percentile (errMsByRole.at (role), 0.95) : 0.0,
                          signedMsByRole.count (role) ? percentile (signedMsByRole.at (role), 0.5) : 0.0);
    }
};

void BM_MidiHits (benchmark::State& st)
{
    const auto& d = demo();
    if (! d.ok)
    {
        st.SkipWithError ("demo library could not be made");
        return;
    }
    const double r = (double) st.range (0) / 100.0;
    zolt::RenderOptions o;
    o.sampleRate = kSr;
    zolt::Renderer renderer (d.m);
    Score score;
    for (auto _ : st)
        for (const auto& set : d.m.sets)
            for (const auto& g : set.groups)
            {
                const zolt::demo::SetPlan* sp = nullptr;
                const zolt::demo::GroupPlan* gp = nullptr;
                if (! zolt::demo::findByKey (g.key, sp, gp) || g.bars < 1.0 || std::floor (g.bars) != g.bars)
                    continue;
                const double hostBpm = set.bpm / r;
                zolt::GenLane gl;
                gl.group = g.id;
                if (const auto lane = renderer.renderLane (gl, set.feel, hostBpm, (int) g.bars, o, {}))
                    score.add (*lane, g.role, (int) g.bars, playedHits (*gp, hostBpm, (double) lane->audio.getNumSamples()), g.key);
            }
    score.report (st, r);
}
BENCHMARK (BM_MidiHits)->Arg (80)->Arg (100)->Arg (125)->Unit (benchmark::kMillisecond)->Iterations (1);

/** The real-kit pack. KAVRIN_MIDI_KITS="kit,kit": played with these kits instead of each set's
    own (material the detection was not tuned on). */
const benchrealkit::Pack& realKitPack()
{
    static const benchrealkit::Pack pack ("kavrin_bench_midi_realkit", [] {
        juce::StringArray kits;
        if (const char* k = std::getenv ("KAVRIN_MIDI_KITS"))
            kits.addTokens (k, ",", "");
        return kits;
    }());
    return pack;
}

/** The same on the real-kit pack. Each note is heard where its sample's attack starts; notes
    closer than one sound (OnsetFinder::kOneSoundSeconds: a kick and a hat together in a
    break) count as one hit, a flam's grace note as a hit of its own. */
void BM_MidiHitsRealKit (benchmark::State& st)
{
    const auto& kit = realKitPack();
    if (kit.error.isNotEmpty())
    {
        st.SkipWithError (("real-kit pack: " + kit.error).toRawUTF8());
        return;
    }
    const double r = (double) st.range (0) / 100.0;
    zolt::RenderOptions o;
    o.sampleRate = kSr;
    zolt::Renderer renderer (kit.m);
    Score score;
    for (auto _ : st)
        for (const auto& l : kit.lanes)
            {
                const auto& set = *l.set;
                const auto& g = *l.group;
                const auto& sp = l.plan;
                const auto gi = l.gi;
                const double hostBpm = set.bpm / r;
                zolt::GenLane gl;
                gl.group = g.id;
                const auto lane = renderer.renderLane (gl, set.feel, hostBpm, (int) std::lround (g.bars), o, {});
                if (lane == nullptr)
                    continue;
                const double length = (double) lane->audio.getNumSamples();
                std::vector<Played> truth;
                for (const auto& h : zolt::realkit::plannedHits (sp, sp.groups[(size_t) gi], hostBpm, kSr))
                    truth.push_back ({ std::fmod ((double) (h.sample + h.attack), length), h.vel,
                                       format ("%s/%s", zolt::realkit::voiceName (h.voice), zolt::realkit::noteKindName (h.kind)) });
                std::sort (truth.begin(), truth.end(), [] (const Played& a, const Played& b) { return a.at < b.at; });
                std::vector<Played> merged;
                for (const auto& h : truth)
                    if (! merged.empty() && h.at - merged.back().at < zolt::OnsetFinder::kOneSoundSeconds * kSr)
                    {
                        merged.back().vel = std::max (merged.back().vel, h.vel);
                        merged.back().what.append (format ("+%s(%+.1f)", h.what.c_str(), (h.at - merged.back().at) / kSr * 1000.0));
                    }
                    else
                        merged.push_back (h);
                score.add (*lane, g.role, (int) std::lround (g.bars), merged, g.key);
            }
    score.report (st, r);
}
BENCHMARK (BM_MidiHitsRealKit)->Arg (80)->Arg (100)->Arg (125)->Unit (benchmark::kMillisecond)->Iterations (1);
} // namespace

BENCHMARK_MAIN();
