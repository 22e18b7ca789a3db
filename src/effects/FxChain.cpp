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

inline void flushDenormal (float& v) noexcept
{
    if (std::fpclassify (v) == FP_SUBNORMAL)
        v = 0.0f;
}

// Gain change (dB, 0 or negative) of the compressor's static curve for a level
// 'over' dB above the threshold.
inline float gainChangeDb (float over, float knee, float f) noexcept
{
    if (over <= -knee * 0.5f)
        return 0.0f;
    if (over >= knee * 0.5f)
        return -over * f;
    const float o = over + knee * 0.5f;
    return -f * o * o / (2.0f * knee);
}

inline double usableRate (double sampleRate) noexcept
{
    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
        return 44100.0;
    return std::min (sampleRate, FxChain::kMaxSampleRate);
}
} // namespace

float clampFxAmount (float amount) noexcept
{
    if (amount > 0.0f)
        return amount < 1.0f ? amount : 1.0f;
    return 0.0f;
}

CompSettings compSettings (float amount) noexcept
{
    const float a = clampFxAmount (amount);
    CompSettings s;
    s.thresholdDb = -28.0f * a - 4.0f;
    s.ratio = 8.2f * a + 1.8f;
    s.kneeDb = 10.0f - 6.0f * a;
    s.attackSeconds = 0.025f * std::pow (0.1f, a);
    s.releaseSeconds = 0.34f - 0.25f * a;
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
    reset();
}

void FxChain::computeCoefficients() noexcept
{
    const float tapeCoefficient = (float) std::exp (-kTwoPi * 20000.0 / sampleRate);
    for (auto& t : tapeState)
        t.coefficient = tapeCoefficient;

    sideChain.setHighpass ((float) std::min (28.0, 0.45 * sampleRate), sampleRate, 0.7071f);

    auto envCoefficient = [this] (double seconds) {
        return (float) std::exp (-1.0 / std::max (seconds * sampleRate, 1.0e-6));
    };
    fastAttack = envCoefficient (0.0005);
    fastRelease = envCoefficient (0.02);
    slowAttack = envCoefficient (0.02);
    slowRelease = envCoefficient (0.14);
}

void FxChain::reset() noexcept
{
    compFast = compSlow = compEnv = 0.0f;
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
}

int FxChain::delayLength (int index) const noexcept
{
    if (index >= 0 && index < 8)
        return (int) combs[(size_t) index].buffer.size();
    if (index >= 8 && index < 12)
        return (int) allpasses[(size_t) (index - 8)].buffer.size();
    return 0;
}

//==============================================================================
void FxChain::process (float* left, float* right, int numSamples, const FxParams& params) noexcept
{
    if (numSamples <= 0 || left == nullptr || right == nullptr)
        return;

    const bool anyOn = params.on[0] || params.on[1] || params.on[2] || params.on[3];
    if (! params.on[0])
        compReductionDb = 0.0f;
    if (! anyOn)
        return;

    juce::ScopedNoDenormals noDenormals;

    for (int i = 0; i < numSamples; ++i)
    {
        left[i] = sanitise (left[i]);
        right[i] = sanitise (right[i]);
    }

    if (params.on[2])
        transient (left, right, numSamples, params.amount[2]);
    if (params.on[3])
        tape (left, right, numSamples, params.amount[3]);
    if (params.on[0])
        comp (left, right, numSamples, params.amount[0]);
    if (params.on[1])
        room (left, right, numSamples, params.amount[1]);
}

void FxChain::transient (float* left, float* right, int numSamples, float amount) noexcept
{
    if (numSamples <= 0 || left == nullptr || right == nullptr)
        return;
    juce::ScopedNoDenormals noDenormals;

    const float depth = clampFxAmount (amount) * 1.3f;
    float ef = envFast, es = envSlow;

    for (int i = 0; i < numSamples; ++i)
    {
        const float x = std::abs ((left[i] + right[i]) * 0.5f);
        const float cf = ef < x ? fastAttack : fastRelease;
        ef = cf * (ef - x) + x;
        const float cs = es < x ? slowAttack : slowRelease;
        es = cs * (es - x) + x;

        const float g = std::min (std::max (ef - es, 0.0f) / (ef + 0.001f) * depth + 1.0f, 3.0f);
        left[i] *= g;
        right[i] *= g;
    }

    envFast = ef;
    envSlow = es;
    flushDenormal (envFast);
    flushDenormal (envSlow);
}

