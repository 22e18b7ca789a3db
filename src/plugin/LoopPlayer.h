#pragma once
// The audio thread's side of playback: live lane controls shared with the
// message thread, and the loop player that mixes one chunk of a block from the
// set that is playing and the set that is fading out, with per-lane gain ramps
// that make every gain change, set switch and stop click-free.

#include "render/RenderTypes.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

/** Number of lane slots with live controls; later lanes are never played. */
constexpr int kMaxLiveLanes = 8;

/** Number of aux (per-role) output buses. */
constexpr int kNumAuxBuses = 8;

/** Live controls of one lane slot: written by the message thread, read by the audio thread. */
struct LaneControl
{
    std::atomic<float> gainDb { 0.0f };
    std::atomic<bool> mute { false };
    std::atomic<bool> solo { false };
};

using LaneControls = std::array<LaneControl, kMaxLiveLanes>;

/** Aux index (0 ... 7, feeding output bus index + 1) of a lane's role. */
int auxIndexForRole (int role) noexcept;

/** 10^(dB / 20) in single precision. */
inline float dbToGain (float db) noexcept { return std::pow (10.0f, db * 0.05f); }

struct LoopPlayer
{
    struct Ramp
    {
        float current = 0.0f;
        float target = 0.0f;
        float step = 0.0f;
        std::int32_t remaining = 0;
    };

    /** One aux output's two channels, already offset to the chunk; null when the bus takes no part. */
    struct AuxPair
    {
        float* left = nullptr;
        float* right = nullptr;
    };

    const zolt::LoopSet* current = nullptr;
    const zolt::LoopSet* fadingOut = nullptr;
    std::atomic<const zolt::LoopSet*> hazardLatest { nullptr };
    std::atomic<const zolt::LoopSet*> hazardCurrent { nullptr };
    std::atomic<const zolt::LoopSet*> hazardFading { nullptr };
    std::int64_t position = 0;
    std::int64_t fadePosition = 0;
    std::int32_t fadeLength = 256;
    std::int32_t fadeRemaining = 0;
    std::int32_t stopRemaining = 0;
    bool started = false;
    std::array<Ramp, kMaxLiveLanes> ramps {};
    std::array<float, kMaxLiveLanes> laneGain {};
    std::array<float, kMaxLiveLanes> fadeGains {};
    std::vector<float> rampBuffer;

    /** Fade length for a sample rate: 5 ms, rounded half away from zero, at least 16 samples. */
    static std::int32_t fadeLengthFor (double sampleRate) noexcept;

    /** Back to the silent start state (laneGain and fadeGains are kept). */
    void reset() noexcept;

    /** Starts fading out set s from position p; the lanes of current then ramp up from silence. */
    void beginFadeOut (const zolt::LoopSet* s, std::int64_t p) noexcept;

    /** Mixes one chunk (at most rampBuffer.size() samples) into main and the aux pairs below auxCount. Adds. */
    void processChunk (const LaneControls& controls, float masterDb, float* mainLeft, float* mainRight,
                       const std::array<AuxPair, kNumAuxBuses>& aux, int auxCount, int numSamples) noexcept;
};
