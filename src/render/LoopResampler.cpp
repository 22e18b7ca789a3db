#include "render/LoopResampler.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
 #include <emmintrin.h>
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

void LoopResampler::process (const float* in, std::int64_t inLen, float* out, std::int64_t outLen) const
{
    if (in == nullptr || out == nullptr || inLen < 1 || outLen < 1)
        return;

    const double step = (double) inLen / (double) outLen;
    const double cutoff = std::min (1.0, 1.0 / step);
    const auto table = buildTable (cutoff);

    if (halfWidth < 1)
    {
        std::fill (out, out + outLen, 0.0f);
        return;
    }

    const int hw = halfWidth;
    const int taps = 2 * hw;

    if (outLen == 2 * inLen && inLen >= taps)
    {
        // Exact doubling: every even output is its input sample (the kernel is zero at whole
        // distances but the centre), every odd one lies halfway, where the kernel's weights
        // are fixed: those at the distances j + 1/2, table entries 128 + 256 j, the same the
        // general path would look up, summed with the taps paired by symmetry.
        std::vector<float> half ((size_t) hw);
        double weightSum = 0.0;
        for (int j = 0; j < hw; ++j)
            weightSum += 2.0 * table[(size_t) (kTableResolution / 2 + kTableResolution * j)];
        for (int j = 0; j < hw; ++j)
            half[(size_t) j] = weightSum != 0.0 ? (float) (table[(size_t) (kTableResolution / 2 + kTableResolution * j)] / weightSum) : 0.0f;
        for (std::int64_t i = 0; i < inLen; ++i)
        {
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
        return;
    }

    constexpr int res = kTableResolution;
    const auto limit = (std::int64_t) hw * res;

    // The tap of offset k lies at the distance |k - frac| from the interpolation
    // point. Scaling by 256 is exact, so with f = frac * 256 every tap at or
    // before the point (k = -m) sits at the table position f + 256 m with the
    // interpolation fraction f - floor f, and every tap after it (k = j + 1) at
    // 256 j + (256 - ceil f) with the fraction ceil f - f. Two transposed tables
    // (value and slope per phase, one row of hw entries each, the left one in
    // input order) turn the weights of one output into contiguous rows, and away
    // from the loop's ends the input is read without any modulo.
    std::vector<double> diff (table.size() - 1);
    for (size_t e = 0; e + 1 < table.size(); ++e)
        diff[e] = table[e + 1] - table[e];

    // The rows are kept in float: 64 products summed in four lanes stay far below the
    // output's own rounding, and twice the taps fit one vector.
    const auto rowLen = (size_t) hw;
    std::vector<float> leftT ((size_t) res * rowLen), leftD ((size_t) res * rowLen);
    std::vector<float> rightT ((size_t) res * rowLen), rightD ((size_t) res * rowLen);
    for (int p = 0; p < res; ++p)
        for (int j = 0; j < hw; ++j)
        {
            const auto l = (size_t) (p + res * (hw - 1 - j)); // tap k = -(hw - 1 - j)
            const auto r = (size_t) (p + res * j);            // tap k = j + 1
            leftT[(size_t) p * rowLen + (size_t) j] = (float) table[l];
            leftD[(size_t) p * rowLen + (size_t) j] = (float) diff[l];
            rightT[(size_t) p * rowLen + (size_t) j] = (float) table[r];
            rightD[(size_t) p * rowLen + (size_t) j] = (float) diff[r];
        }

    std::vector<double> w ((size_t) taps);
    const double dres = (double) res;

    for (std::int64_t i = 0; i < outLen; ++i)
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
            const float* lt = leftT.data() + rowL;
            const float* ld = leftD.data() + rowL;
            const float* rt = rightT.data() + rowR;
            const float* rd = rightD.data() + rowR;
            const float* xl = in + first;
            const float* xr = in + base + 1;
            const auto ft0 = (float) t0, ft1 = (float) t1;
#if defined(__SSE2__)
            __m128 s = _mm_setzero_ps(), ws = _mm_setzero_ps();
            const __m128 vt0 = _mm_set1_ps (ft0), vt1 = _mm_set1_ps (ft1);
            int j = 0;
            for (; j + 4 <= hw; j += 4)
            {
                const __m128 wl = _mm_add_ps (_mm_loadu_ps (lt + j), _mm_mul_ps (_mm_loadu_ps (ld + j), vt0));
                const __m128 wr = _mm_add_ps (_mm_loadu_ps (rt + j), _mm_mul_ps (_mm_loadu_ps (rd + j), vt1));
                s = _mm_add_ps (s, _mm_add_ps (_mm_mul_ps (_mm_loadu_ps (xl + j), wl), _mm_mul_ps (_mm_loadu_ps (xr + j), wr)));
                ws = _mm_add_ps (ws, _mm_add_ps (wl, wr));
            }
            float sArr[4], wArr[4];
            _mm_storeu_ps (sArr, s);
            _mm_storeu_ps (wArr, ws);
            double sum = (double) sArr[0] + sArr[1] + sArr[2] + sArr[3];
            double weightSum = (double) wArr[0] + wArr[1] + wArr[2] + wArr[3];
            for (; j < hw; ++j)
            {
                const float wl = lt[j] + ld[j] * ft0, wr = rt[j] + rd[j] * ft1;
                sum += (double) (xl[j] * wl + xr[j] * wr);
                weightSum += (double) (wl + wr);
            }
#else
            float s0 = 0.0f, s1 = 0.0f, ws0 = 0.0f, ws1 = 0.0f;
            for (int j = 0; j < hw; ++j)
            {
                const float wl = lt[j] + ld[j] * ft0, wr = rt[j] + rd[j] * ft1;
                s0 += xl[j] * wl;
                s1 += xr[j] * wr;
                ws0 += wl;
                ws1 += wr;
            }
            const double sum = (double) s0 + s1, weightSum = (double) ws0 + ws1;
#endif
            out[i] = weightSum != 0.0 ? (float) (sum / weightSum) : 0.0f;
            continue;
        }

        // Near the loop's ends, or exactly on an input sample: tap by tap.
        const auto e0 = (std::int64_t) ff;
        const auto c = (std::int64_t) cf;
        for (int m = 0; m < hw; ++m)
        {
            const auto e = (size_t) (e0 + (std::int64_t) m * res);
            w[(size_t) (hw - 1 - m)] = table[e] + diff[e] * t0;
        }
        for (int k = 1; k <= hw; ++k)
        {
            const std::int64_t e = (std::int64_t) k * res - c;
            w[(size_t) (hw - 1 + k)] = e < limit ? table[(size_t) e] + diff[(size_t) e] * t1 : 0.0;
        }
        double sum = 0.0, weightSum = 0.0;
        for (int j = 0; j < taps; ++j)
        {
            auto n = (first + j) % inLen;
            if (n < 0)
                n += inLen;
            sum += (double) in[n] * w[(size_t) j];
            weightSum += w[(size_t) j];
        }
        out[i] = weightSum != 0.0 ? (float) (sum / weightSum) : 0.0f;
    }
}
} // namespace zolt
