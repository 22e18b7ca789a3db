#pragma once
// A library of many folders: the user's manifest records sample packs where
// they live ("packs": each pack's folder, what indexing it found and its sets,
// its files relative to that folder) beside the system library or the user's
// own. Adding, re-adding and removing a pack rewrites that manifest
// atomically; every group keeps its id across them (a removed pack's groups
// are remembered, so adding it again brings the same ids back).
//
// Threads: any thread that is not the audio thread; the plug-in adds packs on
// a background thread. Nothing here is shared between calls.

#include "library/PackIndex.h"

#include <vector>

namespace zolt::packs
{
/** The manifest packs are added to: the user's manifest when there is one, else a new one in the
    user's folder that keeps the system library beneath its packs. */
juce::File userManifest();

struct AddResult
{
    juce::String error;            // empty on success; nothing was written otherwise
    juce::String packName;         // the folder's name
    int loops = 0, groups = 0, files = 0;
    int skipped = 0;
    int keptIds = 0, newIds = 0;
    bool readded = false;          // the folder was in the library (or removed from it) before
    stems::IndexReport report;     // what indexing understood
};

/** Indexes folder (options as for index; dryRun, merge, previous and firstId are set here) and
    records it as a pack in manifest, replacing an earlier record of the same folder. */
AddResult addPack (const juce::File& manifest, const juce::File& folder, stems::IndexOptions options);

/** Forgets the pack at folder (its groups' ids are remembered). Empty on success, else the error. */
juce::String removePack (const juce::File& manifest, const juce::File& folder, int* groupsRemoved = nullptr);

struct PackInfo
{
    juce::File root;
    juce::String name, genre;
    int sets = 0, groups = 0, files = 0, filesSeen = 0;
    std::vector<stems::Skipped> skipped;
    bool present = true; // the folder still exists
};

struct LibraryInfo
{
    juce::String base;           // the library beneath the packs, in words
    int baseSets = 0, baseGroups = 0;
    std::vector<PackInfo> packs;
};

/** What manifest holds. Empty on success, else the error. */
juce::String listPacks (const juce::File& manifest, LibraryInfo& info);

/** The folder as packs are recorded: absolute, without a trailing separator. */
juce::String packPath (const juce::File& folder);
} // namespace zolt::packs
