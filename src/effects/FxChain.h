#pragma once
// The master effects chain: transient shaper, tape saturation, compressor and
// room reverb, run in that order on the summed stereo output.
//
// Effect indices (also the order of the FxParams fields): 0 COMP, 1 ROOM,
// 2 TRANSIENT, 3 TAPE. All processing is single precision, sample by sample.
// prepare() and reset() run while audio is stopped; process() runs on the
// audio thread and never allocates, locks or waits.

#include "effects/FxNames.h"

#include <array>
#include <cstddef>
#include <vector>

namespace zolt
{
/** Switches and amounts of the four effects, by effect index. */
struct FxParams
{
    std::array<bool, 4> on { false, false, false, false };
    std::array<float, 4> amount { 0.45f, 0.45f, 0.45f, 0.45f };

    bool operator== (const FxParams&) const = default;
};

/** The compressor's settings for one amount. */
struct CompSettings
{
    float thresholdDb = 0.0f;
    float ratio = 1.0f;
    float kneeDb = 0.0f;      // full knee width
    float attackSeconds = 0.0f;
    float releaseSeconds = 0.0f;
    float makeupDb = 0.0f;
};

/** Clamps an effect amount to 0 ... 1 (anything that is not a number gives 0). */
float clampFxAmount (float amount) noexcept;

/** The compressor's settings as a function of its amount (clamped to 0 ... 1). */
CompSettings compSettings (float amount) noexcept;

/** The compressor's static transfer curve including make-up: output level in dB
    for a steady input level in dB. */
float compCurveDb (float amount, float inputDb) noexcept;

/** A second-order filter in transposed direct form II (a0 normalised to 1).
    The default coefficients pass the signal unchanged. */
struct Biquad
{
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float z1 = 0.0f, z2 = 0.0f;

    /** High-pass coefficients (computed in double). The corner is raised to 20 Hz
        and kept at or below 0.45 x the sample rate; a non-positive or non-finite
        rate counts as 44100 Hz and a non-positive or non-finite q as 0.7071. */
    void setHighpass (float frequency, double sampleRate, float q) noexcept;

    float process (float x) noexcept
    {
        const float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }

    void reset() noexcept { z1 = z2 = 0.0f; }
};

class FxChain
{
public:
    FxChain();

    /** Sizes the delay lines and computes the fixed coefficients for the sample
        rate, then resets. A non-positive or non-finite rate counts as 44100 Hz;
        rates above kMaxSampleRate are treated as kMaxSampleRate. Allocates. */
    void prepare (double sampleRate, int blockSize);

    /** Clears all signal state; coefficients and delay lengths stay. */
    void reset() noexcept;

    /** Processes a block in place: TRANSIENT, TAPE, COMP, ROOM, each while switched on
        or fading. A switch blends the stage in or out over kRampSeconds, and an amount
        moves to a new value over the same time (a step every kChunk samples); a stage
        blended out keeps its state, frozen, until it comes in again. The first block after
        prepare() or reset() starts with the switches as they are. Does nothing for null
        pointers or a non-positive count. */
    void process (float* left, float* right, int numSamples, const FxParams& params) noexcept;

    /** True while any stage is switched on or still blending. */
    bool active() const noexcept;

    static constexpr double kRampSeconds = 0.01;
    static constexpr int kChunk = 32;

    // The four stages; each takes the amount (clamped to 0 ... 1 here as well), and when
    // amountEnd is given (0 ... 1), moves from amount to it linearly over the block.
    void transient (float* left, float* right, int numSamples, float amount, float amountEnd = -1.0f) noexcept;
    void tape (float* left, float* right, int numSamples, float amount, float amountEnd = -1.0f) noexcept;
    void comp (float* left, float* right, int numSamples, float amount, float amountEnd = -1.0f) noexcept;
    void room (float* left, float* right, int numSamples, float amount, float amountEnd = -1.0f) noexcept;

    /** Visits every value of the signal state (envelopes, gain states, filter
        memories, delay buffers); for diagnostics and tests. */
    template <typename Fn>
    void visitState (Fn&& fn) const
    {
        fn (compFast);
        fn (compSlow);
        fn (compEnv);
        fn (sideChain.z1);
        fn (sideChain.z2);
        for (const auto& c : combs)
        {
            fn (c.memory);
            for (float v : c.buffer)
                fn (v);
        }
        for (const auto& a : allpasses)
            for (float v : a.buffer)
                fn (v);
        for (const auto& t : tapeState)
            fn (t.memory);
        fn (envFast);
        fn (envSlow);
    }

    /** Length of one delay line: combs 0-3 left, 4-7 right; all-passes 8-9 left,
        10-11 right. */
    int delayLength (int index) const noexcept;

    double getSampleRate() const noexcept { return sampleRate; }

    /** The compressor's current gain reduction in dB (0 or negative); 0 while the
        compressor is off. Written by process() on the audio thread. */
    float compReductionDb = 0.0f;

    static constexpr double kMaxSampleRate = 768000.0;

    static constexpr std::array<int, 8> kCombTunings { 1116, 1188, 1277, 1356, 1139, 1211, 1300, 1379 };
    static constexpr std::array<int, 4> kAllpassTunings { 556, 441, 567, 452 };

private:
    struct Comb
    {
        std::vector<float> buffer;
        int index = 0;
        float feedback = 0.7f;
        float damping = 0.42f;
        float memory = 0.0f;
    };

    struct Allpass
    {
        std::vector<float> buffer;
        int index = 0;
        float feedback = 0.5f;
    };

    struct TapeChannel
    {
        float coefficient = 0.0f;
        float memory = 0.0f;
    };

    void computeCoefficients() noexcept;
    void runStage (std::size_t index, float* left, float* right, int numSamples, float from, float to) noexcept;

    double sampleRate = 44100.0;

    // Switch blends and the amounts in effect, by effect index.
    std::array<float, 4> mix {};
    std::array<float, 4> amountNow {};
    float mixStep = 1.0f / 441.0f;
    bool primed = false; // after prepare or reset, the first block starts with the switches as they are
    std::array<float, kChunk> dryLeft {}, dryRight {};

    // Compressor.
    float compFast = 0.0f, compSlow = 0.0f, compEnv = 0.0f;
    float compMakeup = 0.0f; // the make-up gain in effect (0: none yet)
    Biquad sideChain;

    // Room: combs 0-3 left, 4-7 right; all-passes 0-1 left, 2-3 right.
    std::array<Comb, 8> combs;
    std::array<Allpass, 4> allpasses;

    // Tape.
    std::array<TapeChannel, 2> tapeState;

    // Transient.
    float envFast = 0.0f, envSlow = 0.0f;
    float fastAttack = 0.0f, fastRelease = 0.0f, slowAttack = 0.0f, slowRelease = 0.0f;
};
} // namespace zolt
