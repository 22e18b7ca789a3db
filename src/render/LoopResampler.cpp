#include "render/LoopResampler.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
 #include <immintrin.h>
#endif

namespace zolt
{
namespace
{
/** Zeroth-order modified Bessel function of the first kind, power series. */
double besselI0 (double x) noexcept
{
    const double y = x * x / 4.0;
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 59; ++k)
    {
        term = term * y / ((double) k * (double) k);
        sum += term;
        if (term < 1.0e-14 * sum)
            break;
    }
    return sum;
}

constexpr double kPi = 3.14159265358979323846;
constexpr double kBeta = 9.0;
} // namespace

std::vector<double> LoopResampler::buildTable (double cutoff) const
{
    const int hw = std::max (0, halfWidth);
    std::vector<double> table ((size_t) hw * kTableResolution + 2, 0.0);
    if (hw < 1)
        return table;

    const double i0Beta = besselI0 (kBeta);
    for (size_t i = 0; i < table.size(); ++i)
    {
        const double x = (double) i / (double) kTableResolution;
        const double arg = kPi * cutoff * x;
        const double sinc = x == 0.0 ? 1.0 : std::sin (arg) / arg;
        const double t = x / (double) hw;
        const double window = std::abs (t) > 1.0 ? 0.0 : besselI0 (kBeta * std::sqrt (1.0 - t * t)) / i0Beta;
        table[i] = cutoff * sinc * window;
    }
    return table;
}

namespace
{
/** The kernel of one cutoff, prepared once and shared: the table, its slopes, and the
    transposed rows of the general path. */
struct Kernel
{
    int halfWidth = 0;
    double cutoff = 0.0;
    std::vector<double> table, diff;
    // The tap of offset k lies at the distance |k - frac| from the interpolation
    // point. Scaling by 256 is exact, so with f = frac * 256 every tap at or
    // before the point (k = -m) sits at the table position f + 256 m with the
    // interpolation fraction f - floor f, and every tap after it (k = j + 1) at
    // 256 j + (256 - ceil f) with the fraction ceil f - f. Two transposed tables
    // (value and slope per phase, one row of hw entries each, the left one in
    // input order) turn the weights of one output into contiguous rows, and away
    // from the loop's ends the input is read without any modulo.
    // The rows are kept in float: 64 products summed in vector lanes stay far below the
    // output's own rounding, and more taps fit one vector.
    std::vector<float> leftT, leftD, rightT, rightD;
};

std::shared_ptr<const Kernel> makeKernel (const LoopResampler& r, double cutoff)
{
    auto k = std::make_shared<Kernel>();
    const int hw = std::max (0, r.halfWidth);
    constexpr int res = LoopResampler::kTableResolution;
    k->halfWidth = hw;
    k->cutoff = cutoff;
    k->table = r.buildTable (cutoff);
    k->diff.resize (k->table.size() - 1);
    for (size_t e = 0; e + 1 < k->table.size(); ++e)
        k->diff[e] = k->table[e + 1] - k->table[e];
    const auto rowLen = (size_t) hw;
    for (auto* rows : { &k->leftT, &k->leftD, &k->rightT, &k->rightD })
        rows->resize ((size_t) res * rowLen);
    for (int p = 0; p < res; ++p)
        for (int j = 0; j < hw; ++j)
        {
            const auto l = (size_t) (p + res * (hw - 1 - j)); // tap k = -(hw - 1 - j)
            const auto rr = (size_t) (p + res * j);           // tap k = j + 1
            const auto at = (size_t) p * rowLen + (size_t) j;
            k->leftT[at] = (float) k->table[l];
            k->leftD[at] = (float) k->diff[l];
            k->rightT[at] = (float) k->table[rr];
            k->rightD[at] = (float) k->diff[rr];
        }
    return k;
}

/** The kernel for a half-width and cutoff. Building one (some 8,000 Bessel series) took a few
    percent of a loop's render when every file and channel built its own; a loop uses only a
    handful of cutoffs (1.0 whenever it is brought up), so the last few are kept for the process. */
std::shared_ptr<const Kernel> kernelFor (const LoopResampler& r, double cutoff)
{
    constexpr size_t kKept = 8;
    static std::mutex mutex;
    static std::vector<std::shared_ptr<const Kernel>> recent;
    const int hw = std::max (0, r.halfWidth);
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (size_t i = 0; i < recent.size(); ++i)
            if (recent[i]->halfWidth == hw && recent[i]->cutoff == cutoff)
            {
                auto k = recent[i];
                std::rotate (recent.begin(), recent.begin() + (std::ptrdiff_t) i, recent.begin() + (std::ptrdiff_t) i + 1);
                return k;
            }
    }
    auto k = makeKernel (r, cutoff);
    const std::lock_guard<std::mutex> lock (mutex);
    recent.insert (recent.begin(), k);
    if (recent.size() > kKept)
        recent.pop_back();
    return k;
}

