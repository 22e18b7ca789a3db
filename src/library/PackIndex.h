#pragma once
// Indexing a folder of drum stems as sample packs come: every file's role,
// tempo and feel read from its name and its folders' names (then the file's
// ACID or Apple loop metadata, then estimated from its length and onsets),
// the stems of one loop gathered into a set, and the sets measured by the one
// stem analyser and written as the library's manifest.json. Re-indexing into
// an existing manifest keeps the ids of groups whose files are still there.

#include "library/ManifestWriter.h"

#include <atomic>
#include <functional>

namespace zolt::stems
{
struct IndexOptions
{
    juce::String genre;   // every set's genre; empty: a folder name must name one
    juce::String fallbackGenre; // the genre of files whose folders name none (a folder's own parents may)
    bool dryRun = false;  // understand and report, write nothing
    bool merge = false;   // keep the ids of the manifest already at the destination
    int assumeBars = 0;   // tempo-less loops whose bar count is ambiguous: this many bars (1, 2, 4, 8)
    int threads = 0;      // 0: one per core
    /** Called now and then from the calling thread: files looked at so far, of total. */
    std::function<void (int done, int total)> progress;
    /** Set from another thread to stop: the index ends with "cancelled" and writes nothing. */
    const std::atomic<bool>* cancel = nullptr;
    /** Groups whose ids to keep (a pack indexed before); when null, merge reads them from the
        manifest at the destination. */
    const std::vector<StemSet>* previous = nullptr;
    /** New groups get ids from here up (and above every id kept). */
    int firstId = 1;
};

struct Skipped
{
    juce::String file; // relative to the folder
    juce::String reason;
};

struct IndexReport
{
    std::vector<ManifestSet> sets;
    std::vector<Skipped> skipped;
    juce::StringArray vanished;   // groups of the merged manifest no longer found ("id key")
    int filesSeen = 0;
    int keptIds = 0, newIds = 0;

    /** What was understood, as a table: one block per set (genre, pack, name, tempo and
        where it came from, feel, then each group's role and files), then everything
        skipped with the reason. */
    juce::String table() const;
};

/** Indexes folder into the manifest out (or nothing, with dryRun). Returns an empty string
    on success, else the error (no usable set at all is an error; nothing is written then). */
juce::String indexFolder (const juce::File& folder, const juce::File& out, const IndexOptions& options,
                          IndexReport& report);

/** What indexing reads of a file before its audio: its length, rate and the tempo its loop
    metadata gives (0 without), or the problem (unreadable, empty). */
struct FileHeader
{
    std::int64_t frames = 0;
    double sampleRate = 0.0;
    double metadataBpm = 0.0;
    juce::String problem;
};
FileHeader readHeader (const juce::File& file);

/** Tempo range of a genre's loops counted in a feel (BPM), used to estimate tempos and
    to bring a tempo counted in the other feel to the set's own. */
std::pair<double, double> tempoRange (const juce::String& genre, int feel);
} // namespace zolt::stems
