#include "render/LoopStretcher.h"
#include "render/Sums.h"

#include "render/SliceStretch.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <vector>

namespace zolt
{
namespace
{
using Channels = std::vector<std::vector<float>>;

std::int64_t roundHalfAway (double v) noexcept { return (std::int64_t) std::llround (v); }

/** Engine options for a block and hop length.

    The engine takes no block or hop length in samples; its window family is the
    closest control it offers, so blockSeconds selects the window:
    - blocks up to 75 ms (the renderer's 60 ms included) select the finer (R3)
      engine in its single-window mode (OptionWindowShort): one analysis window,
      the nearest match to a phase vocoder with one fixed block. Measured on drum
      loops against natively played material at stretch ratios 0.8 to 1.25: median
      onset error 0.7 to 1.6 ms, 5 ms envelope correlation 0.93 to 0.99, about
      22 ms of processing per second of audio on one core;
    - longer blocks select the finer engine's multi-resolution standard window
      (longest window well above 60 ms): median onsets within 0.4 to 0.9 ms and
      correlation 0.96 to 0.99, but 2.5 to 3.5 times slower, too slow for a dice
      click to sound within a beat when several lanes stretch at once.
    The faster (R2) engine keeps transients less well (onsets drift by up to
    2 ms at 1.25) and is not used.
    The hop interval is chosen by the engine from its window, so intervalSeconds
    has no counterpart and does not change the result.
    Offline mode, whole input studied first, then processed in 4096-frame blocks
    with everything available retrieved after every block: this yields exactly
    the requested length, time-aligned with the input (the engine compensates its
    own start delay; fed one large block, the finer engine truncates its output).
    Channels are stretched together (the engine works on mid and side), which
    measured slightly better than apart and keeps the stereo image. No threads
    of its own: the renderer runs lanes in parallel already. */
int engineOptions (double blockSeconds, double /*intervalSeconds*/) noexcept
{
    int options = RubberBand::RubberBandStretcher::OptionProcessOffline
                | RubberBand::RubberBandStretcher::OptionEngineFiner
                | RubberBand::RubberBandStretcher::OptionThreadingNever
                | RubberBand::RubberBandStretcher::OptionChannelsTogether;
    if (blockSeconds <= 0.075)
        options |= RubberBand::RubberBandStretcher::OptionWindowShort;
    return options;
}

/** Stretches the whole of `in` into exactly outLen samples per channel. */
bool stretchExact (const Channels& in, std::int64_t inLen, Channels& out, std::int64_t outLen,
                   double sampleRate, double blockSeconds, double intervalSeconds)
{
    constexpr std::int64_t kBlock = 4096;
    const auto channels = in.size();
    if (channels == 0 || inLen < 1 || outLen < 1 || ! (sampleRate >= 1.0))
        return false;
    // Far beyond any tempo change the renderer asks for, the engine's hop
    // collapses to nothing; such ratios count as failure.
    const double ratio = (double) outLen / (double) inLen;
    if (ratio < 1.0 / 16.0 || ratio > 16.0)
        return false;
    // A damaged sample would poison whole analysis frames; refuse it up front.
    for (const auto& ch : in)
        for (auto v : ch)
            if (! std::isfinite (v))
                return false;

    try
    {
        RubberBand::RubberBandStretcher engine ((size_t) std::lround (sampleRate), channels,
                                                engineOptions (blockSeconds, intervalSeconds),
                                                ratio, 1.0);
        engine.setExpectedInputDuration ((size_t) inLen);
        engine.setMaxProcessSize ((size_t) kBlock);

        std::vector<const float*> inPtr (channels);
        std::vector<float*> outPtr (channels);
        std::vector<std::vector<float>> drain (channels, std::vector<float> ((size_t) kBlock));
        std::vector<float*> drainPtr (channels);
        for (size_t c = 0; c < channels; ++c)
            drainPtr[c] = drain[c].data();

        for (std::int64_t pos = 0; pos < inLen; pos += kBlock)
        {
            const auto n = std::min (kBlock, inLen - pos);
            for (size_t c = 0; c < channels; ++c)
                inPtr[c] = in[c].data() + pos;
            engine.study (inPtr.data(), (size_t) n, pos + n >= inLen);
        }

        std::int64_t written = 0;
        auto retrieveAll = [&]
        {
            for (;;)
            {
                const int avail = engine.available();
                if (avail <= 0)
                    return avail;
                const auto room = outLen - written;
                if (room > 0)
                {
                    const auto n = std::min<std::int64_t> (avail, room);
                    for (size_t c = 0; c < channels; ++c)
                        outPtr[c] = out[c].data() + written;
                    written += (std::int64_t) engine.retrieve (outPtr.data(), (size_t) n);
                }
                else
                {
                    engine.retrieve (drainPtr.data(), (size_t) std::min<std::int64_t> (avail, kBlock));
                }
            }
        };

        for (std::int64_t pos = 0; pos < inLen; pos += kBlock)
        {
            const auto n = std::min (kBlock, inLen - pos);
            for (size_t c = 0; c < channels; ++c)
                inPtr[c] = in[c].data() + pos;
            engine.process (inPtr.data(), (size_t) n, pos + n >= inLen);
            retrieveAll();
        }
        retrieveAll();

        if (written != outLen)
            return false;
    }
    catch (const std::exception&)
    {
        return false;
    }

    for (const auto& ch : out)
        for (auto v : ch)
            if (! std::isfinite (v))
                return false;
    return true;
}

struct Seam
{
    std::int64_t start;
    std::int64_t length;
    double score;
};

/** The best seam starting in [from, to): the first of the lowest scores, or `none`. */
Seam searchSeamIn (const Channels& x, std::int64_t total, std::int64_t outLen, std::int64_t from, std::int64_t to,
                   std::int64_t g, double floor, Seam none)
{
    Seam best = none;
    const auto channels = (double) x.size();
    for (auto i = from; i < to; ++i)
    {
        if (i < 0 || i + outLen + g > total)
            continue;
        double d = 0.0, e = 0.0;
        for (const auto& ch : x)
        {
            const float* a = ch.data() + i;
            const float* b = ch.data() + i + outLen;
            for (std::int64_t l = 0; l < g; ++l)
            {
                const double va = a[l], vb = b[l];
                d += (va - vb) * (va - vb);
                e += va * va + vb * vb;
            }
        }
        const double score = d / (e + (double) g * floor * channels + 1.0e-12);
        if (score < best.score)
            best = { i, g, score };
    }
    return best;
}

/** One seam-search pass of radius r and compare length g over the padded output. A wide
    pass is searched in stretches at once; the first of the lowest scores wins either way. */
Seam searchSeam (const Channels& x, std::int64_t total, std::int64_t outLen, std::int64_t padOut,
                 std::int64_t r, std::int64_t g, double floor, const LoopStretcher& owner)
{
    const Seam none { padOut, g, 1.0e300 };
    const auto from = padOut - r, to = padOut + r + 1;
    // Below some 50,000 compared samples (the first pass at 48 kHz compares 280,000) a
    // stretch costs less than handing it over.
    constexpr std::int64_t kParts = 4, kLeastWork = 50000;
    if (! owner.runJobs || (to - from) * g * (std::int64_t) x.size() < kLeastWork)
        return searchSeamIn (x, total, outLen, from, to, g, floor, none);
    Seam found[kParts];
    std::vector<std::function<void()>> jobs;
    for (std::int64_t p = 0; p < kParts; ++p)
        jobs.push_back ([&, p] {
            found[p] = searchSeamIn (x, total, outLen, from + (to - from) * p / kParts, from + (to - from) * (p + 1) / kParts,
                                     g, floor, none);
        });
    owner.runJobs (jobs);
    Seam best = none;
    for (const auto& f : found)
        if (f.score < best.score)
            best = f;
    return best;
}

/** job (0), job (1), ... job (count - 1), at once with the owner's job runner if it has one. */
void forEachOf (const LoopStretcher& owner, size_t count, const std::function<void (size_t)>& job)
{
    if (! owner.runJobs || count < 2)
    {
        for (size_t i = 0; i < count; ++i)
            job (i);
        return;
    }
    std::vector<std::function<void()>> jobs;
    for (size_t i = 0; i < count; ++i)
        jobs.push_back ([&job, i] { job (i); });
    owner.runJobs (jobs);
}
} // namespace

bool LoopStretcher::process (const float* const* in, int channels, std::int64_t inLen,
                             float* const* out, std::int64_t outLen) const
{
    if (in == nullptr || out == nullptr || channels < 1 || inLen < 1 || outLen < 1)
        return false;

    const auto numCh = (size_t) channels;
    const double ratio = (double) outLen / (double) inLen;
    const double rate = std::isfinite (sampleRate) ? std::max (0.0, sampleRate) : 0.0;

    const auto padOut = std::max<std::int64_t> (0, std::min (roundHalfAway (padSeconds * rate), outLen / 2));
    const auto padIn = std::max<std::int64_t> (0, std::min (roundHalfAway ((double) padOut / ratio), inLen));

    // The loop between padIn samples of its own end and padIn samples of its own start.
    const auto inTotal = inLen + 2 * padIn;
    const auto total = outLen + 2 * padOut;
    // The large working buffers are kept per thread between calls: a render stretches lane
    // after lane, and fresh buffers of this size cost more in page faults than in work.
    // (Named through references: a job on another thread would see that thread's own.)
    thread_local Channels wrappedKept, xKept;
    auto& wrapped = wrappedKept;
    auto& x = xKept;
    wrapped.resize (numCh);
    x.resize (numCh);
    std::vector<double> energies (numCh);
    forEachOf (*this, numCh, [&] (size_t c) {
        wrapped[c].resize ((size_t) inTotal);
        // Sample j is in[(j - padIn) mod inLen], copied a run at a time.
        auto n = ((-padIn) % inLen + inLen) % inLen;
        for (std::int64_t j = 0; j < inTotal;)
        {
            const auto run = std::min (inLen - n, inTotal - j);
            std::copy (in[c] + n, in[c] + n + run, wrapped[c].begin() + j);
            j += run;
            n = 0;
        }
        if (engine == StretchEngine::phaseVocoder) // its level is matched to the input's below
            energies[c] = sumOfSquares (in[c], inLen);
        x[c].assign ((size_t) total, 0.0f);
    });
    double inEnergy = 0.0;
    for (const auto e : energies)
        inEnergy += e;

    bool stretched = false;
    if (engine == StretchEngine::slices || engine == StretchEngine::washes)
    {
        SliceStretch slicer;
        slicer.washes = engine == StretchEngine::washes;
        slicer.tails = tailHits;
        slicer.hitLeadIns = hitLeadIns;
        slicer.wholeKit = wholeKit;
        slicer.carriedTails = carriedTails;
        slicer.sampleRate = rate;
        slicer.gridStep = gridSteps > 0 ? (double) inLen / (double) gridSteps : 0.0;
        slicer.gridOrigin = (double) padIn;
        slicer.mapFrom = (double) padIn;
        slicer.mapTo = (double) padOut;
        slicer.mapRatio = ratio;
        slicer.period = inLen;
        slicer.periodStart = padIn;
        slicer.runJobs = runJobs;
        stretched = slicer.process (wrapped, inTotal, x, total);
    }
    else
        stretched = stretchExact (wrapped, inTotal, x, total, rate, blockSeconds, intervalSeconds);
    if (! stretched)
    {
        for (size_t c = 0; c < numCh; ++c)
            std::fill (out[c], out[c] + outLen, 0.0f);
        return false;
    }

    forEachOf (*this, numCh, [&] (size_t c) { energies[c] = sumOfSquares (x[c].data() + padOut, outLen); });
    double stretchedEnergy = 0.0;
    for (const auto e : energies)
        stretchedEnergy += e;
    const double floor = stretchedEnergy / (double) std::max<std::int64_t> (outLen * channels, 1) * 0.001;

    // Seam: small radius first, then wider, then the whole pad.
    const auto radius = [&] (double seconds) { return std::min (padOut, roundHalfAway (std::min (padSeconds, seconds) * rate)); };
    const auto compare = [&] (double seconds) { return std::max<std::int64_t> (1, std::min (outLen / 4, roundHalfAway (seconds * rate))); };

    auto seam = searchSeam (x, total, outLen, padOut, radius (seamSearchSeconds), compare (seamSeconds), floor, *this);
    if (! (seam.score <= 0.5))
    {
        const auto g2 = compare (2.0 * seamSeconds);
        seam = searchSeam (x, total, outLen, padOut, radius (3.0 * seamSearchSeconds), g2, floor, *this);
        if (! (seam.score <= 0.5))
            seam = searchSeam (x, total, outLen, padOut, padOut, g2, floor, *this);
    }

    const auto h = seam.start;
    const auto g = seam.length;
    // The continuation after the window may be shorter than g (or missing, for a
    // one-sample output without pad): crossfade only over the samples that exist.
    const auto fadeLen = std::max<std::int64_t> (0, std::min (g, total - (h + outLen)));
    const bool linear = seam.score <= 0.5;
    constexpr double halfPi = 1.57079632679489661923;

    // Each channel's window, crossfaded where it meets its continuation and rotated so that
    // out[k] is window[(first + k) mod outLen].
    const auto first = ((padOut - h) % outLen + outLen) % outLen;
    forEachOf (*this, numCh, [&] (size_t c) {
        const auto& ch = x[c];
        const auto window = ch.begin() + h;
        std::copy (window + first, window + outLen, out[c]);
        std::copy (window, window + first, out[c] + (outLen - first));
        for (std::int64_t k = 0; k < std::min (fadeLen, outLen); ++k)
        {
            const double a = (double) k / (double) g;
            const double cont = ch[(size_t) (h + outLen + k)];
            const double v = window[k];
            out[c][k >= first ? k - first : k + outLen - first] = linear ? (float) (a * v + (1.0 - a) * cont)
                                                                         : (float) (v * std::sin (a * halfPi) + cont * std::cos (a * halfPi));
        }
        if (engine == StretchEngine::phaseVocoder)
            energies[c] = sumOfSquares (out[c], outLen);
    });

    // The slice engines copy every hit at its own level and continue its sound between hits, so
    // their loop is as loud as its source hit for hit; lengthened, it has more quiet between the
    // hits and a lower mean power, as the same notes played slower have. Matching mean power there
    // made every hit louder by 10 log10(ratio) when lengthening and quieter by as much when
    // shortening (1.76 dB at 1.5 against the notes played at the target tempo). The phase
    // vocoder's level drifts with its windows: that is what the match is for.
    if (engine != StretchEngine::phaseVocoder)
        return true;

    double outEnergy = 0.0;
    for (const auto e : energies)
        outEnergy += e;

    if (outEnergy > 1.0e-12 && inEnergy > 1.0e-12)
    {
        const double chans = (double) channels;
        const double gain = std::clamp (std::sqrt ((inEnergy / ((double) inLen * chans)) / (outEnergy / ((double) outLen * chans))),
                                        0.5, 2.0);
        forEachOf (*this, numCh, [&] (size_t c) {
            for (std::int64_t k = 0; k < outLen; ++k)
                out[c][k] = (float) (out[c][k] * gain);
        });
    }
    return true;
}
} // namespace zolt
