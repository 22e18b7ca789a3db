#pragma once
// The stem library: its in-memory model, the manifest.json reader, where the
// library lives on disk, dropping of missing files, and the lookups used by
// generation, rendering and the processor. Read-only once loaded.

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace zolt
{
/** The drum roles. The values index per-role arrays and order the lanes of a loop. */
enum Role : int
{
    KICK = 0,
    SNARE = 1,
    OFFSNARE = 2,
    CLAP = 3,
    RIM = 4,
    HAT = 5,
    OPENHAT = 6,
    PERC = 7,
    SHAKER = 8,
    TOM = 9,
    IMPACT = 10,
    CYMBALS = 11,
    BREAK = 12,
    NONE = 13
};

constexpr int kNumRoles = 13;

/** Manifest name of a role 0..12 ("KICK" …); callers substitute "?" for other values. */
const char* roleName (Role role) noexcept;

/** Manifest name to role, case-insensitive; NONE for anything else. */
Role roleFromName (const juce::String& name);

/** SNARE, CLAP and RIM carry the backbeat. */
constexpr bool isBackbeatRole (Role r) noexcept { return r == SNARE || r == CLAP || r == RIM; }

struct GenreInfo
{
    juce::String id;
    juce::String name;
    int feelDefault = 2;
};

struct StemFile
{
    juce::String file;
    juce::String raw;
    int sr = 0;
    int ch = 0;
    int bits = 0;
    std::int64_t frames = 0;
    double bars = 0.0;
    float peak = 0.0f;
    /** The folder the path is relative to: 0 the library's root, k the root of pack k - 1. */
    int rootIndex = 0;
};

struct StemGroup
{
    int id = 0;
    juce::String key;
    Role role = NONE;
    double bars = 0.0;
    float hitRms = 0.0f;
    float density = 0.0f;
    float peak = -200.0f;
    float bb2 = 0.0f;
    float bb4 = 0.0f;
    std::array<float, 16> grid16 {};
    std::vector<StemFile> files;
    int setIndex = -1;
};

struct StemSet
{
    juce::String genre;
    juce::String pack;
    juce::String name;
    juce::String decade;
    juce::String master;
    int bpm = 0;
    int feel = 2;
    float feelConf = 0.0f;
    float setGain = 0.0f;
    std::array<float, 8> beat8 {};
    std::vector<StemGroup> groups;
};

class Manifest
{
public:
    juce::File root;
    /** Sample packs added where they live (the manifest's "packs"): each one's folder, in order.
        Their files name them by rootIndex; ids of their groups start at kFirstPackId. */
    std::vector<juce::File> packRoots;
    /** The manifest asks for the system library beneath its packs ("systemLibrary": true). */
    bool withSystemLibrary = false;
    juce::String generated;
    std::vector<GenreInfo> genres;
    std::vector<StemSet> sets;
    std::map<juce::String, std::array<float, kNumRoles>> roleLevels;
    int missingGroups = 0;
    std::map<int, const StemGroup*> groupIndex;
    /** Changes (unique in the process) whenever the index is rebuilt: after a load, a prune or
        a narrowing. What was rendered from one revision is not reused for another. */
    std::uint64_t revision = 0;

    /** Group ids of added packs start here, above every id a library written by the tools has. */
    static constexpr int kFirstPackId = 1000000;

    /** Reads the manifest; empty on success, otherwise the error text. Groups with a file
        missing on disk are dropped unless keepMissing (a re-index keeps their ids). */
    juce::String load (const juce::File& manifestFile, bool keepMissing = false);

    /** The sets of a manifest's "sets" array (or a pack's), read by the same rules as load. */
    static std::vector<StemSet> setsFromJson (const juce::var& setsArray);

    /** The manifest of the system library for a product name, or a File that does not exist. */
    static juce::File systemFile (const juce::String& productName);

    /** The manifest to load for a product name: user folder first, then system. */
    static juce::File defaultFile (const juce::String& productName);

    /** The library root for a manifest's "root" text: system "Drums" folders before user ones. */
    static juce::File resolveRoot (const juce::String& rootText, const juce::File& manifestFile,
                                   const juce::String& productName);

    /** Drops groups with a file missing on disk and sets left without groups; returns the groups dropped. */
    int pruneMissingFiles();

    /** Rebuilds groupIndex and every group's setIndex. */
    void buildIndex();

    /** True when every file of the group exists under the root. */
    bool filesExist (const StemGroup& group) const;

    /** The file a stem path names under the root; an invalid File when the path
        is empty or leaves the root (absolute paths, ".." segments). */
    juce::File fileFor (const StemFile& file) const;

    /** Keeps only sets of the listed genres; returns the number of sets removed. */
    int keepGenresOnly (const std::vector<juce::String>& ids);

    const StemGroup* group (int id) const;
    const GenreInfo* genre (const juce::String& id) const;
    float roleLevel (const juce::String& genreId, Role role) const;
    std::vector<juce::String> decadesFor (const juce::String& genreId) const;
};

/** Product folder names searched for a library, in order (internal to the library; exposed for tests). */
juce::StringArray libraryDirs (const juce::String& productName);
} // namespace zolt
