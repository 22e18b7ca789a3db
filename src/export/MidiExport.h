#pragma once
// The loop's groove as MIDI: every hit of every rendered lane (as it plays at
// the host tempo, after stretching) becomes a General MIDI drum note at its own
// tick (not quantised), with a velocity from the hit's level against the
// lane's loudest. Written as a Standard MIDI File (type 1: a tempo track and
// one track per lane; type 0 for one lane alone, for dragging), 960 ticks per
// quarter, exactly the loop's bars long. Files are named and written under the
// exporter's rules (safe names, exclusive creation, an identical file reused,
// a different one given a numbered sibling).
// Message thread (export) and tools; no shared state beyond Exporter's last file and error.

#include "export/Export.h"
#include "render/OnsetFinder.h"
#include "render/RenderTypes.h"

#include <cstdint>
#include <vector>

namespace zolt
{
struct MidiExport
{
    static constexpr int kTicksPerQuarter = 960;
    /** Every note lasts a 32nd (shorter when the same note follows sooner): drum notes. */
    static constexpr int kNoteTicks = kTicksPerQuarter / 8;

    /** General MIDI drum notes. */
    enum Note : int
    {
        kick = 36,
        rim = 37,
        snare = 38,
        clap = 39,
        electricSnare = 40,
        lowFloorTom = 41,
        closedHat = 42,
        highFloorTom = 43,
        lowTom = 45,
        openHat = 46,
        lowMidTom = 47,
        highMidTom = 48,
        crash = 49,
        highTom = 50,
        ride = 51,
        crash2 = 57,
        highConga = 63,
        maracas = 70
    };

    /** One hit found in a lane: where (sample of the loop), how loud (amplitude of its
        attack above what was sounding before, linear) and which note. */
    struct Hit
    {
        std::int64_t sample = 0;
        float level = 0.0f;
        int note = kick;
    };

    struct NoteEvent
    {
        int tick = 0;
        int note = kick;
        int velocity = 100;
        int length = kNoteTicks;
    };

    struct Track
    {
        juce::String name;
        std::vector<NoteEvent> notes;
    };

    /** The note of a role whose note does not depend on the sound; TOM, CYMBALS and BREAK
        (decided per hit) give their most common note here. */
    static int noteFor (Role role) noexcept;

    /** The velocity of a hit whose attack is `ratio` of the lane's loudest (amplitude), with the
        lane at gainDb: 127 × sqrt (ratio × gain), the inverse of General MIDI's
        velocity-to-level curve (40 dB over the velocity range), within 1 … 127. */
    static int velocityFor (double ratio, float gainDb) noexcept;

    /** Onsets of a sound (any number of channels of n samples), in samples, ascending. The
        one place the export asks the render engine's onset finder. */
    static std::vector<Onset> findOnsets (const std::vector<std::vector<float>>& in, std::int64_t n,
                                                 double sampleRate);

    /** The hits of audio as a loop of `length` samples (hits near the end see the start
        after them, hits at the start the end before them), each with its note for role.
        stretch: how far the lane was lengthened from its recording (RenderedLane::stretchRatio);
        a sound's own parts (a clap's bursts, a kick's body after its click, a ring's stirs) lie
        that much further apart in a lengthened lane. Shortened, they are no closer than the
        windows allow already: below 1 (or not a number) counts as 1. */
    static std::vector<Hit> laneHits (const juce::AudioBuffer<float>& audio, std::int64_t length,
                                      double sampleRate, Role role, double stretch = 1.0);

    /** Hits to notes: ticks over a loop of `length` samples and `bars` bars of 4/4, velocities
        against the loudest hit and the lane's gain, lengths so the same note never overlaps
        itself and nothing runs past the loop's end. */
    static std::vector<NoteEvent> notesFor (const std::vector<Hit>& hits, std::int64_t length, int bars,
                                            float gainDb);

    /** The track of lane laneIndex of set: named "<ROLE>[ n] - <set>" as its stem, with its
        notes; gain from mixes. An empty track for a lane that is missing or silent. */
    static Track laneTrack (const LoopSet& set, int laneIndex, const std::vector<Exporter::LaneMix>* mixes);

    /** The bytes of a Standard MIDI File: type 1 (a tempo track named name, then tracks), or
        type 0 when there is one track and singleTrack is set (tempo, meter and notes in it).
        Every track ends at the loop's end, bars × 4 quarters. */
    static std::vector<std::uint8_t> fileBytes (const std::vector<Track>& tracks, const juce::String& name,
                                                double bpm, int bars, bool singleTrack);

    /** The loop as one file: "<baseName (set, suffix)>.mid" in folder, a track per rendered lane
        that is not muted, in lane order. Returns the file written or reused; an empty file on
        failure (Exporter::lastError says why). */
    static juce::File writeLoop (const LoopSet& set, const std::vector<Exporter::LaneMix>* mixes,
                                 const juce::File& folder, const juce::String& suffix, const juce::File& root = {});

    /** One lane as a one-track file named as its stem: "<baseName> <ROLE>[ n].mid". Empty file
        for a lane out of range or not rendered, or a failed write. */
    static juce::File writeLane (const LoopSet& set, int laneIndex, const std::vector<Exporter::LaneMix>* mixes,
                                 const juce::File& folder, const juce::String& suffix, const juce::File& root = {});

    /** Writes bytes to file or the first free numbered sibling ("<name> (2).mid" …), reusing an
        identical file, under the rules of Exporter::writeWav (inside root, folders made without
        following links, exclusive creation). Sets Exporter::lastWritten or Exporter::lastError. */
    static bool writeBytes (const juce::File& file, const std::vector<std::uint8_t>& bytes, const juce::File& root);
};
} // namespace zolt
