#pragma once
// Finds where the hits of a drum recording start: sample positions in a multichannel
// buffer (all channels judged together), each with how sharply it rises and how loud its
// first milliseconds are. The slice engine cuts a stem at these onsets; the MIDI export
// turns rendered lanes into notes with them.
// Stateless and self-contained (its working buffers are kept per thread): any thread,
// never the audio thread.

#include <cstdint>
#include <vector>

namespace zolt
{
/** One hit's start. */
struct Onset
{
    std::int64_t at = 0;   ///< the sample where the hit's sound starts
    double strength = 0.0; ///< its rise: the 3 ms after against the 7 ms before (a power ratio)
    float level = 0.0f;    ///< RMS of its first 5 ms, all channels together
    bool soft = false;     ///< found by its slow rise (a swell) rather than a sharp one
    int sound = -1;        ///< which of the stem's sounds it is (OnsetFinder::sounds); -1: not told
};

struct OnsetFinder
{
    double sampleRate = 48000.0;
    /** Whether a recorded sample heard twice is sought as a roll hit in every sound's ring (a
        stem, where a roll runs from one velocity layer into the next), or each sample only in
        its own sound's ring, as for a rendered lane: there a lengthened decay repeats a period
        that can hold another sound's attack, and a search in every ring takes each repeat for a
        hit (bench_midi, demo at r = 1.25: 77 percussion notes too many). */
    bool everyRing = true;

    /** The plain power of a buffer (all channels summed) as a running sum, read by both the
        loud-rise rule of find and by stops: a caller that asks both of one buffer builds it
        once. Owned by its caller's thread. */
    struct PlainPower
    {
        std::vector<double> prefix; ///< prefix[i]: the power of samples [0, i)

        void build (const float* const* channels, int numChannels, std::int64_t n);
        void build (const std::vector<std::vector<float>>& channels, std::int64_t n);
        /** The samples it was built over. */
        std::int64_t size() const noexcept { return prefix.empty() ? 0 : (std::int64_t) prefix.size() - 1; }
        /** The mean power of samples [a, b), clamped to the buffer; 0 when empty. */
        double mean (std::int64_t a, std::int64_t b) const noexcept;
    };

    /** The onsets of the first n samples of every channel (each holding at least n), in
        order, none at sample 0 unless a hit starts there. Empty for silence, no channels
        or a rate that is not positive. Rises are weighed by the second difference (attacks
        stand out, low tails hardly count); a low hit that brighter sounds hide from it (a
        kick in a full-kit lane) is found by its plain power, 50 ms and more from any other;
        the hits of a roll that the ring of a noisy sound hides (an electronic snare's) are
        found by their sample's own first 4 ms, as its clean hits show them. */
    std::vector<Onset> find (const std::vector<std::vector<float>>& channels, std::int64_t n) const;
    std::vector<Onset> find (const float* const* channels, int numChannels, std::int64_t n) const;
    /** The same with the channels' plain power already built (over the same n samples). */
    std::vector<Onset> find (const float* const* channels, int numChannels, std::int64_t n, const PlainPower& plain) const;

    /** Where a ringing sound is cut off between two onsets (an open hat choked by the next
        closed hat): from a ring within 15 dB of its hit's first 20 ms, at least 40 ms after
        it, its level falls by 30 dB or more within 13 ms and stays down until the next
        onset. Each is the sample where the fall begins (within 2 ms after it), in order. A
        natural decay falls far slower, a sound faded and gated at its end is its own shape,
        and a fall within 5 ms of the next onset belongs to that hit's cut. */
    std::vector<std::int64_t> stops (const float* const* channels, int numChannels, std::int64_t n,
                                     const std::vector<Onset>& onsets) const;
    std::vector<std::int64_t> stops (const float* const* channels, int numChannels, std::int64_t n,
                                     const std::vector<Onset>& onsets, const PlainPower& plain) const;

    /** Tells the stem's sounds apart: one label per onset, alike for the hits of one sound
        (the same recorded sample, whatever its velocity), told by the shape of their first
        4 ms (the mono sum's waveform, normalised, matched within 0.25 ms: within 0.75 ms,
        the velocity layers of a recorded kick, whose lead-ins run from 7 to 11.5 ms, passed
        for one sound, and its hits at r = 1.25 landed 2.1 ms off instead of 0.1). A hit found
        late on a loud tail may be a sound of its own. Labels count from 0 in order of first
        appearance; onsets of strength 0 (the start of the input, stops) and those whose
        first 4 ms are silent or cut by the end get -1. */
    std::vector<int> sounds (const float* const* channels, int numChannels, std::int64_t n,
                             const std::vector<Onset>& onsets) const;

    /** Two hits whose first 4 ms correlate this well are one sound (recorded samples are
        noise-like there: two different ones hardly correlate at all). */
    static constexpr double kSameSound = 0.8;

    /** A stop falls from a ring this loud against its hit's first 20 ms (-15 dB) or louder. */
    static constexpr double kRingLevel = 0.0316;
    /** A rise weaker than this inside a ring does not bound it for stops. */
    static constexpr double kRingRise = 2.2;

    /** Of two rises this close, one sound (a clap's bursts, 7 to 12 ms apart): they stay one
        onset. Flams (grace notes 14 to 22 ms before their hits) and the hits of a
        32nd-triplet roll lie further apart and are onsets of their own. */
    static constexpr double kOneSoundSeconds = 0.013;
};
} // namespace zolt
