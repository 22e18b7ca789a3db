// Worked values of the effect vocabulary, the compressor's settings and curve,
// the side-chain filter and the delay-line lengths.

#include "effects/FxChain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string>

using namespace zolt;

namespace
{
// This NaN serves as an invalid amount, corner and Q in the tests below.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
} // namespace

TEST (FxValues, NamesAndDefaults)
{
    const struct
    {
        int index;
        const char* name;
    } cases[] = { { 0, "COMP" }, { 1, "ROOM" }, { 2, "TRANSIENT" }, { 3, "TAPE" },
                  { 4, "?" },    { -1, "?" },   { 1000, "?" } };
    for (const auto& c : cases)
    {
        EXPECT_STREQ (fxName (c.index), c.name) << c.index;
        // fxDefault gives 0.45 for every index, including those out of range.
        EXPECT_FLOAT_EQ (fxDefault (c.index), 0.45f) << c.index;
    }

    // A default-constructed FxParams has every effect off and each amount at its default.
    FxParams p;
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_FALSE (p.on[(size_t) i]);
        EXPECT_FLOAT_EQ (p.amount[(size_t) i], fxDefault (i));
    }
}

TEST (FxValues, CompSettingsTable)
{
    const struct
    {
        float amount;
        float threshold, ratio, knee, attack, release, makeup;
    } cases[] = {
        // makeup = (0.2 + 0.55 a) (1 - 1/ratio) (-threshold)
        { 0.0f, -4.0f, 1.8f, 10.0f, 0.025f, 0.34f, 0.2f * (1.0f - 1.0f / 1.8f) * 4.0f },
        { 1.0f, -32.0f, 10.0f, 4.0f, 0.0025f, 0.09f, 0.75f * 0.9f * 32.0f },
        { 0.5f, -18.0f, 5.9f, 7.0f, 0.025f * 0.31622777f, 0.215f, 0.475f * (1.0f - 1.0f / 5.9f) * 18.0f },
        // outside 0 ... 1: the nearest end
        { -0.5f, -4.0f, 1.8f, 10.0f, 0.025f, 0.34f, 0.2f * (1.0f - 1.0f / 1.8f) * 4.0f },
        { 7.0f, -32.0f, 10.0f, 4.0f, 0.0025f, 0.09f, 21.6f },
        { kNaN, -4.0f, 1.8f, 10.0f, 0.025f, 0.34f, 0.2f * (1.0f - 1.0f / 1.8f) * 4.0f },
    };
    for (const auto& c : cases)
    {
        const auto s = compSettings (c.amount);
        SCOPED_TRACE (c.amount);
        EXPECT_NEAR (s.thresholdDb, c.threshold, 1e-5f);
        EXPECT_NEAR (s.ratio, c.ratio, 1e-5f);
        EXPECT_NEAR (s.kneeDb, c.knee, 1e-5f);
        // The tolerances differ by field because attack times are thousandths of a second, while
        // make-up is computed from three rounded factors.
        EXPECT_NEAR (s.attackSeconds, c.attack, 1e-7f);
        EXPECT_NEAR (s.releaseSeconds, c.release, 1e-6f);
        EXPECT_NEAR (s.makeupDb, c.makeup, 1e-4f);
    }
}

