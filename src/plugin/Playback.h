#pragma once
// The audio path of one block, beside the processor and free of the plug-in
// API: it follows the host's transport, picks up the newest published set,
// keeps the loop on the host's bar grid, bridges a set rendered for another
// tempo or sample rate by reading it at the ratio (interpolated varispeed)
// until the set for the new tempo arrives, fades on stop and mixes the lanes.
//
// Audio thread only (prepare and process); it never allocates, locks, waits
// or frees. It reads the processor's shared state through the references it
// is given: the published set (guarded by the player's hazard slots), the
// live lane controls and the flags the message thread sets.

#include "plugin/LoopPlayer.h"

#include <array>
#include <atomic>
#include <cstdint>

/** What the host's play head said for this block. */
struct HostTransport
{
    /** A positive tempo reported now; 0 when none. */
    double bpm = 0.0;
    bool ppqKnown = false;
    double ppq = 0.0;
    bool playing = false;
};

/** The host's transport between the blocks it reports it in. Some hosts (LV2 hosts, which
    send a time position when it changes) report the position only now and then: in the
    blocks between, it is carried on from the last report at its tempo. A host that reports
    its timeline position in samples but no musical position gets one from it at its tempo
    (a constant tempo from the timeline's start). Audio thread only. */
class HostClock
{
public:
    /** What the block of numSamples at sampleRate plays by: the report when there is one
        (reported true), else the last report carried on. */
    HostTransport follow (const HostTransport& report, bool reported, std::int64_t timelineSamples,
                          bool timelineKnown, int numSamples, double sampleRate) noexcept;

    void reset() noexcept { known = false; }

private:
    HostTransport last;
    bool known = false;
    std::int64_t since = 0;
};

/** Where one block goes: the main pair and the aux pairs that take part. */
struct BlockOutputs
{
    float* left = nullptr;
    float* right = nullptr;
    std::array<LoopPlayer::AuxPair, kNumAuxBuses> aux {};
    int auxCount = 0;
    int numSamples = 0;
};

class Playback
{
public:
    /** The processor's members this object reads and writes. */
    struct Shared
    {
        LoopPlayer& player;
        const LaneControls& laneControls;
        std::atomic<const zolt::LoopSet*>& publishedSet;
        std::atomic<double>& sampleRate;
        std::atomic<double>& tempo;
        std::atomic<double>& playhead;
        std::atomic<bool>& hostPlaying;
        std::atomic<bool>& autoPlay;
        std::atomic<bool>& restartRequested;
    };

    explicit Playback (const Shared& shared) : s (shared) {}

    /** Tempo range the player and the renderer work in; host tempos outside it are clamped. */
    static constexpr double kMinTempo = 20.0;
    static constexpr double kMaxTempo = 999.0;

    /** The tempo the loop plays at: the host's (last positive) tempo, else intBpm; clamped
        to kMinTempo ... kMaxTempo. Also remembers a reported tempo. */
    double tempoFor (const HostTransport& transport, double intBpm) noexcept;

    /** Plays one block into outputs (which the caller has cleared). Returns true when the
        main output holds the loop and the master effects are to run on it. */
    bool process (const HostTransport& transport, double intBpm, float masterDb, BlockOutputs& outputs) noexcept;

    /** Samples of set read per output sample at tempoNow and the output rate: 1 when the set
        was rendered for them, else the ratio (within 0.25 ... 4). */
    static double bridgeRate (const zolt::LoopSet& set, double tempoNow, double outputRate) noexcept;

    // Audio-thread play state.
    bool wasPlaying = false, hostLocked = false;
    double lastHostBpm = 0.0;

    /** The newest published set, guarded by the player's latest-set hazard slot (which then
        holds it): it stays alive while the slot does. */
    const zolt::LoopSet* protectPublished() noexcept;

private:
    void pickUpNewestSet (double tempoNow, double outputRate) noexcept;
    void followHostGrid (const zolt::LoopSet& set, double ppq, double r, double outputRate, int numSamples) noexcept;
    void mix (float masterDb, BlockOutputs& outputs, int auxCount) noexcept;
    void silence() noexcept;

    Shared s;
};
