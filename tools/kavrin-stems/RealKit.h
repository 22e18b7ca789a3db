#pragma once
// The real-kit stem pack: loops played from recorded, multi-sampled drum kits
// (Hydrogen drum kits, as Debian's hydrogen-drumkits installs them) into a
// library laid out like the demo library, and each group re-played natively at
// any tempo and rate (the ground truth for tempo-change measurements on
// recorded material). Part of the kavrin-stems tool; used by the fidelity
// benchmark and the fixture tests. Not real-time code: call from any thread
// but the audio thread (the sample cache takes a lock).
//
// A pattern is a list of notes on a tick grid (960 ticks per beat of the set's
// own feel). Played timing, swing, flams and rolls are all whole ticks, so the
// same notes re-played at another tempo keep their musical places: a hat part
// played 3 ms late at the set's tempo is 3 ms x (set tempo / new tempo) late
// there. Each note lands at sample llround (tick x samples per tick), rounded
// once; its sample is the kit's layer for its velocity, scaled by the velocity,
// and its tail wraps round the loop end, so every file loops.

#include "kavrin-stems/DemoSynth.h"
#include "library/Manifest.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

namespace zolt::realkit
{
constexpr int kTicksPerBeat = 960;

/** The sounds a pattern plays; each is one instrument of a kit. */
enum class Voice : int
{
    kick,
    snare,
    rimshot,
    sidestick,
    clap,
    hat,
    pedalHat,
    openHat,
    crash,
    ride,
    tomHigh,
    tomMid,
    tomLow,
    perc,
    count
};
const char* voiceName (Voice v) noexcept;

/** What a note is in its part (for scoring: a grace note lies a fixed number of ticks before its hit). */
enum class NoteKind : int
{
    hit,
    ghost,
    grace,
    roll,
    fill
};
const char* noteKindName (NoteKind k) noexcept;

/** One note of a set's pattern. */
struct Note
{
    std::int64_t tick = 0;     // where it is played, in [0, loop ticks)
    std::int64_t gridTick = 0; // its place on the grid before swing and played timing (may be off [0, loop ticks) by a flam)
    float vel = 1.0f;          // 0 … 1: picks the kit's layer and scales its gain
    Voice voice = Voice::kick;
    NoteKind kind = NoteKind::hit;
    std::int64_t chokeTick = -1; // an open hat: where the next closed hat cuts it (may lie past the loop end); -1 rings out
};

struct GroupPlan
{
    int id = 0;
    Role role = NONE;
    int variant = 0;
    std::vector<Voice> voices; // the voices of the set this group plays (BREAK: all)
};

struct SetPlan
{
    juce::String genre, name, kit; // kit: the main kit's folder name (also the manifest's "pack")
    juce::StringArray fallbackKits; // voices the main kit lacks come from the first of these that has them
    juce::String kickKit, kickName; // when set: the kick is this kit's instrument of this name
    int setNo = 0, bpm = 120, feel = 4, sampleRate = 44100, bars = 2;
    std::vector<Note> notes; // the whole kit's pattern, sorted by tick
    std::vector<GroupPlan> groups;
    std::int64_t loopTicks() const { return (std::int64_t) bars * 4 * kTicksPerBeat; }
};

/** Where a planned note falls when the group is played at a tempo and rate. */
struct PlannedHit
{
    std::int64_t sample = 0; // llround (tick x samples per tick): exactly where its sample starts
    std::int64_t attack = 0; // from there to the sound's attack (the first point of its mid signal at 10 % of its peak): a recorded
                             // sample's own constant delay (some kits' samples start 5-10 ms before the hit)
    double seconds = 0.0;    // the same in seconds from the loop start
    std::int64_t tick = 0, gridTick = 0;
    float vel = 1.0f;
    Voice voice = Voice::kick;
    NoteKind kind = NoteKind::hit;
};

/** The folder holding the kits: $KAVRIN_DRUMKITS, else Debian's hydrogen-drumkits folder. */
juce::File kitsFolder();
/** Kits installed in kitsFolder() (folders with a drumkit.xml), sorted by name. */
juce::StringArray installedKits();

/** The pack's sets, every group's voices and the notes. kits: the main kits to play, in turn
    (empty: each set's own choice among the installed kits). Empty with error set when no kit
    is installed or a named kit is not. */
std::vector<SetPlan> plan (const juce::StringArray& kits, juce::String* error = nullptr);

/** The set and group a real-kit key ("realkit1/<genre>/<set>/<ROLE>/v<variant>") names, played
    from the main kit pack (the manifest's "pack" of the set). False for other keys. */
bool findByKey (const juce::String& key, const juce::String& pack, SetPlan& set, int& groupIndex);

/** The group's key in the manifest. */
juce::String groupKey (const SetPlan& set, const GroupPlan& group);
/** Folder of a set below the audio folder: "<genre>/<kit>/<name> <bpm>bpm feel<f>". */
juce::String setFolder (const SetPlan& set);

/** The group's notes played at bpm (in the set's feel) and rate sr: stereo, exactly its bars
    long, tails wrapped, at the same gain as the installed file. Silent when a sound is missing. */
juce::AudioBuffer<float> renderGroup (const SetPlan& set, const GroupPlan& group, double bpm, double sr);

/** The group's notes as played at bpm and sr, sorted by sample. */
std::vector<PlannedHit> plannedHits (const SetPlan& set, const GroupPlan& group, double bpm, double sr);

/** Plays the pack into dest/Brenwick/Kavrin (audio in Drums/, manifest.json written last,
    atomically), as "kavrin-stems demo" does. Empty on success, else the error. */
juce::String install (const juce::File& dest, const juce::StringArray& kits, demo::InstallReport* report = nullptr);

/** Writes a real-kit group of the manifest re-played at bpm and sr as a 32-bit float stereo WAV. */
juce::String renderTruth (const juce::File& manifestFile, int groupId, double bpm, double sr, const juce::File& out);
} // namespace zolt::realkit