TEST (FxValues, CompCurveBelowKneeAndSlopeAbove)
{
    for (float a : { 0.0f, 0.2f, 0.45f, 0.8f, 1.0f })
    {
        SCOPED_TRACE (a);
        const auto s = compSettings (a);
        // At amount 0 (threshold -4, knee 10) the knee runs from -9 to 1 dB.
        const float kneeStart = s.thresholdDb - s.kneeDb * 0.5f;
        const float kneeEnd = s.thresholdDb + s.kneeDb * 0.5f;

        // More than half a knee below the threshold: input plus make-up.
        for (float below : { 0.01f, 1.0f, 12.0f, 60.0f })
            EXPECT_NEAR (compCurveDb (a, kneeStart - below), kneeStart - below + s.makeupDb, 1e-4f);

        // Above the knee the slope is 1 / ratio.
        const float x1 = kneeEnd + 0.5f, x2 = kneeEnd + 20.0f;
        // The slope is measured over 19.5 dB, starting half a dB past the knee.
        EXPECT_NEAR ((compCurveDb (a, x2) - compCurveDb (a, x1)) / (x2 - x1), 1.0f / s.ratio, 1e-4f);

        // Continuous at both knee edges and never falling.
        EXPECT_NEAR (compCurveDb (a, kneeStart - 1e-3f), compCurveDb (a, kneeStart + 1e-3f), 1e-2f);
        EXPECT_NEAR (compCurveDb (a, kneeEnd - 1e-3f), compCurveDb (a, kneeEnd + 1e-3f), 1e-2f);
        // The curve is checked from -100 to 20 dB in 0.5 dB steps, and each output must be at
        // least the one before it.
        float previous = compCurveDb (a, -100.0f);
        for (float x = -99.5f; x <= 20.0f; x += 0.5f)
        {
            const float y = compCurveDb (a, x);
            EXPECT_GE (y, previous) << x;
            previous = y;
        }
    }
    // Amounts outside 0 ... 1 use the nearest end.
    EXPECT_FLOAT_EQ (compCurveDb (-3.0f, -10.0f), compCurveDb (0.0f, -10.0f));
    EXPECT_FLOAT_EQ (compCurveDb (3.0f, -10.0f), compCurveDb (1.0f, -10.0f));
}

namespace
{
double magnitudeAt (const Biquad& b, double w)
{
    // Evaluates H(z) = (b0 + b1 z⁻¹ + b2 z⁻²) / (1 + a1 z⁻¹ + a2 z⁻²) at z = e^{jw}, where w is in
    // radians per sample. The computation uses double precision.
    const std::complex<double> z1 = std::polar (1.0, -w), z2 = std::polar (1.0, -2.0 * w);
    return std::abs (((double) b.b0 + (double) b.b1 * z1 + (double) b.b2 * z2)
                     / (1.0 + (double) b.a1 * z1 + (double) b.a2 * z2));
}

bool isStable (const Biquad& b)
{
    // Poles inside the unit circle, judged exactly on the stored coefficients.
    const double a1 = b.a1, a2 = b.a2;
    // These are the three inequalities that hold exactly when both poles lie inside the unit
    // circle. For example, a1 = -1.9 and a2 = 0.95 pass: 0.95 < 1, 1 - 1.9 + 0.95 = 0.05 > 0, and
    // 1 + 1.9 + 0.95 > 0.
    return std::abs (a2) < 1.0 && 1.0 + a1 + a2 > 0.0 && 1.0 - a1 + a2 > 0.0;
}
} // namespace

