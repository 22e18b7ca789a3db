/*
 * Implements a stereo master effects chain of four stages: a transient shaper, tape saturation, a
 * compressor and a room reverb. It also provides the compressor's settings and static curve, and a
 * high-pass biquad used as its side-chain filter. prepare() sizes the reverb delay lines for the
 * sample rate and computeCoefficients() derives the rate-dependent coefficients, both before
 * process() runs on audio. process() sanitises the block, then runs it in chunks of at most kChunk
 * samples through TRANSIENT, TAPE, COMP and ROOM in that order, crossfading each stage against its
 * dry input while its switch changes and slewing its amount. Each stage keeps its state in members
 * between blocks, and that state is left untouched while the stage is fully blended out.
 */
#include "effects/FxChain.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

namespace zolt
{
namespace
{
constexpr double kTwoPi = 6.28318530717958;

// Inputs beyond +100 dBFS are clamped and anything that is not a finite number
// is replaced by silence before the chain runs, so one bad sample can neither
// overflow the filters nor leave the reverb and the compressor stuck on NaN.
constexpr float kInputLimit = 1.0e5f;

// Soft clip above full scale in the compressor: the output never exceeds 1 + k.
const float kClipK = 1.412f - 1.0f;

// Comparisons with NaN are all false, so NaN falls through to 0. Infinity lies beyond the float
// maximum and also gives 0, while a finite 3e6 becomes 1e5 and -3e6 becomes -1e5.
inline float sanitise (float x) noexcept
{
    if (x >= -kInputLimit && x <= kInputLimit)
        return x;
    if (x > kInputLimit && x <= std::numeric_limits<float>::max())
        return kInputLimit;
    if (x < -kInputLimit && x >= -std::numeric_limits<float>::max())
        return -kInputLimit;
    return 0.0f; // NaN or infinity
}

// Applied to state carried between blocks, so a decaying envelope or filter memory does not sit at
// subnormal values.
inline void flushDenormal (float& v) noexcept
{
    if (std::fpclassify (v) == FP_SUBNORMAL)
        v = 0.0f;
}

// Gain change (dB, 0 or negative) of the compressor's static curve for a level
// 'over' dB above the threshold.
inline float gainChangeDb (float over, float knee, float f) noexcept
{
    // Below the lower edge of the knee there is no gain change, and above the upper edge the full
    // reduction over * f applies. Between the edges a quadratic joins the two. Example with knee
    // 10 and f 0.5: over 0 gives o = 5 and -0.5 * 25 / 20 = -0.625 dB; over 5 gives o = 10 and
    // -2.5 dB, which equals -over * f, so the curve is continuous at the edge.
    if (over <= -knee * 0.5f)
        return 0.0f;
    if (over >= knee * 0.5f)
        return -over * f;
    const float o = over + knee * 0.5f;
    return -f * o * o / (2.0f * knee);
}

inline double usableRate (double sampleRate) noexcept
{
    // NaN fails sampleRate > 0, so it falls back to 44100, as do non-positive and infinite rates.
    // Finite rates are capped at kMaxSampleRate.
    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
        return 44100.0;
    return std::min (sampleRate, FxChain::kMaxSampleRate);
}
} // namespace

float clampFxAmount (float amount) noexcept
{
    // NaN fails amount > 0 and returns 0, as do zero and negative values; anything at or above 1
    // gives 1.
    if (amount > 0.0f)
        return amount < 1.0f ? amount : 1.0f;
    return 0.0f;
}

CompSettings compSettings (float amount) noexcept
{
    const float a = clampFxAmount (amount);
    CompSettings s;
    // Every setting is linear in the clamped amount except the attack, which falls tenfold from 25
    // ms at 0 to 2.5 ms at 1. At amount 0: threshold -4 dB, ratio 1.8, knee 10 dB, release 0.34 s.
    // At amount 1: threshold -32 dB, ratio 10, knee 4 dB, release 0.09 s.
    s.thresholdDb = -28.0f * a - 4.0f;
    s.ratio = 8.2f * a + 1.8f;
    s.kneeDb = 10.0f - 6.0f * a;
    s.attackSeconds = 0.025f * std::pow (0.1f, a);
    s.releaseSeconds = 0.34f - 0.25f * a;
    // The make-up restores a fraction (0.2 at amount 0, 0.75 at 1) of the reduction that the full
    // ratio applies to a 0 dBFS input, which is (1 - 1/ratio) * -threshold. At amount 1 this gives
    // 0.75 * 0.9 * 32 = 21.6 dB; at 0 it gives 0.2 * (1 - 1/1.8) * 4 ≈ 0.36 dB.
    s.makeupDb = (0.2f + 0.55f * a) * (1.0f - 1.0f / s.ratio) * (-s.thresholdDb);
    return s;
}

float compCurveDb (float amount, float inputDb) noexcept
{
    const float a = clampFxAmount (amount);
    const auto s = compSettings (a);
    const float over = inputDb - s.thresholdDb;
    const float f = 1.0f - 1.0f / s.ratio;
    const float g = gainChangeDb (over, s.kneeDb, f);
    // The last term equals makeupDb from compSettings, so the result is input + gain change +
    // make-up. Example at amount 1 with a 0 dB input: over = 32, which is beyond the 2 dB half
    // knee, so the change is -32 * 0.9 = -28.8 and the output is 0 - 28.8 + 21.6 = -7.2 dB.
    return inputDb + g - f * s.thresholdDb * (0.55f * a + 0.2f);
}

//==============================================================================
void Biquad::setHighpass (float frequency, double sampleRate, float q) noexcept
{
    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
        sampleRate = 44100.0;
    if (! (q > 0.0f) || ! std::isfinite (q))
        q = 0.7071f;

    // The corner stays below the Nyquist frequency even where 20 Hz would not
    // (the formulas turn unstable above it).
    double fc = (frequency < 20.0f || ! std::isfinite (frequency)) ? 20.0 : (double) frequency;
    fc = std::min (fc, 0.45 * sampleRate);

    // These are the usual bilinear-transform second-order high-pass coefficients, each divided by
    // a0 so that process() can take a0 as 1. b2 equals b0, and b1 is -2 * b0.
    const double w = kTwoPi * fc / sampleRate;
    const double cw = std::cos (w);
    const double alpha = std::sin (w) / (2.0 * (double) q);
    const double a0 = 1.0 + alpha;
    b0 = (float) ((1.0 + cw) / 2.0 / a0);
    b1 = (float) (-(1.0 + cw) / a0);
    b2 = b0;
    a1 = (float) (-2.0 * cw / a0);
    a2 = (float) ((1.0 - alpha) / a0);

    // With the corner far below the sample rate the poles sit within a few
    // single-precision steps of z = 1, and rounding can put one on or outside
    // the unit circle (a slowly growing filter). Pull them back inside.
    if (! (a2 < 1.0f))
        a2 = std::nextafter (1.0f, 0.0f);
    // A second-order section is stable when a2 < 1 and 1 + a1 + a2 > 0. The loop nudges a1 toward
    // zero one float step at a time until the sum is positive; for the a1 near -2 of a low corner,
    // each step raises the sum.
    while (! (1.0f + a1 + a2 > 0.0f))
        a1 = std::nextafter (a1, 0.0f);
}

//==============================================================================
FxChain::FxChain()
{
    // Unprepared: 44100 Hz coefficients, no delay buffers (the room passes the
    // signal through until prepare() has sized them).
    computeCoefficients();
}

// Delay lengths scale with the rate relative to 44100 Hz, so the delay times stay the same. For
// example, at 96000 Hz k ≈ 2.177 and the 1116-sample comb becomes 2429 samples. Lengths are
// truncated and never below 1, so after prepare() no buffer is empty and room() processes. The
// block size is ignored, since process() splits any count into kChunk pieces.
void FxChain::prepare (double newSampleRate, int /*blockSize*/)
{
    sampleRate = usableRate (newSampleRate);
    const double k = sampleRate / 44100.0;

    auto lengthFor = [k] (int tuning) {
        const int len = (int) ((double) tuning * k);
        return len < 2 ? 1 : len;
    };

    for (size_t i = 0; i < combs.size(); ++i)
    {
        combs[i].buffer.assign ((size_t) lengthFor (kCombTunings[i]), 0.0f);
        combs[i].index = 0;
    }
    for (size_t i = 0; i < allpasses.size(); ++i)
    {
        allpasses[i].buffer.assign ((size_t) lengthFor (kAllpassTunings[i]), 0.0f);
        allpasses[i].index = 0;
    }

    computeCoefficients();
    // Clearing also resets primed, so the next block takes the switches as they are without
    // fading.
    reset();
}

// Computes one-pole factors exp(-1/(seconds * rate)) for the transient envelopes, plus the
// per-sample blend step. At 44100 Hz mixStep is 1/441, so a switch blends fully in or out over 441
// samples, and the 0.5 ms fast attack gives exp(-1/22.05) ≈ 0.956.
void FxChain::computeCoefficients() noexcept
{
    // Tape low-pass factor for a 20 kHz corner, about 0.058 at 44100 Hz; tape() replaces it with
    // the factor for its block's end amount.
    const float tapeCoefficient = (float) std::exp (-kTwoPi * 20000.0 / sampleRate);
    for (auto& t : tapeState)
        t.coefficient = tapeCoefficient;

    // The side-chain corner is 28 Hz, lowered to 0.45 x the rate only at very low rates.
    sideChain.setHighpass ((float) std::min (28.0, 0.45 * sampleRate), sampleRate, 0.7071f);

    auto envCoefficient = [this] (double seconds) {
        return (float) std::exp (-1.0 / std::max (seconds * sampleRate, 1.0e-6));
    };
    fastAttack = envCoefficient (0.0005);
    fastRelease = envCoefficient (0.02);
    slowAttack = envCoefficient (0.02);
    slowRelease = envCoefficient (0.14);
    mixStep = (float) (1.0 / std::max (1.0, kRampSeconds * sampleRate));
}

// Coefficients, the amounts in effect and the delay lengths stay. Setting compMakeup to 0 makes
// the compressor's next block start its make-up at that block's starting amount instead of easing
// it in.
void FxChain::reset() noexcept
{
    compFast = compSlow = compEnv = 0.0f;
    compMakeup = 0.0f;
    compReductionDb = 0.0f;
    sideChain.reset();
    for (auto& c : combs)
    {
        std::fill (c.buffer.begin(), c.buffer.end(), 0.0f);
        c.memory = 0.0f;
    }
    for (auto& a : allpasses)
        std::fill (a.buffer.begin(), a.buffer.end(), 0.0f);
    for (auto& t : tapeState)
        t.memory = 0.0f;
    envFast = envSlow = 0.0f;
    mix.fill (0.0f);
    primed = false;
}

// Any index outside 0 to 11 gives 0, and so does every line before prepare() has sized it.
int FxChain::delayLength (int index) const noexcept
{
    if (index >= 0 && index < 8)
        return (int) combs[(size_t) index].buffer.size();
    if (index >= 8 && index < 12)
        return (int) allpasses[(size_t) (index - 8)].buffer.size();
    return 0;
}

//==============================================================================
bool FxChain::active() const noexcept
{
    return std::any_of (mix.begin(), mix.end(), [] (float m) { return m > 0.0f; });
}

void FxChain::runStage (size_t index, float* left, float* right, int numSamples, float from, float to) noexcept
{
    switch (index)
    {
        case 0: comp (left, right, numSamples, from, to); break;
        case 1: room (left, right, numSamples, from, to); break;
        case 2: transient (left, right, numSamples, from, to); break;
        case 3: tape (left, right, numSamples, from, to); break;
        default: break;
    }
}

void FxChain::process (float* left, float* right, int numSamples, const FxParams& params) noexcept
{
    if (numSamples <= 0 || left == nullptr || right == nullptr)
        return;

    const bool anyOn = params.on[0] || params.on[1] || params.on[2] || params.on[3];
    // After prepare() or reset() the blends jump to the current switches and the amounts to their
    // current values, so a stage already on starts fully in rather than fading up.
    if (! primed)
    {
        for (size_t k = 0; k < 4; ++k)
        {
            mix[k] = params.on[k] ? 1.0f : 0.0f;
            amountNow[k] = clampFxAmount (params.amount[k]);
        }
        primed = true;
    }
    // Once the compressor is off and fully blended out, comp() no longer runs, so without this its
    // last reduction would stay reported.
    if (! params.on[0] && mix[0] <= 0.0f)
        compReductionDb = 0.0f;
    // With every switch off and every blend at 0, the block is left untouched and is not even
    // sanitised.
    if (! anyOn && ! active())
        return;

    juce::ScopedNoDenormals noDenormals;

    for (int i = 0; i < numSamples; ++i)
    {
        left[i] = sanitise (left[i]);
        right[i] = sanitise (right[i]);
    }

    static constexpr std::array<size_t, 4> order { 2, 3, 0, 1 }; // TRANSIENT, TAPE, COMP, ROOM
    // Chunks of at most kChunk samples fit the dry copies in dryLeft and dryRight and set how
    // often amounts step; 100 samples run as 32, 32, 32 and 4.
    for (int start = 0; start < numSamples; start += kChunk)
    {
        const int n = std::min (kChunk, numSamples - start);
        float* l = left + start;
        float* r = right + start;
        for (const auto k : order)
        {
            const float target = params.on[k] ? 1.0f : 0.0f;
            const float amount = clampFxAmount (params.amount[k]);
            const float from = amountNow[k];
            // A stage fully out with its switch off is skipped, which keeps its state frozen. A
            // stage coming in takes its amount at once, since it is still silent in the mix.
            if (mix[k] <= 0.0f)
            {
                if (target == 0.0f)
                    continue;
                amountNow[k] = amount; // a stage coming in starts at its amount
            }
            else
            {
                // The amount moves toward its target by at most the blend step times the chunk
                // length. At 44100 Hz that is 32/441 ≈ 0.073 per chunk, so a full change from 0 to
                // 1 takes 14 chunks, about 10 ms.
                const float most = mixStep * (float) n;
                amountNow[k] += std::clamp (amount - amountNow[k], -most, most);
            }
            const float to = amountNow[k];
            // A stage that was out runs the whole chunk at its new amount; otherwise the stage
            // ramps from the previous amount to the new one across the chunk.
            const float startAmount = mix[k] <= 0.0f ? to : from;

            // A stage fully in and staying in needs neither a dry copy nor a blend.
            if (mix[k] >= 1.0f && target == 1.0f)
            {
                runStage (k, l, r, n, startAmount, to);
                continue;
            }
            // The dry input is copied before the stage overwrites the chunk, so each sample can be
            // mixed as dry + m * (wet - dry).
            std::copy (l, l + n, dryLeft.begin());
            std::copy (r, r + n, dryRight.begin());
            runStage (k, l, r, n, startAmount, to);
            float m = mix[k];
            const float step = target > m ? mixStep : -mixStep;
            for (int i = 0; i < n; ++i)
            {
                // The blend moves one mixStep per sample and is clamped, so a chunk that reaches 0
                // or 1 partway holds there. A stage switched off from full takes 441 samples at
                // 44100 Hz to reach 0, after which the loop skips it.
                m = std::clamp (m + step, 0.0f, 1.0f);
                l[i] = dryLeft[(size_t) i] + m * (l[i] - dryLeft[(size_t) i]);
                r[i] = dryRight[(size_t) i] + m * (r[i] - dryRight[(size_t) i]);
            }
            mix[k] = m;
        }
    }
}

namespace
{
/** The amount at the block's end: amountEnd when given, else the amount. */
float endAmount (float amount, float amountEnd) noexcept
{
    // A negative or NaN amountEnd fails the test and counts as not given, so the amount holds for
    // the whole block.
    return amountEnd >= 0.0f ? clampFxAmount (amountEnd) : clampFxAmount (amount);
}
} // namespace

// Follows the magnitude of the mid signal with a fast and a slow one-pole envelope. While the fast
// envelope leads, as at an attack, the gain rises above 1 in proportion to depth * (fast - slow) /
// fast, capped at 3. Example: fast 0.5, slow 0.1 and depth 1.3 give 1 + 0.4 / 0.501 * 1.3 ≈ 2.04.
// During decays the fast envelope is below the slow one and the gain stays 1.
void FxChain::transient (float* left, float* right, int numSamples, float amount, float amountEnd) noexcept
{
    if (numSamples <= 0 || left == nullptr || right == nullptr)
        return;
    juce::ScopedNoDenormals noDenormals;

    const float depthStart = clampFxAmount (amount) * 1.3f;
    const float depthStep = (endAmount (amount, amountEnd) * 1.3f - depthStart) / (float) numSamples;
    float ef = envFast, es = envSlow;

    for (int i = 0; i < numSamples; ++i)
    {
        const float x = std::abs ((left[i] + right[i]) * 0.5f);
        // The attack factor applies while the level is above the envelope, the release factor
        // otherwise.
        const float cf = ef < x ? fastAttack : fastRelease;
        ef = cf * (ef - x) + x;
        const float cs = es < x ? slowAttack : slowRelease;
        es = cs * (es - x) + x;

        // Using i + 1 makes the last sample reach the end depth exactly, so the next block
        // continues from there.
        const float depth = depthStart + depthStep * (float) (i + 1);
        const float g = std::min (std::max (ef - es, 0.0f) / (ef + 0.001f) * depth + 1.0f, 3.0f);
        left[i] *= g;
        right[i] *= g;
    }

    envFast = ef;
    envSlow = es;
    flushDenormal (envFast);
    flushDenormal (envSlow);
}

// Each channel passes through a normalised tanh curve with drive from 1 to 8, then a one-pole
// low-pass whose corner falls from 20 kHz at amount 0 to 7 kHz at 1. Because norm = 1 /
// tanh(drive), an input of 1 maps to 1 at every drive, while smaller levels are lifted: at drive
// 8, an input of 0.1 gives tanh(0.8) / tanh(8) ≈ 0.66.
void FxChain::tape (float* left, float* right, int numSamples, float amount, float amountEnd) noexcept
{
    if (numSamples <= 0 || left == nullptr || right == nullptr)
        return;
    juce::ScopedNoDenormals noDenormals;

    struct Curve
    {
        float drive, norm, d;
    };
    const auto curve = [this] (float a) {
        const float drive = 7.0f * a + 1.0f;
        const double cutoff = 20000.0 - 13000.0 * (double) a;
        return Curve { drive, 1.0f / std::tanh (drive), (float) std::exp (-kTwoPi * cutoff / sampleRate) };
    };
    const auto c0 = curve (clampFxAmount (amount));
    const auto c1 = curve (endAmount (amount, amountEnd));
    const float dn = 1.0f / (float) numSamples;
    // Drive is linear in the amount, so a changed drive marks a moving amount; only then are the
    // three values interpolated per sample.
    const bool moving = c0.drive != c1.drive;

    float* channels[2] = { left, right };
    for (size_t ch = 0; ch < 2; ++ch)
    {
        auto& state = tapeState[ch];
        state.coefficient = c1.d;
        float m = state.memory;
        float* x = channels[ch];
        for (int i = 0; i < numSamples; ++i)
        {
            float drive = c0.drive, norm = c0.norm, d = c0.d;
            if (moving)
            {
                const float w = (float) (i + 1) * dn;
                drive += w * (c1.drive - c0.drive);
                norm += w * (c1.norm - c0.norm);
                d += w * (c1.d - c0.d);
            }
            const float s = norm * std::tanh (x[i] * drive);
            // A one-pole low-pass with factor d; each channel's memory carries across blocks.
            m = (m - s) * d + s;
            x[i] = m;
        }
        state.memory = m;
        flushDenormal (state.memory);
    }
}

// Detects the high-passed mid signal with an instant-attack peak follower and turns its level in
// dB into a target gain change through the static curve. That change is smoothed by a fast and a
// slow envelope, and the deeper of the two is used. Make-up gain follows, then a soft clip above
// full scale. Threshold, knee, ratio and make-up interpolate over the block, while attack and
// release come from the end amount.
void FxChain::comp (float* left, float* right, int numSamples, float amount, float amountEnd) noexcept
{
    if (numSamples <= 0 || left == nullptr || right == nullptr)
        return;
    juce::ScopedNoDenormals noDenormals;

    struct Curve
    {
        float threshold, knee, f, makeup;
    };
    const auto curve = [] (float a) {
        const auto c = compSettings (a);
        const float f = 1.0f - 1.0f / c.ratio;
        // The make-up as a linear gain, 10^(makeupDb / 20), with makeupDb as compSettings gives
        // it.
        return Curve { c.thresholdDb, c.kneeDb, f, std::pow (10.0f, -(0.55f * a + 0.2f) * f * c.thresholdDb / 20.0f) };
    };
    const float a = endAmount (amount, amountEnd);
    const auto s = compSettings (a);
    const auto c0 = curve (clampFxAmount (amount));
    const auto c1 = curve (a);
    const bool moving = c0.threshold != c1.threshold || c0.f != c1.f || c0.knee != c1.knee || c0.makeup != c1.makeup;
    const float dn = 1.0f / (float) numSamples;
    float threshold = c1.threshold, knee = c1.knee, f = c1.f, makeup = c1.makeup;

    const float rate = (float) sampleRate;
    auto coefficient = [rate] (float seconds) { return std::exp (-1.0f / std::max (seconds * rate, 1.0f)); };
    // The detector releases over 0.2 ms, about 9 samples at 44100 Hz. The slow envelope attacks
    // 2.5 times and releases 3.5 times slower than the fast one.
    const float detectorRelease = coefficient (0.0002f);
    const float fastAtt = coefficient (s.attackSeconds);
    const float fastRel = coefficient (s.releaseSeconds);
    const float slowAtt = coefficient (2.5f * s.attackSeconds);
    const float slowRel = coefficient (3.5f * s.releaseSeconds);

    constexpr float kDbToLog = 0.11512925464970229f; // ln(10) / 20
    float e = compEnv, sf = compFast, ss = compSlow;
    float g = std::min (sf, ss);
    // The make-up gain rises no faster than the slow envelope attacks, so that a higher
    // amount never swells the output before its reduction has caught up; it falls at once.
    float mk = compMakeup > 0.0f ? compMakeup : c0.makeup;

    for (int i = 0; i < numSamples; ++i)
    {
        if (moving)
        {
            const float w = (float) (i + 1) * dn;
            threshold = c0.threshold + w * (c1.threshold - c0.threshold);
            knee = c0.knee + w * (c1.knee - c0.knee);
            f = c0.f + w * (c1.f - c0.f);
            makeup = c0.makeup + w * (c1.makeup - c0.makeup);
        }
        const float v = std::abs (sideChain.process ((left[i] + right[i]) * 0.5f));
        if (e < v)
            e = v;
        else
            e = (e - v) * detectorRelease + v;

        // The floor of 1e-7, which is -140 dB, keeps log10 finite on silence.
        const float level = 20.0f * std::log10 (std::max (e, 1.0e-7f));
        const float t = gainChangeDb (level - threshold, knee, f);

        // A target below the envelope means deeper reduction, so the attack factor applies; moving
        // back up uses the release factor.
        sf = (sf - t) * (t < sf ? fastAtt : fastRel) + t;
        ss = (ss - t) * (t < ss ? slowAtt : slowRel) + t;

        g = std::min (sf, ss);
        mk = makeup > mk ? (mk - makeup) * slowAtt + makeup : makeup;
        // exp(g * ln(10) / 20) equals 10^(g / 20), so g = -6 dB gives about 0.501.
        const float gain = std::exp (g * kDbToLog) * mk;

        for (float* ch : { left, right })
        {
            float y = ch[i] * gain;
            const float ay = std::abs (y);
            // Above full scale the magnitude is bent by tanh so it stays below 1 + kClipK = 1.412;
            // for example, 2.0 becomes 1 + 0.412 * tanh(2.43) ≈ 1.406.
            if (ay > 1.0f)
                y = std::copysign (1.0f + kClipK * std::tanh ((ay - 1.0f) / kClipK), y);
            ch[i] = y;
        }
    }

    compEnv = e;
    compFast = sf;
    compSlow = ss;
    compMakeup = mk;
    flushDenormal (compEnv);
    flushDenormal (compFast);
    flushDenormal (compSlow);
    flushDenormal (sideChain.z1);
    flushDenormal (sideChain.z2);
    // Reports the last sample's gain change, never positive.
    compReductionDb = std::min (g, 0.0f);
}

// Each channel runs its own four damped feedback combs in parallel, followed by two all-passes in
// series, on its input scaled by 0.28, and mixes the result with the dry signal. The amount raises
// comb feedback from 0.7 to 0.84 and the wet level from 0 to 0.42, while dry falls from 1 to 0.79.
// At amount 0 the output equals the input, but the combs still fill.
void FxChain::room (float* left, float* right, int numSamples, float amount, float amountEnd) noexcept
{
    if (numSamples <= 0 || left == nullptr || right == nullptr)
        return;
    // Unprepared: no delay lines yet, the signal passes unchanged.
    for (const auto& c : combs)
        if (c.buffer.empty())
            return;
    for (const auto& ap : allpasses)
        if (ap.buffer.empty())
            return;
    juce::ScopedNoDenormals noDenormals;

    const float a0 = clampFxAmount (amount), a1 = endAmount (amount, amountEnd);
    const float damping = 0.42f;
    const float dn = 1.0f / (float) numSamples;
    const bool moving = a0 != a1;

    for (auto& c : combs)
    {
        c.feedback = 0.7f + 0.14f * a1;
        c.damping = damping;
    }

    float* channels[2] = { left, right };
    for (size_t ch = 0; ch < 2; ++ch)
    {
        // Combs 0-3 and all-passes 0-1 serve the left channel, and combs 4-7 and all-passes 2-3
        // serve the right, so the two channels use different delays.
        Comb* cb = &combs[ch * 4];
        Allpass* ap = &allpasses[ch * 2];
        float* x = channels[ch];

        for (int i = 0; i < numSamples; ++i)
        {
            const float at = moving ? a0 + (float) (i + 1) * dn * (a1 - a0) : a1;
            const float feedback = 0.7f + 0.14f * at;
            const float wet = 0.42f * at;
            const float dry = 1.0f - 0.5f * wet;
            const float dryIn = x[i];
            const float in = dryIn * 0.28f;
            float sum = 0.0f;
            for (int c = 0; c < 4; ++c)
            {
                auto& comb = cb[c];
                float* buf = comb.buffer.data();
                const float out = buf[comb.index];
                // memory low-passes each comb's output with factor damping, so the fed-back signal
                // loses highs on every round trip.
                comb.memory = (1.0f - comb.damping) * out + comb.damping * comb.memory;
                buf[comb.index] = comb.memory * feedback + in;
                sum += out;
                if (++comb.index >= (int) comb.buffer.size())
                    comb.index = 0;
            }

            float y = sum;
            for (int p = 0; p < 2; ++p)
            {
                auto& all = ap[p];
                float* buf = all.buffer.data();
                const float b = buf[all.index];
                // Each all-pass stores feedback * delayed + input and outputs delayed - input,
                // with feedback at its default of 0.5.
                buf[all.index] = all.feedback * b + y;
                y = b - y;
                if (++all.index >= (int) all.buffer.size())
                    all.index = 0;
            }

            x[i] = dryIn * dry + y * wet;
        }
    }

    for (auto& c : combs)
        flushDenormal (c.memory);
}
} // namespace zolt