/** What the weights of one output need: its rows and interpolation fractions. */
struct Taps
{
    const float *lt, *ld, *rt, *rd;
    float t0, t1;
};

/** The taps a vector could not take (from j on), then sum / weight sum into every channel. */
template <std::size_t Channels>
inline void finishDot (const Taps& w, int hw, int j, const float* const* xl, const float* const* xr, double* sum,
                       double weightSum, float* const* out, std::int64_t i)
{
    for (; j < hw; ++j)
    {
        const float wl = w.lt[j] + w.ld[j] * w.t0, wr = w.rt[j] + w.rd[j] * w.t1;
        for (std::size_t c = 0; c < Channels; ++c)
            sum[c] += (double) (xl[c][j] * wl + xr[c][j] * wr);
        weightSum += (double) (wl + wr);
    }
    for (std::size_t c = 0; c < Channels; ++c)
        out[c][i] = weightSum != 0.0 ? (float) (sum[c] / weightSum) : 0.0f;
}

/** Sums the taps of one output for every channel (the weights are computed once for all of
    them) and writes sum / weight sum; plain SSE2 (or scalar) version. */
template <std::size_t Channels>
inline void dotPlain (const Taps& w, int hw, const float* const* xl, const float* const* xr, float* const* out, std::int64_t i)
{
    double sum[Channels] {}, weightSum = 0.0;
    int j = 0;
#if defined(__SSE2__)
    __m128 s[Channels], ws = _mm_setzero_ps();
    for (std::size_t c = 0; c < Channels; ++c)
        s[c] = _mm_setzero_ps();
    const __m128 vt0 = _mm_set1_ps (w.t0), vt1 = _mm_set1_ps (w.t1);
    for (; j + 4 <= hw; j += 4)
    {
        const __m128 wl = _mm_add_ps (_mm_loadu_ps (w.lt + j), _mm_mul_ps (_mm_loadu_ps (w.ld + j), vt0));
        const __m128 wr = _mm_add_ps (_mm_loadu_ps (w.rt + j), _mm_mul_ps (_mm_loadu_ps (w.rd + j), vt1));
        ws = _mm_add_ps (ws, _mm_add_ps (wl, wr));
        for (std::size_t c = 0; c < Channels; ++c)
            s[c] = _mm_add_ps (s[c], _mm_add_ps (_mm_mul_ps (_mm_loadu_ps (xl[c] + j), wl), _mm_mul_ps (_mm_loadu_ps (xr[c] + j), wr)));
    }
    float a[4];
    _mm_storeu_ps (a, ws);
    weightSum = (double) a[0] + a[1] + a[2] + a[3];
    for (std::size_t c = 0; c < Channels; ++c)
    {
        _mm_storeu_ps (a, s[c]);
        sum[c] = (double) a[0] + a[1] + a[2] + a[3];
    }
#endif
    finishDot<Channels> (w, hw, j, xl, xr, sum, weightSum, out, i);
}

#if defined(__x86_64__) && defined(__GNUC__)
 #define KAVRIN_RESAMPLER_AVX2 1
__attribute__ ((target ("avx2,fma"))) inline double total (__m256 v)
{
    const __m128 q = _mm_add_ps (_mm256_castps256_ps128 (v), _mm256_extractf128_ps (v, 1));
    float a[4];
    _mm_storeu_ps (a, q);
    return (double) a[0] + a[1] + a[2] + a[3];
}