TEST (FxValues, BiquadHighpass)
{
    // A default Biquad passes its input through unchanged.
    Biquad pass;
    for (float x : { 0.0f, 1.0f, -0.25f, 3.0f })
        EXPECT_EQ (pass.process (x), x);

    // The side chain's filter at 48 kHz: 28 Hz corner, -3 dB there, unity far above, zero at DC.
    Biquad hp;
    hp.setHighpass (28.0f, 48000.0, 0.7071f);
    // Numerator coefficients that sum to zero put a zero at z = 1, that is at DC.
    EXPECT_NEAR (hp.b0 + hp.b1 + hp.b2, 0.0f, 1e-6f);
    // The tolerance of 0 requires b2 to equal b0 exactly.
    EXPECT_NEAR (hp.b2, hp.b0, 0.0f);
    // w = 2π·28/48000 ≈ 0.00367 rad. With Q 0.7071 the gain at the corner is 1/√2, or about -3.01
    // dB.
    EXPECT_NEAR (20.0 * std::log10 (magnitudeAt (hp, 6.28318530717958 * 28.0 / 48000.0)), -3.01, 0.02);
    EXPECT_NEAR (magnitudeAt (hp, 6.28318530717958 * 5000.0 / 48000.0), 1.0, 1e-3);

    // Corners below 20 Hz are raised to 20 Hz.
    Biquad low, twenty;
    low.setHighpass (5.0f, 44100.0, 0.7071f);
    twenty.setHighpass (20.0f, 44100.0, 0.7071f);
    // Coefficients identical to those for 20 Hz show that the 5 Hz request was raised.
    EXPECT_EQ (low.b0, twenty.b0);
    EXPECT_EQ (low.a1, twenty.a1);

    // Whatever the rate and corner, the filter stays stable and finite.
    for (double rate : { 1.0, 7.0, 30.0, 44.0, 100.0, 8000.0, 44100.0, 192000.0, 384000.0, 768000.0, 1.0e9, 1.0e15, 0.0, -44100.0,
                         std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
        for (float f : { 0.0f, 20.0f, 28.0f, 1.0e6f, kNaN })
            for (float q : { 0.7071f, 0.0f, -1.0f, kNaN })
            {
                Biquad b;
                b.setHighpass (f, rate, q);
                SCOPED_TRACE (std::to_string (rate) + " Hz, corner " + std::to_string (f) + ", q " + std::to_string (q));
                for (float c : { b.b0, b.b1, b.b2, b.a1, b.a2 })
                    EXPECT_TRUE (std::isfinite (c));
                EXPECT_TRUE (isStable (b));
            }
}

TEST (FxValues, DelayLengths)
{
    const struct
    {
        double rate;
        // There are twelve lines per rate: eight longer ones, then four shorter ones.
        int lengths[12];
    } cases[] = {
        { 44100.0, { 1116, 1188, 1277, 1356, 1139, 1211, 1300, 1379, 556, 441, 567, 452 } },
        { 96000.0, { 2429, 2586, 2779, 2951, 2479, 2636, 2829, 3001, 1210, 960, 1234, 983 } },
        { 22050.0, { 558, 594, 638, 678, 569, 605, 650, 689, 278, 220, 283, 226 } },
        { 192000.0, { 4858, 5172, 5559, 5903, 4958, 5272, 5659, 6003, 2420, 1920, 2468, 1967 } },
        // non-positive or not a finite number: 44100 Hz
        { 0.0, { 1116, 1188, 1277, 1356, 1139, 1211, 1300, 1379, 556, 441, 567, 452 } },
        { -96000.0, { 1116, 1188, 1277, 1356, 1139, 1211, 1300, 1379, 556, 441, 567, 452 } },
        { std::numeric_limits<double>::quiet_NaN(),
          { 1116, 1188, 1277, 1356, 1139, 1211, 1300, 1379, 556, 441, 567, 452 } },
        { std::numeric_limits<double>::infinity(),
          { 1116, 1188, 1277, 1356, 1139, 1211, 1300, 1379, 556, 441, 567, 452 } },
        // absurdly high: capped at 768 kHz
        { 1.0e12, { 19435, 20688, 22238, 23614, 19835, 21089, 22639, 24015, 9682, 7680, 9874, 7871 } },
        // absurdly low: lengths below 2 become 1
        { 1.0, { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 } },
        { 40.0, { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 } },
        { 80.0, { 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1 } },
    };
    for (const auto& c : cases)
    {
        FxChain chain;
        // A fresh chain is prepared for each rate, with a block size of 512.
        chain.prepare (c.rate, 512);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ (chain.delayLength (i), c.lengths[i]) << c.rate << " Hz, line " << i;
    }

    FxChain fresh;
    // Before prepare, the chain reports 44100 Hz.
    EXPECT_EQ (fresh.getSampleRate(), 44100.0);
    EXPECT_EQ (fresh.delayLength (0), 0); // unprepared: no delay lines yet
}