void FxChain::tape (float* left, float* right, int numSamples, float amount) noexcept
{
    if (numSamples <= 0 || left == nullptr || right == nullptr)
        return;
    juce::ScopedNoDenormals noDenormals;

    const float a = clampFxAmount (amount);
    const float drive = 7.0f * a + 1.0f;
    const float norm = 1.0f / std::tanh (drive);
    const double cutoff = 20000.0 - 13000.0 * (double) a;
    const float d = (float) std::exp (-kTwoPi * cutoff / sampleRate);

    float* channels[2] = { left, right };
    for (size_t ch = 0; ch < 2; ++ch)
    {
        auto& state = tapeState[ch];
        state.coefficient = d;
        float m = state.memory;
        float* x = channels[ch];
        for (int i = 0; i < numSamples; ++i)
        {
            const float s = norm * std::tanh (x[i] * drive);
            m = (m - s) * d + s;
            x[i] = m;
        }
        state.memory = m;
        flushDenormal (state.memory);
    }
}

void FxChain::comp (float* left, float* right, int numSamples, float amount) noexcept
{
    if (numSamples <= 0 || left == nullptr || right == nullptr)
        return;
    juce::ScopedNoDenormals noDenormals;

    const float a = clampFxAmount (amount);
    const auto s = compSettings (a);
    const float threshold = s.thresholdDb;
    const float knee = s.kneeDb;
    const float f = 1.0f - 1.0f / s.ratio;
    const float makeup = std::pow (10.0f, -(0.55f * a + 0.2f) * f * threshold / 20.0f);

    const float rate = (float) sampleRate;
    auto coefficient = [rate] (float seconds) { return std::exp (-1.0f / std::max (seconds * rate, 1.0f)); };
    const float detectorRelease = coefficient (0.0002f);
    const float fastAtt = coefficient (s.attackSeconds);
    const float fastRel = coefficient (s.releaseSeconds);
    const float slowAtt = coefficient (2.5f * s.attackSeconds);
    const float slowRel = coefficient (3.5f * s.releaseSeconds);

    constexpr float kDbToLog = 0.11512925464970229f; // ln(10) / 20
    float e = compEnv, sf = compFast, ss = compSlow;
    float g = std::min (sf, ss);

    for (int i = 0; i < numSamples; ++i)
    {
        const float v = std::abs (sideChain.process ((left[i] + right[i]) * 0.5f));
        if (e < v)
            e = v;
        else
            e = (e - v) * detectorRelease + v;

        const float level = 20.0f * std::log10 (std::max (e, 1.0e-7f));
        const float t = gainChangeDb (level - threshold, knee, f);

        sf = (sf - t) * (t < sf ? fastAtt : fastRel) + t;
        ss = (ss - t) * (t < ss ? slowAtt : slowRel) + t;

        g = std::min (sf, ss);
        const float gain = std::exp (g * kDbToLog) * makeup;

        for (float* ch : { left, right })
        {
            float y = ch[i] * gain;
            const float ay = std::abs (y);
            if (ay > 1.0f)
                y = std::copysign (1.0f + kClipK * std::tanh ((ay - 1.0f) / kClipK), y);
            ch[i] = y;
        }
    }

    compEnv = e;
    compFast = sf;
    compSlow = ss;
    flushDenormal (compEnv);
    flushDenormal (compFast);
    flushDenormal (compSlow);
    flushDenormal (sideChain.z1);
    flushDenormal (sideChain.z2);
    compReductionDb = std::min (g, 0.0f);
}

void FxChain::room (float* left, float* right, int numSamples, float amount) noexcept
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

    const float a = clampFxAmount (amount);
    const float feedback = 0.7f + 0.14f * a;
    const float damping = 0.42f;
    const float wet = 0.42f * a;
    const float dry = 1.0f - 0.5f * wet;

    for (auto& c : combs)
    {
        c.feedback = feedback;
        c.damping = damping;
    }

    float* channels[2] = { left, right };
    for (size_t ch = 0; ch < 2; ++ch)
    {
        Comb* cb = &combs[ch * 4];
        Allpass* ap = &allpasses[ch * 2];
        float* x = channels[ch];

        for (int i = 0; i < numSamples; ++i)
        {
            const float dryIn = x[i];
            const float in = dryIn * 0.28f;
            float sum = 0.0f;
            for (int c = 0; c < 4; ++c)
            {
                auto& comb = cb[c];
                float* buf = comb.buffer.data();
                const float out = buf[comb.index];
                comb.memory = (1.0f - comb.damping) * out + comb.damping * comb.memory;
                buf[comb.index] = comb.memory * comb.feedback + in;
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
