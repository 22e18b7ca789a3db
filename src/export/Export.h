#pragma once
// Export of the playing loop as WAV files: the stereo mix of the audible
// lanes or one file per lane (stems). Files are named after the loop; an
// existing file is never overwritten: an identical one is reused, a different
// one gets a numbered sibling. 24-bit PCM, or 32-bit float when the audio goes
// above full scale; the loop's tempo and length travel as ACID metadata.
// Names are built from sanitised components, so that a genre from a saved
// project cannot lead a file out of its folder; given a root, nothing is
// written outside it or through a link below it.
// Message thread only.

#include "render/RenderTypes.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

namespace zolt
{
/** The display form of a genre key: "rnb" → RnB, "edm" → EDM, else the first letter upper-cased. */
juce::String genreDisplay (const juce::String& genre);

struct Exporter
{
    /** How one lane goes into an export. */
    struct LaneMix
    {
        float gainDb = 0.0f;
        bool muted = false;
    };

    /** The last file writeWav wrote or found identical. */
    static juce::File lastWritten;
    /** True when the last file writeWav actually wrote is 32-bit float (audio above full scale). */
    static bool lastWasFloat;
    /** Why the last failed writeWav failed ("the disk is full (…)"); empty after a success. */
    static juce::String lastError;

    /** Four upper-case hex digits identifying the loop (seed, groups, tempo, rate, feel, bars). */
    static juce::String shortId (const LoopSet& set);

    /** "Brenwick - Kavrin <Genre> <id>[-<suffix>] - <bpm> BPM", the genre and suffix made safe as
        parts of one file name (see safefile::nameComponent). */
    static juce::String baseName (const LoopSet& set);
    static juce::String baseName (const LoopSet& set, const juce::String& suffix);
    /** A lane's name in file and track names: its role, numbered from the second lane of that
        role on ("HAT", "HAT 2"); "?" for a role this build does not know. */
    static juce::String stemName (const LoopSet& set, int laneIndex);

    /** root / "<Genre> <bpm> BPM <id>", always one folder below root (not created here). */
    static juce::File folderFor (const LoopSet& set, const juce::File& root);

    /** Writes buffer to file, or to the first free numbered sibling; reuses an identical
        existing file. ACID metadata when bpm > 0 and bars > 0. Sets lastWritten on success,
        lastError on failure.
        The file must lie inside root (when root is empty: inside the deepest folder of its path
        that exists); the folders between are created without following links, a link among
        them is refused, and a link or anything but a file at a candidate name is passed over
        without being read or written. */
    static bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer,
                          double sampleRate, double bpm, int bars, const juce::File& root = {});

    /** The mix of every rendered lane that is not muted. Empty file on failure. */
    static juce::File writeMix (const LoopSet& set, const std::vector<LaneMix>* mixes, float masterDb,
                                const juce::File& folder, const juce::String& suffix, const juce::File& root = {});

    /** One stem. Empty file for an index out of range, a lane not rendered, or a failed write. */
    static juce::File writeLane (const LoopSet& set, int laneIndex, const std::vector<LaneMix>* mixes,
                                 float masterDb, const juce::File& folder, const juce::String& suffix,
                                 const juce::File& root = {});

    /** Every rendered, audible stem in lane order; returns the files that exist after writing
        (lastError tells why one failed). */
    static juce::Array<juce::File> writeAllLanes (const LoopSet& set, const std::vector<LaneMix>* mixes,
                                                  float masterDb, const juce::File& folder,
                                                  const juce::String& suffix, const juce::File& root = {});

    /** True when at least one rendered lane of the set is audible under mixes. */
    static bool hasAudibleLane (const LoopSet& set, const std::vector<LaneMix>* mixes);
};

/** Lane laneIndex as exported: a new stereo buffer of the set's length, scaled by master level,
    set trim and the lane's gain (silence at -100 dB or below). Silence for a lane that is missing. */
juce::AudioBuffer<float> laneAudio (const LoopSet& set, int laneIndex,
                                    const std::vector<Exporter::LaneMix>* mixes, float masterDb);
} // namespace zolt
