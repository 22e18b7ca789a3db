#pragma once
// Sums over long runs of samples, in double precision, four running sums at a time (a
// single one makes every addition wait for the one before).

#include <cstdint>

namespace zolt
{
template <typename Term>
inline double sumOver (const float* x, std::int64_t n, Term term) noexcept
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        s0 += term ((double) x[i]);
        s1 += term ((double) x[i + 1]);
        s2 += term ((double) x[i + 2]);
        s3 += term ((double) x[i + 3]);
    }
    for (; i < n; ++i)
        s0 += term ((double) x[i]);
    return (s0 + s1) + (s2 + s3);
}

/** The sum of n samples (not finite when any sample is not). */
inline double sumOf (const float* x, std::int64_t n) noexcept
{
    return sumOver (x, n, [] (double v) { return v; });
}

/** The sum of the squares of n samples. */
inline double sumOfSquares (const float* x, std::int64_t n) noexcept
{
    return sumOver (x, n, [] (double v) { return v * v; });
}
} // namespace zolt
