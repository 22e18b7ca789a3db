#pragma once
// The demo stem library: a deterministic plan of packs, sets, groups and
// files, classic drum-machine style synthesis of every file, installation of
// the library with its manifest, and native re-synthesis of a demo group at
// any tempo and rate (the ground truth for tempo-change measurements). Part of
// the kavrin-stems tool; measured by the engine's one stem analyser.

#include "library/Manifest.h"
#include "library/ManifestWriter.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace zolt::demo
{
/** Sound of one pack: every voice parameter the synthesis uses. */
struct Kit
{
    float kickStart = 180, kickEnd = 48, kickSweep = 0.04f, kickDecay = 0.35f, kickClick = 0.3f, kickDrive = 1.5f;
    float snareTone = 190, snareToneDecay = 0.07f, snareNoiseDecay = 0.16f, snareNoiseLp = 7000, snareToneMix = 0.5f;
    int clapBursts = 4;
    float clapSpacing = 0.009f, clapTail = 0.16f, clapFreq = 1200;
    float rimFreq = 1650, rimDecay = 0.022f;
    float hatBase = 330, hatDecay = 0.045f, hatOpenDecay = 0.35f, hatHp = 7000, hatNoise = 0.3f;
    int percKind = 0; // 0 conga, 1 cowbell, 2 wood
    float percFreq = 260;
    float shakerDecay = 0.05f, cymDecay = 1.2f;
    float swing = 0.0f; // delay of odd 16ths, in steps
};

/** One hit of a pattern: position in bars from the start of the file. */
struct Hit
{
    double pos = 0;
    float vel = 1;
    int var = 0; // voice variation (pitch of a conga, accent of a hat …)
};

struct FilePlan
{
    int layer = 0; // 0 main part, 1.. layers of other voices
    double bars = 1;
    int channels = 1;
    float peakDb = -3;
    std::uint64_t seed = 0;
    std::vector<Hit> hits;
};

struct GroupPlan
{
    int id = 0;
    Role role = NONE;
    int variant = 0;
    double bars = 1;
    std::vector<FilePlan> files;
};

struct SetPlan
{
    juce::String genre, pack, name, decade;
    int packNo = 0, setNo = 0, bpm = 120, feel = 4, sampleRate = 44100;
    double longFactor = 1.0; // > 1: the files run this much longer than their nominal bars
    Kit kit;
    std::vector<GroupPlan> groups;
};

/** Genres of the demo library with their display names and default feels. */
struct DemoGenre
{
    const char* id;
    const char* name;
    int feelDefault;
};
const std::vector<DemoGenre>& genres();

/** Target level of each role per genre (the manifest's "roleLevels"), dB. */
std::array<float, kNumRoles> roleLevelsFor (const juce::String& genre);

/** The whole demo library, always the same. */
const std::vector<SetPlan>& plan();

/** Folder of a set below the audio folder: "<genre>/<pack>/<name> <bpm>bpm feel<f>". */
juce::String setFolder (const SetPlan& set);
/** File name of a group's file: "<ROLE>.wav", "<ROLE> 2.wav" … */
juce::String fileName (Role role, int index);
/** The group key stored in the manifest, from which the group's pattern is recovered. */
juce::String groupKey (const SetPlan& set, const GroupPlan& group);

/** Renders one file at tempo bpm (in the set's feel) and rate sr; lengthFactor > 1
    makes it that much longer than its nominal bars. Tails wrap around the end. */
juce::AudioBuffer<float> synthesiseFile (const SetPlan& set, const GroupPlan& group, const FilePlan& file,
                                         double bpm, double sr, double lengthFactor);

/** Renders a group (its files layered and repeated, stereo) at tempo bpm and rate sr, exactly
    its bars long at that tempo, with the nominal length (no long-file factor). */
juce::AudioBuffer<float> synthesiseGroup (const SetPlan& set, const GroupPlan& group, double bpm, double sr);

/** Finds the set and group a demo group key names; false for keys of other libraries. */
bool findByKey (const juce::String& key, const SetPlan*& set, const GroupPlan*& group);

struct InstallReport
{
    int sets = 0, groups = 0, files = 0;
    std::int64_t bytes = 0;
    juce::File manifest;
};

/** One set of a library being written: its manifest entry, what it cost, or why it failed. */
struct BuiltSet
{
    stems::ManifestSet ms;
    juce::String error;
    std::int64_t bytes = 0;
    int files = 0;
};

/** Writes a library of setFolders.size() sets into root: creates root/Drums and every set's
    folder in it, builds the sets on two threads (build (i, drums, out) writes set i's audio and
    fills out), collects them in plan order so that the output never depends on the scheduling,
    and writes root/manifest.json atomically last. Returns an empty string on success, else the
    first set's error (failure when a set stopped without one). */
juce::String writeLibrary (const juce::File& root, const juce::StringArray& setFolders,
                           const std::function<void (size_t, const juce::File&, BuiltSet&)>& build,
                           const juce::String& generated, const juce::StringArray& genreIds,
                           const juce::String& failure, InstallReport* report);

/** Synthesises the library into dest/Brenwick/Kavrin (audio in Drums/, then manifest.json,
    written atomically last). Returns an empty string on success, else the error. */
juce::String install (const juce::File& dest, InstallReport* report = nullptr);

/** Writes a demo group's pattern re-synthesised at bpm and sr as a 32-bit float stereo WAV. */
juce::String renderTruth (const juce::File& manifestFile, int groupId, double bpm, double sr, const juce::File& out);

/** Writes audio as WAV (bits 24, or 32 for float) to file, replacing it. */
bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sr, int bits);
} // namespace zolt::demo
