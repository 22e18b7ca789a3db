#include "render/LoopResampler.h"

#include <algorithm>
#include <cmath>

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

    // The tap of offset k lies at the distance |k - frac| from the interpolation
    // point. Scaling by 256 is exact, so with f = frac * 256 the table position of
    // every tap at or before the point is f + 256 m (interpolation fraction
    // f - floor f) and of every tap after it 256 k - f (fraction ceil f - f).
    // The weights are therefore bit-identical to looking each distance up on its
    // own, at two table reads per tap and no division or modulo.
    std::vector<double> diff (table.size() - 1);
    for (size_t e = 0; e + 1 < table.size(); ++e)
        diff[e] = table[e + 1] - table[e];

    std::vector<double> w ((size_t) taps);
    const double res = (double) kTableResolution;

    for (std::int64_t i = 0; i < outLen; ++i)
    {
        const double p = (double) i * step;
        const double fb = std::floor (p);
        const auto base = (std::int64_t) fb;
        const double f = (p - fb) * res;

        const double ff = std::floor (f);
        const double t0 = f - ff;
        const auto e0 = (std::int64_t) ff;
        for (int m = 0; m < hw; ++m) // k = -m, weight index hw - 1 - m
        {
            const auto e = (size_t) (e0 + (std::int64_t) m * kTableResolution);
            w[(size_t) (hw - 1 - m)] = table[e] + diff[e] * t0;
        }

        const double cf = std::ceil (f);
        const double t1 = cf - f;
        const auto c = (std::int64_t) cf;
        for (int k = 1; k <= hw; ++k) // weight index hw - 1 + k
        {
            const std::int64_t e = (std::int64_t) k * kTableResolution - c;
            w[(size_t) (hw - 1 + k)] = e < (std::int64_t) hw * kTableResolution ? table[(size_t) e] + diff[(size_t) e] * t1 : 0.0;
        }

        const std::int64_t first = base + 1 - hw;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        double w0 = 0.0, w1 = 0.0, w2 = 0.0, w3 = 0.0;

        if (first >= 0 && first + taps <= inLen)
        {
            const float* src = in + first;
            int j = 0;
            for (; j + 4 <= taps; j += 4)
            {
                s0 += (double) src[j] * w[(size_t) j];
                s1 += (double) src[j + 1] * w[(size_t) j + 1];
                s2 += (double) src[j + 2] * w[(size_t) j + 2];
                s3 += (double) src[j + 3] * w[(size_t) j + 3];
                w0 += w[(size_t) j];
                w1 += w[(size_t) j + 1];
                w2 += w[(size_t) j + 2];
                w3 += w[(size_t) j + 3];
            }
            for (; j < taps; ++j)
            {
                s0 += (double) src[j] * w[(size_t) j];
                w0 += w[(size_t) j];
            }
        }
        else
        {
            for (int j = 0; j < taps; ++j)
            {
                auto n = (first + j) % inLen;
                if (n < 0)
                    n += inLen;
                s0 += (double) in[n] * w[(size_t) j];
                w0 += w[(size_t) j];
            }
        }

        const double sum = (s0 + s1) + (s2 + s3);
        const double weightSum = (w0 + w1) + (w2 + w3);
        out[i] = weightSum != 0.0 ? (float) (sum / weightSum) : 0.0f;
    }
}
} // namespace zolt
