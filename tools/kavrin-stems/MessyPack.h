#pragma once
// A messy sample pack made from the demo synthesiser, laid out the way real
// drum packs come (several naming conventions side by side, nested folders,
// tempos in names, in folder names, in ACID metadata or nowhere, WAV, AIFF and
// FLAC, one-shots, MIDI files, names without a role), with the understanding
// an indexer should reach written beside it as a golden table. Always the same.

#include <juce_core/juce_core.h>

#include <vector>

namespace zolt::stems
{
/** What indexing should make of one file of the messy pack. */
struct Expected
{
    juce::String file;  // relative to the pack folder
    juce::String what;  // a role ("KICK" …), or "skip:<kind>" (one-shot, midi, role, ambiguous, not-audio)
    int bpm = 0;        // the loop's tempo in its feel (0 for skipped files)
    int feel = 0;
    juce::String set;   // the loop it belongs to (files with the same label form one set)
};

/** Writes the pack into folder (created; must not hold a previous pack) and, beside the
    audio, "expected.tsv" (file, what, bpm, feel, set). Returns the error, or empty. */
juce::String makeMessyPack (const juce::File& folder, std::vector<Expected>* expected = nullptr);

/** Reads a golden table written by makeMessyPack. */
std::vector<Expected> readExpected (const juce::File& tsv);
} // namespace zolt::stems