/** The same with eight taps a vector and fused multiply-adds, for CPUs that have them. */
template <std::size_t Channels>
__attribute__ ((target ("avx2,fma"))) inline void dotAvx2 (const Taps& w, int hw, const float* const* xl,
                                                            const float* const* xr, float* const* out, std::int64_t i)
{
    __m256 s[Channels], ws = _mm256_setzero_ps();
    for (std::size_t c = 0; c < Channels; ++c)
        s[c] = _mm256_setzero_ps();
    const __m256 vt0 = _mm256_set1_ps (w.t0), vt1 = _mm256_set1_ps (w.t1);
    int j = 0;
    for (; j + 8 <= hw; j += 8)
    {
        const __m256 wl = _mm256_fmadd_ps (_mm256_loadu_ps (w.ld + j), vt0, _mm256_loadu_ps (w.lt + j));
        const __m256 wr = _mm256_fmadd_ps (_mm256_loadu_ps (w.rd + j), vt1, _mm256_loadu_ps (w.rt + j));
        ws = _mm256_add_ps (ws, _mm256_add_ps (wl, wr));
        for (std::size_t c = 0; c < Channels; ++c)
            s[c] = _mm256_fmadd_ps (_mm256_loadu_ps (xr[c] + j), wr, _mm256_fmadd_ps (_mm256_loadu_ps (xl[c] + j), wl, s[c]));
    }
    double sum[Channels], weightSum = total (ws);
    for (std::size_t c = 0; c < Channels; ++c)
        sum[c] = total (s[c]);
    finishDot<Channels> (w, hw, j, xl, xr, sum, weightSum, out, i);
}
#endif

/** One output near the loop's ends, or exactly on an input sample: tap by tap, with wrapping. */
template <std::size_t Channels>
void edgeOutput (const Kernel& k, const float* const* in, std::int64_t inLen, float* const* out, std::int64_t i,
                 std::int64_t first, double ff, double cf, double t0, double t1, double* w)
{
    constexpr int res = LoopResampler::kTableResolution;
    const int hw = k.halfWidth, taps = 2 * hw;
    const auto limit = (std::int64_t) hw * res;
    const auto e0 = (std::int64_t) ff;
    const auto c = (std::int64_t) cf;
    for (int m = 0; m < hw; ++m)
    {
        const auto e = (size_t) (e0 + (std::int64_t) m * res);
        w[(size_t) (hw - 1 - m)] = k.table[e] + k.diff[e] * t0;
    }
    for (int kk = 1; kk <= hw; ++kk)
    {
        const std::int64_t e = (std::int64_t) kk * res - c;
        w[(size_t) (hw - 1 + kk)] = e < limit ? k.table[(size_t) e] + k.diff[(size_t) e] * t1 : 0.0;
    }
    for (std::size_t ch = 0; ch < Channels; ++ch)
    {
        double sum = 0.0, weightSum = 0.0;
        for (int j = 0; j < taps; ++j)
        {
            auto n = (first + j) % inLen;
            if (n < 0)
                n += inLen;
            sum += (double) in[ch][n] * w[(size_t) j];
            weightSum += w[(size_t) j];
        }
        out[ch][i] = weightSum != 0.0 ? (float) (sum / weightSum) : 0.0f;
    }
}

/** The general path over every output; Dot sums the taps of an output away from the ends. */
template <std::size_t Channels, typename Dot>
__attribute__ ((always_inline)) inline void generalBody (const Kernel& k, const float* const* in, std::int64_t inLen,
                                                         float* const* out, std::int64_t outLen, std::int64_t from,
                                                         std::int64_t to, Dot dot)
{
    constexpr int res = LoopResampler::kTableResolution;
    const int hw = k.halfWidth, taps = 2 * hw;
    const auto rowLen = (size_t) hw;
    const double step = (double) inLen / (double) outLen;
    const double dres = (double) res;
    std::vector<double> w ((size_t) taps);
    const float* xl[Channels];
    const float* xr[Channels];

    for (std::int64_t i = from; i < to; ++i)
    {
        const double p = (double) i * step;
        const double fb = std::floor (p);
        const auto base = (std::int64_t) fb;
        const double f = (p - fb) * dres;
        const double ff = std::floor (f), cf = std::ceil (f);
        const double t0 = f - ff, t1 = cf - f;
        const std::int64_t first = base + 1 - hw;

        if (cf >= 1.0 && first >= 0 && first + taps <= inLen)
        {
            const auto rowL = (size_t) ff * rowLen;
            const auto rowR = (size_t) (res - (int) cf) * rowLen;
            const Taps t { k.leftT.data() + rowL, k.leftD.data() + rowL, k.rightT.data() + rowR, k.rightD.data() + rowR,
                           (float) t0, (float) t1 };
            for (std::size_t c = 0; c < Channels; ++c)
            {
                xl[c] = in[c] + first;
                xr[c] = in[c] + base + 1;
            }
            dot (t, hw, xl, xr, out, i);
            continue;
        }
        edgeOutput<Channels> (k, in, inLen, out, i, first, ff, cf, t0, t1, w.data());
    }
}

