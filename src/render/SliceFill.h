#pragma once
// How the slice engine lengthens and shortens the space after a hit: a drum's decay is
// lengthened by repeating its last period (DecayFill), a cymbal's wash by a texture made of
// its own grains (WashFill), both following the decay they fitted and never rising; a slice
// is shortened by cutting it with short complementary fades where it meets the next
// (cutFades). All channels take the same positions, so the stereo image stays as it was.
// Part of the slice engine; any thread, never the audio thread.

#include "render/OnsetFinder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolt
{
/** How a sound's hits decay when nothing follows them: the level (RMS of all channels, 5 ms
    frames every 1 ms from the onset, never rising) of the hit of that sound with the most
    room after it, and the fitted decay beyond its last frame. Read once per lane from every
    hit of each sound (Onset::sound), by the decay fills of the lane's slices. */
struct SoundDecay
{
    std::vector<float> level; ///< from the onset, every `hop` samples (empty: not known)
    std::int64_t hop = 1;
    double beyond = 0.0;      ///< natural log per sample after the last frame (<= 0)

    /** The level `to` samples after the onset against the level `from` samples after it
        (never above 1; negative: not known there). */
    double ratio (double from, double to) const noexcept;
    /** The level `t` samples after the onset (the hit's frames, then its decay beyond them). */
    double levelAt (double t) const noexcept;

    /** Each sound's decay (indexed by Onset::sound) from the onsets of x before `end`. */
    static std::vector<SoundDecay> of (const std::vector<std::vector<float>>& x, const std::vector<Onset>& cuts,
                                       std::int64_t end, double sampleRate);

    /** The decays, each carried on past its last frame by the frames of the sound heard
        longest after its hit that fell alike over the frames both show (levelled where its
        own end, every frame from 20 ms on within 3 dB), scaled to meet it there: hits of one
        sample told apart as two sounds (a hat played over the ring of the one before), one
        of them never heard as long as its slice is lengthened to. Only a sound heard for
        100 ms or more that fell 20 dB or more in that time; the others keep their own. */
    static std::vector<SoundDecay> carriedOn (const std::vector<SoundDecay>& decays);
};

/** What rings on in a slice from the hits before it, when the hits are moved apart. A slice
    copies the rings of the hits before its own at the distance they had in the input; moved
    further apart (lengthened), truth's rings have decayed further by then. Each hit's own
    level is read from its first 10 ms less what the hits before it ring there, and every
    sound rings as its hit with the most room did (SoundDecay). */
struct CarriedRings
{
    std::vector<double> own; ///< each cut's level against its sound's hit with the most room (0: none)
    std::vector<double> under; ///< the power of the rings each cut falls on against its own first 10 ms

    /** The level of every cut of x (indexed as cuts) before `end`. */
    static CarriedRings of (const std::vector<std::vector<float>>& x, const std::vector<Onset>& cuts,
                            const std::vector<SoundDecay>& decays, std::int64_t end, double sampleRate);

    /** The gain (never above 1) that brings slice i of x, `t` samples after its onset, from
        the rings of the input's spacing (onsets at cuts) to those of the output's (onsets at
        `to`), every `hop` samples over [0, length) into `gain` (empty: none needed). What the
        slice holds beyond the rings is its own and kept: read from x over the first `heard`
        samples, then decaying as its sound does; after a hit well above its rings, at least
        its level times its sound's decay, 6 dB over. Rings are read back to the cut before i with
        no sound (a choke, the input's start) or 2 s. */
    void gains (const std::vector<std::vector<float>>& x, const std::vector<Onset>& cuts, const std::vector<SoundDecay>& decays,
                const std::vector<std::int64_t>& to, size_t i, std::int64_t heard, std::int64_t length, std::int64_t hop,
                double sampleRate, std::vector<float>& gain) const;
};

/** Lengthens a drum's decay: the decay's last period repeated, levelled with its end and
    fading by the decay it showed, and no slower than its sound's hit with the most room
    after it faded (SoundDecay). */
struct DecayFill
{
    std::int64_t period = 0;  ///< 0: nothing to repeat (the fill is silence)
    double perSample = 0.0;   ///< the fitted decay, natural log per sample (never above 0)
    std::int64_t tailEnd = 0; ///< the repeated period ends here (input samples)
    double gain = 1.0;        ///< brings the period down to the level of the tail around it
    std::int64_t soundEnd = -1; ///< where (in the slice) its recorded sound ends: the fill fades out there (< 0: not known)
    const SoundDecay* shape = nullptr; ///< how its sound decays (null: by perSample alone; not owned)
    std::int64_t onset = 0;            ///< where (in the slice) its hit starts, for `shape`

    /** Plans the fill of the slice of x from `start` whose repeated period ends at `tailEnd`. */
    static DecayFill plan (const std::vector<std::vector<float>>& x, std::int64_t start, std::int64_t sliceEnd,
                           std::int64_t tailEnd, double sampleRate);

    /** Follows `decay` (its sound's) from the hit `onset` samples into the slice of x from
        `start`, unless the tail the fill takes over from stands more than 3 dB above that
        decay at the same time after the hit and within 20 dB of the hit (the loudest 5 ms of
        its first 20): such a tail is a later hit within the slice, not this one's decay, and
        the fill keeps to the decay of its own last periods. */
    void follow (const std::vector<std::vector<float>>& x, const SoundDecay& decay, std::int64_t start, std::int64_t onset,
                 double sampleRate);

    /** Writes the fill of one channel into z[from, z.size()), joining the original over
        `join` samples (x[tailEnd ...] fading into the repeat). The repeat carries no mean of
        its own: `constant` (the channel's constant part) is held beneath it, undecayed. */
    void render (const std::vector<float>& x, std::int64_t join, std::vector<float>& z, std::int64_t from,
                 float constant = 0.0f) const;
};

/** How long each onset's recorded sound lasts (samples from its onset; 0 where not known):
    the longest any hit of its sound (Onset::sound) shows, from its onset to its last 1 ms
    within 60 dB of its first 20 ms, among the hits followed by 10 ms or more of that silence
    ending 5 ms before the next onset or `end`, and longer than 20 ms. A sample that ends does not ring on at a wider spacing.
    In a stem with sounds seen to end, a sound never seen to end whose hit with the most room
    has faded 30 dB below its first 20 ms where that room ends lasts until there. */
std::vector<std::int64_t> soundLengths (const std::vector<std::vector<float>>& x, const std::vector<Onset>& cuts,
                                        std::int64_t end, double sampleRate);

/** Lengthens a cymbal's wash: overlapping grains taken from the last part of its tail (at
    the same offsets on every channel), each levelled to the fitted decay at its place, so
    that the wash goes on with its own texture and its own decay, with no period to hear. */
struct WashFill
{
    std::int64_t sourceStart = 0, sourceEnd = 0; ///< where grains are taken from (input samples)
    std::int64_t grain = 0;                      ///< grain length (0: nothing to take: silence)
    double perSample = 0.0;                      ///< the fitted decay, natural log per sample (<= 0)
    double endLevel = 0.0;                       ///< the wash's RMS where the fill starts
    std::uint32_t seed = 1;
    const SoundDecay* ring = nullptr; ///< the ring it falls no faster than (null: the fitted decay alone; not owned)
    double ringFrom = 0.0;            ///< where the fill starts, in samples after that ring's hit

    /** Plans the fill of the wash of x from `start` to `tailEnd`. A span too short to take
        grains from takes them from the 60 ms before tailEnd, reaching back before `start`
        (no grains only where x holds no such span). */
    static WashFill plan (const std::vector<std::vector<float>>& x, std::int64_t start, std::int64_t tailEnd,
                          double sampleRate);

    /** Falls no faster than a ring read where it had room: the decay of the slice's own sound
        (`sound`, indexed as `decays`) if its hit with the most room rang until the fill's end,
        `age + span` samples after its onset, else that of the lane's sound that rang longest,
        if it did (none: the fitted decay alone); the fill starts `age` samples after the
        slice's hit. A short slice's tail is too short to read the wash's decay from. */
    void follow (const std::vector<SoundDecay>& decays, int sound, std::int64_t age, std::int64_t span);

    /** A shortened wash: the ring that cutting it at `cut` (input samples, before the end it
        was planned to) takes from the hits after it, which carry only what was left of it at
        its end. The same grains, starting at half the power of the difference and decaying as the
        wash did; its length until 30 dB below the wash at the cut (0: nothing worth carrying,
        the wash does not decay, or no grains). */
    WashFill carriedRing (std::int64_t cut, std::int64_t& length) const;

    /** Writes the fill of one channel of x into z[from, z.size()), crossfaded from the
        original over `join` samples (z must hold the original up to from + join). */
    void render (const std::vector<std::vector<float>>& x, std::size_t channel, std::int64_t join, std::vector<float>& z,
                 std::int64_t from) const;
};

/** The fades of a slice that meets others: a linear fade-in over its first fadeIn samples
    and a fade-out over its last fadeOut, complementary to the neighbours' (they sum to one
    where slices overlap). */
void cutFades (std::vector<float>& z, std::int64_t fadeIn, std::int64_t fadeOut) noexcept;
} // namespace zolt
