#pragma once
// Reading drum-stem file and folder names as sample packs write them: the
// words of a name, the role a stem plays ("Kick", "KCK", "BD", "Hi Hat
// Closed", "OH" …), a tempo ("140bpm", "140 BPM", "_140_"), a feel ("half
// time", "HT", "feel2") and a genre named by a folder. The vocabulary is
// listed in the README ("Indexing sample packs").

#include "library/Manifest.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace zolt::stems
{
/** The words of a name: split at anything but letters and digits (a decimal point between
    digits stays), between letters and digits, and where a lower-case letter meets a capital
    ("HiHat" → Hi, Hat). "&" and "+" are words of their own. */
std::vector<juce::String> wordsOf (const juce::String& name);

/** For each word of wordsOf (name): true when a field separator ("-", "_", "(", "[", ",")
    comes between it and the word before ("Night Ride - Kick": Kick starts a field). */
std::vector<bool> fieldStartsOf (const juce::String& name);

/** Words [first, last] of a name. */
struct WordSpan
{
    int first = -1, last = -1;
    bool contains (int i) const noexcept { return first >= 0 && i >= first && i <= last; }
};

struct RoleReading
{
    Role role = NONE;
    WordSpan span;      // the role's words (the last mention, when the name repeats it)
    int numberWord = -1; // the layer number right after the role ("Kick 2"), or -1
    juce::String problem; // why no role could be told, for the report
};

/** The role a name's words give. Whole words only ("Kickstart" is no kick); several
    mentions of one role count once; two roles side by side in one field ("Kick Snare",
    "Kick & Snare") are ambiguous; otherwise the last role named counts (stems end in their
    role, after the loop's and pack's names). Words before from are not looked at (the
    words every stem of a folder starts with: a loop called "Night Ride"). */
RoleReading roleOf (const std::vector<juce::String>& words, const std::vector<bool>& fieldStarts = {}, int from = 0);

struct TempoReading
{
    double bpm = 0.0;   // 0: none
    bool ambiguous = false; // more than one tempo named
    std::vector<int> wordsUsed;
};

/** A tempo named by the words: "<n>bpm", "<n> BPM", "BPM <n>", or a number of its own
    between 60 and 200 ("_140_") when none is marked. roleNumber is a word that is not a
    tempo (a layer number). */
TempoReading tempoOf (const std::vector<juce::String>& words, int roleNumber = -1);

struct FeelReading
{
    int feel = 0;        // 2, 4, or 0 when the words say nothing
    bool invalid = false; // "feel3" and the like
    std::vector<int> wordsUsed;
};

/** "half time", "halftime", "HT", "feel2" → 2; "feel4" → 4. */
FeelReading feelOf (const std::vector<juce::String>& words);

/** True when the words call the file a one-shot ("One Shot", "one-shot", "OneShots", "Hit"
    is not enough: a loop may be called "Big Hit"). */
bool namesOneShot (const std::vector<juce::String>& words);

/** "closed", "open" and the like: words that tell the two hats apart, part of a hat's role
    wherever they stand in the name. */
bool isHatQualifier (const juce::String& word);

/** The product genre a folder name names ("trap", "rnb", "house"; "R&B", "Deep House" …),
    or empty. */
juce::String genreOf (const juce::String& folderName);
} // namespace zolt::stems
