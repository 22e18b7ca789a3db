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

    /** A set fading out after a newer fade took the main fade slot: it runs on to silence. */
    struct OlderFade
    {
        const zolt::LoopSet* set = nullptr;
        std::int64_t position = 0;
        double frac = 0.0;
        double rate = 1.0;
        std::int32_t remaining = 0;
        std::array<float, kMaxLiveLanes> gains {};
    };

    /** Fades that may overlap beside the main one: switches and jumps faster than one fade
        every few samples would need more; the quietest is then let go. */
    static constexpr int kOlderFades = 15;

    const zolt::LoopSet* current = nullptr;
    const zolt::LoopSet* fadingOut = nullptr;
    std::atomic<const zolt::LoopSet*> hazardLatest { nullptr };
    std::atomic<const zolt::LoopSet*> hazardCurrent { nullptr };
    std::atomic<const zolt::LoopSet*> hazardFading { nullptr };
    std::array<OlderFade, kOlderFades> olderFades {};
    /** The sets of olderFades, as the message thread may read them. */
    std::array<std::atomic<const zolt::LoopSet*>, kOlderFades> hazardOlder {};
    std::int64_t position = 0;
    /** Read position past position, 0 ... 1 (only while bridging reads between samples). */
    double frac = 0.0;
    /** Samples of current read per output sample: 1, or the tempo and rate ratio while bridging. */
    double rate = 1.0;
    std::int64_t fadePosition = 0;
    double fadeFrac = 0.0;
    double fadeRate = 1.0;
    std::int32_t fadeLength = 256;
    std::int32_t fadeRemaining = 0;
    std::int32_t stopRemaining = 0;
    bool started = false;
    std::array<Ramp, kMaxLiveLanes> ramps {};
    std::array<float, kMaxLiveLanes> laneGain {};
    std::array<float, kMaxLiveLanes> fadeGains {};
    std::vector<float> rampBuffer;
    /** A new set's loudness trim is reached over trimRampLength samples from the trim that was
        sounding (trimFromDb), so lanes a switch keeps do not jump in level. */
    float trimFromDb = 0.0f;
    std::int32_t trimRampLength = 2400;
    std::int32_t trimRampRemaining = 0;

    /** Fade length for a sample rate: 5 ms, rounded half away from zero, at least 16 samples. */
    static std::int32_t fadeLengthFor (double sampleRate) noexcept;

    /** Back to the silent start state (laneGain and fadeGains are kept). */
    void reset() noexcept;

    /** Ends every fade at once (the caller has faded the output itself, or there is none). */
    void clearFades() noexcept;

    /** True while any set is fading out. */
    bool fading() const noexcept;

    /** True when p is held by any of the player's hazard slots. */
    bool holds (const zolt::LoopSet* p) const noexcept;

    /** Trim ramp length for a sample rate: 50 ms. */
    static std::int32_t trimRampLengthFor (double sampleRate) noexcept;

    /** Starts fading out set s from position p (reading on at frac and rate); the lanes of
        current then ramp up from silence. A fade still running goes on beside it. */
    void beginFadeOut (const zolt::LoopSet* s, std::int64_t p) noexcept;

    /** Makes next the set that plays: the one playing fades out (unless it never sounded since
        the last switch), and the loudness moves from the trim sounding now to next's over
        trimRampLength. Position, frac and rate are the caller's to set. */
    void switchTo (const zolt::LoopSet* next) noexcept;

    /** Fades of sets made for the same tempo and rate as current read on at current's rate for
        this block, so that a lane both sets share stays sample-aligned through a switch that
        falls on a block read a sample faster or slower to stay on the host's grid. */
    void alignFadesWithCurrent() noexcept;

    /** The trim (dB) in effect for current now. */
    float trimNowDb() const noexcept;

    /** Mixes one chunk (at most rampBuffer.size() samples) into main and the aux pairs below auxCount. Adds. */
    void processChunk (const LaneControls& controls, float masterDb, float* mainLeft, float* mainRight,
                       const std::array<AuxPair, kNumAuxBuses>& aux, int auxCount, int numSamples) noexcept;
};