template <std::size_t Channels>
void generalPlain (const Kernel& k, const float* const* in, std::int64_t inLen, float* const* out, std::int64_t outLen,
                   std::int64_t from, std::int64_t to)
{
    generalBody<Channels> (k, in, inLen, out, outLen, from, to, dotPlain<Channels>);
}

#if KAVRIN_RESAMPLER_AVX2
template <std::size_t Channels>
__attribute__ ((target ("avx2,fma"))) void generalAvx2 (const Kernel& k, const float* const* in, std::int64_t inLen,
                                                         float* const* out, std::int64_t outLen, std::int64_t from,
                                                         std::int64_t to)
{
    generalBody<Channels> (k, in, inLen, out, outLen, from, to, [] (const Taps& t, int hw, const float* const* xl, const float* const* xr,
                                                          float* const* o, std::int64_t i)
                                                          __attribute__ ((target ("avx2,fma"))) { dotAvx2<Channels> (t, hw, xl, xr, o, i); });
}

bool hasAvx2() noexcept
{
    static const bool has = __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    return has;
}
#endif

template <std::size_t Channels>
void generalRange (const Kernel& k, const float* const* in, std::int64_t inLen, float* const* out, std::int64_t outLen,
                   std::int64_t from, std::int64_t to)
{
#if KAVRIN_RESAMPLER_AVX2
    if (hasAvx2())
        return generalAvx2<Channels> (k, in, inLen, out, outLen, from, to);
#endif
    generalPlain<Channels> (k, in, inLen, out, outLen, from, to);
}

/** Every output depends on its position alone, so a long output is cut into runs that the
    job runner may share out between threads (the same samples, bit for bit). A lane re-rolled
    alone, or the last lane of a loop, otherwise left the other cores idle. */
template <std::size_t Channels>
void general (const LoopResampler& r, const Kernel& k, const float* const* in, std::int64_t inLen, float* const* out,
              std::int64_t outLen)
{
    constexpr std::int64_t kRun = 16384; // outputs: some 5 ms of work per run at 48 kHz
    if (! r.runJobs || outLen < 2 * kRun)
        return generalRange<Channels> (k, in, inLen, out, outLen, 0, outLen);
    std::vector<std::function<void()>> runs;
    for (std::int64_t from = 0; from < outLen; from += kRun)
        runs.push_back ([&k, in, inLen, out, outLen, from] {
            generalRange<Channels> (k, in, inLen, out, outLen, from, std::min (outLen, from + kRun));
        });
    r.runJobs (runs);
}

#if KAVRIN_RESAMPLER_AVX2
/** The odd outputs of the doubling's interior, eight neighbouring outputs a vector (every
    load contiguous, one broadcast tap, no shuffles); the even ones interleaved with them.
    Returns the first input position left to the caller. */
__attribute__ ((target ("avx2,fma"))) std::int64_t doublingAvx2 (const float* half, int hw, const float* in,
                                                                   std::int64_t from, std::int64_t to, float* out)
{
    std::int64_t i = from;
    for (; i + 8 <= to; i += 8)
    {
        __m256 s = _mm256_setzero_ps();
        for (int j = 0; j < hw; ++j)
            s = _mm256_fmadd_ps (_mm256_broadcast_ss (half + j),
                                 _mm256_add_ps (_mm256_loadu_ps (in + i - j), _mm256_loadu_ps (in + i + 1 + j)), s);
        const __m256 x = _mm256_loadu_ps (in + i);
        const __m256 lo = _mm256_unpacklo_ps (x, s), hi = _mm256_unpackhi_ps (x, s);
        _mm256_storeu_ps (out + 2 * i, _mm256_permute2f128_ps (lo, hi, 0x20));
        _mm256_storeu_ps (out + 2 * i + 8, _mm256_permute2f128_ps (lo, hi, 0x31));
    }
    return i;
}
#endif

