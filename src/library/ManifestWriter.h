#pragma once
// Writing a library's manifest.json: the sets and groups a tool has gathered,
// measured by the one stem analyser, written atomically (a temporary name,
// then renamed over the target).

#include "library/Manifest.h"
#include "library/StemAnalyser.h"

#include <vector>

namespace zolt::stems
{
/** One set as written to the manifest, with its groups and their files. */
struct ManifestSet
{
    juce::String genre, pack, name, decade;
    int bpm = 0, feel = 4;
    juce::String bpmSource; // where the tempo came from (indexed sets); not written when empty
    SetAnalysis analysis;
    struct Group
    {
        int id = 0;
        juce::String key;
        Role role = NONE;
        GroupAnalysis a;
        std::vector<std::pair<juce::String, FileAnalysis>> files;
    };
    std::vector<Group> groups;
};


/** The manifest's text: "generated" and "root" as given, the listed genres (names, default
    feels and role levels of the product's genres; others by their id), and the sets. */
juce::String manifestText (const juce::String& generated, const juce::String& root, const juce::StringArray& genreIds,
                           const std::vector<ManifestSet>& sets);

/** Writes text to target through a temporary file renamed over it. Empty on success, else the error. */
juce::String writeAtomically (const juce::File& target, const juce::String& text);

/** Measures every group of ms from its files' audio (audio[g][f], with each file's bars) and the set from its groups. */
void analyseInto (ManifestSet& ms, const std::vector<std::vector<StemAudio>>& audio,
                  const std::vector<std::vector<double>>& fileBars);
} // namespace zolt::stems
