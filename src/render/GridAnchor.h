#pragma once
// Where a hit of a stretched drum stem lands: its onset's mapped time, taken from its place
// on the loop's grid (16ths, 32nds and their triplets) when it lies near one, so that the
// onset finder's small error is not scaled with the tempo while a drummer's timing (swing,
// lateness, a flam's grace note) is. Part of the slice engine; any thread.

#include "render/OnsetFinder.h"

#include <cstdint>
#include <vector>

namespace zolt
{
struct GridAnchor
{
    double sampleRate = 48000.0;
    /** Input samples per 16th and the input sample where the grid starts (0: no grid). */
    double gridStep = 0.0;
    double gridOrigin = 0.0;
    /** Input sample mapFrom maps to output sample mapTo; distances scale by mapRatio. */
    double mapFrom = 0.0, mapTo = 0.0, mapRatio = 1.0;
    /** How far behind a sound's start the finder fires on this stem's soft onsets. */
    double ownDelay = 0.0;

    /** The output sample where an onset found at input sample `at` lands; soundLeadIn: how far
        behind the note its sound starts (a sharp onset's: leadInOf), kept as it is. */
    double target (double at, bool soft, double soundLeadIn = 0.0) const noexcept;

    /** The nearest grid point of the 32nd and 32nd-triplet grids (16th triplets included). */
    double nearestGridPoint (double at) const noexcept;

    /** Whether an onset at `at` that follows `before` lands at its own place or moves with
        it, keeping its distance: a sharp rise 6 dB or more over a quieter onset up to 25 ms
        before it that is anchored to a grid point, itself anchored to none (its sound's
        lead-in taken off), is that sound's own later part (a recorded hat's main transient
        16 ms after its soft start), not a note, unless it is a hit of the same sound. A
        flam's main hit lies on the grid, and so does a kick read with its own lead-in after
        the noise it starts with. beforeOwn, own: the hits' own lead-ins (leadInAt), as for
        leadInOf. */
    bool movesWith (const Onset& before, double beforeAt, const Onset& o, double at, double beforeOwn = 0.0,
                    double own = 0.0) const noexcept;

    /** The finder's own delay on the soft onsets (swells) of a stem: the median of their
        offsets behind the beats (which are never swung), 0 to 8 ms; 0 when fewer than two
        lie near a beat. Sharp onsets are found where their sound starts: a sharp hit behind
        its beat is played late and scales with the tempo. */
    double soundDelay (const std::vector<Onset>& onsets, double onsetShift) const;

    /** A recorded sample's silent lead-in (its sound starts some ms after the note) per sound
        (Onset::sound), and last the stem's over all its sounds: set by readLeadIns. */
    std::vector<double> leadIn;

    /** Reads every sound's lead-in from onsets (each hit once: one period of a wrapped loop),
        from its sharp onsets near 8ths (the grid points no swing moves): their median offset
        behind the 8th, made exact by the mean of those within 0.5 ms of it (a player spreads
        notes by 3 to 5 ms either way around the sound's own place and leaves many on it; the
        notes of one sample all start the same time after their note), when at least three
        lie within 12 ms before and 20 ms after an 8th, else the stem's (read alike; of a
        stem with only two notes there, both more than 9.5 ms behind their 8ths, beyond a
        player's timing, their mean; where its 8ths tell nothing, read from the 16th
        triplets, 8ths among them, within 12 ms either way, when another agrees with the
        median: a triplet fill). A lead-in is 4.5 to
        20 ms: nearer the grid is timing (a part played 3 ms late throughout scales with the
        tempo). Onsets of strength 0 (stops, the input's start) and soft ones do not count. */
    void readLeadIns (const std::vector<Onset>& onsets);

    /** Whether a sound's lead-in was read from its own notes (else it is the stem's): set by
        readLeadIns, one per sound. */
    std::vector<char> toldBySound;

    /** Whether an onset is a hit of a sound whose own notes tell no lead-in: one whose own
        attack (leadInAt) is asked instead. Not of soft onsets, stops or unlabelled ones. */
    bool untoldHit (const Onset& o) const noexcept
    {
        return ! o.soft && o.strength > 0.0 && o.sound >= 0 && static_cast<std::size_t> (o.sound) < toldBySound.size()
               && toldBySound[static_cast<std::size_t> (o.sound)] == 0;
    }

    /** The lead-in kept for an onset: its sound's (0 for soft onsets and strength 0); of a
        sound whose own notes tell none, the hit's own (`own`, from leadInAt) when there is
        one, else the stem's. */
    double leadInOf (const Onset& o, double own = 0.0) const noexcept;

    /** A hit's own lead-in, read from its attack alone: how far before its onset at `at` its
        sound departs from what rings before it (a recorded hat's faint start, some ms before
        the rise the finder fires on), in samples; 0 when that is not clear: 2 to 20 ms of
        sound before the onset, every ms of it 6 dB or more over the 8 ms before it, the first
        6 to 20 dB under the hit's first 5 ms. A silent lead-in under a ring, or a sample's
        noise below it, shows nothing. Reads channels [0, n) only, and nothing before `since`
        (where the hit before it starts). */
    static double leadInAt (const float* const* channels, int numChannels, std::int64_t n, std::int64_t at,
                            std::int64_t since, double sampleRate) noexcept;

    /** An onset this close after a quieter one may be that sound's own later part. */
    static constexpr double kPartOfSeconds = 0.025;
    /** Onsets within this distance of a grid point are anchored to it. */
    static constexpr double kSnapSeconds = 0.012;
    /** Of an anchored onset's offset from its grid point, this much either side is taken as
        the finder's error and kept as it is. */
    static constexpr double kKneeSeconds = 0.0005;
};
} // namespace zolt