/** Exact doubling: every even output is its input sample (the kernel is zero at whole
    distances but the centre), every odd one lies halfway, where the kernel's weights
    are fixed: those at the distances j + 1/2, table entries 128 + 256 j, the same the
    general path would look up, summed with the taps paired by symmetry. */
void doubling (const Kernel& k, const float* in, std::int64_t inLen, float* out)
{
    constexpr int res = LoopResampler::kTableResolution;
    const int hw = k.halfWidth;
    const auto& table = k.table;
    std::vector<float> half ((size_t) hw);
    double weightSum = 0.0;
    for (int j = 0; j < hw; ++j)
        weightSum += 2.0 * table[(size_t) (res / 2 + res * j)];
    for (int j = 0; j < hw; ++j)
        half[(size_t) j] = weightSum != 0.0 ? (float) (table[(size_t) (res / 2 + res * j)] / weightSum) : 0.0f;
    // Interior outputs (every tap inside the input) in vectors where the CPU allows: the
    // doubling was a tenth of a 96 kHz render.
    std::int64_t vecFrom = 0, vecTo = 0;
#if KAVRIN_RESAMPLER_AVX2
    if (hasAvx2() && hw >= 1)
    {
        vecFrom = hw - 1;
        vecTo = doublingAvx2 (half.data(), hw, in, vecFrom, inLen - hw, out);
    }
#endif
    for (std::int64_t i = 0; i < inLen; ++i)
    {
        if (i == vecFrom && vecTo > vecFrom)
        {
            i = vecTo - 1;
            continue;
        }
        out[2 * i] = in[i];
        float sum = 0.0f;
        if (i + 1 - hw >= 0 && i + hw < inLen)
        {
            const float* left = in + i;
            const float* right = in + i + 1;
            int j = 0;
#if defined(__SSE2__)
            // Four taps at a time in four partial sums: the one chain of dependent additions
            // was what a lane brought up to 96 kHz spent its time on.
            __m128 s4 = _mm_setzero_ps();
            for (; j + 4 <= hw; j += 4)
            {
                const __m128 l = _mm_shuffle_ps (_mm_loadu_ps (left - j - 3), _mm_loadu_ps (left - j - 3), _MM_SHUFFLE (0, 1, 2, 3));
                s4 = _mm_add_ps (s4, _mm_mul_ps (_mm_loadu_ps (half.data() + j), _mm_add_ps (l, _mm_loadu_ps (right + j))));
            }
            float parts[4];
            _mm_storeu_ps (parts, s4);
            sum = (parts[0] + parts[1]) + (parts[2] + parts[3]);
#endif
            for (; j < hw; ++j)
                sum += half[(size_t) j] * (left[-j] + right[j]);
        }
        else
            for (int j = 0; j < hw; ++j)
            {
                auto a = (i - j) % inLen, b = (i + 1 + j) % inLen;
                if (a < 0)
                    a += inLen;
                sum += half[(size_t) j] * (in[a] + in[b]);
            }
        out[2 * i + 1] = sum;
    }
}

template <std::size_t Channels>
void resample (const LoopResampler& r, const float* const* in, std::int64_t inLen, float* const* out, std::int64_t outLen)
{
    for (std::size_t c = 0; c < Channels; ++c)
        if (in[c] == nullptr || out[c] == nullptr)
            return;
    if (inLen < 1 || outLen < 1)
        return;
    if (r.halfWidth < 1)
    {
        for (std::size_t c = 0; c < Channels; ++c)
            std::fill (out[c], out[c] + outLen, 0.0f);
        return;
    }

    const double step = (double) inLen / (double) outLen;
    const auto kernel = kernelFor (r, std::min (1.0, 1.0 / step));
    if (outLen == 2 * inLen && inLen >= 2 * r.halfWidth)
    {
        for (std::size_t c = 0; c < Channels; ++c)
            doubling (*kernel, in[c], inLen, out[c]);
        return;
    }
    general<Channels> (r, *kernel, in, inLen, out, outLen);
}
} // namespace

void LoopResampler::process (const float* in, std::int64_t inLen, float* out, std::int64_t outLen) const
{
    const float* const ins[1] = { in };
    float* const outs[1] = { out };
    resample<1> (*this, ins, inLen, outs, outLen);
}

void LoopResampler::processStereo (const float* const in[2], std::int64_t inLen, float* const out[2], std::int64_t outLen) const
{
    resample<2> (*this, in, inLen, out, outLen);
}
} // namespace zolt
