/*
 * Keeps the user's manifest's record of sample packs up to date. Every operation reads the whole
 * manifest as JSON, edits copies of its "packs" and "removedPacks" arrays, sets them back and
 * writes the file atomically. addPack indexes the folder as a dry run, seeding it with the ids the
 * folder's groups had and a first id above every id the manifest has known. It turns the indexer's
 * sets into JSON by writing manifest text and parsing it back. removePack parks a pack's sets in
 * "removedPacks" for a later addPack to find, and listPacks only reads and counts.
 */
#include "library/PackLibrary.h"

#include "library/Json.h"
#include "library/Platform.h"
#include "library/StemNames.h"

#include <set>

namespace zolt::packs
{
namespace
{
// Returns the property key of obj, or a void var when obj is not an object, so lookups on missing
// or malformed parts give void instead of failing; the casts and toString calls in this file then
// yield 0 or an empty string.
juce::var member (const juce::var& obj, const char* key)
{
    if (auto* o = obj.getDynamicObject())
        return o->getProperty (key);
    return {};
}

// Fills json with the manifest's top-level object and returns an empty string, else the error. A
// file that parses but is not an object is rejected, so callers may use json.getDynamicObject()
// without checking it.
juce::String readManifest (const juce::File& manifest, juce::var& json)
{
    if (! manifest.existsAsFile())
    {
        // A new library: the system one beneath the packs, nothing of its own.
        auto* o = new juce::DynamicObject();
        o->setProperty ("generated", "kavrin-stems add");
        o->setProperty ("root", "");
        o->setProperty ("systemLibrary", true);
        o->setProperty ("genres", juce::Array<juce::var>());
        o->setProperty ("roleLevels", juce::var (new juce::DynamicObject()));
        o->setProperty ("sets", juce::Array<juce::var>());
        json = juce::var (o);
        return {};
    }
    if (auto r = parseJsonSafely (manifest.loadFileAsString(), json); r.failed())
        return "cannot read " + manifest.getFullPathName() + ": " + r.getErrorMessage();
    if (json.getDynamicObject() == nullptr)
        return "cannot read " + manifest.getFullPathName() + ": not a manifest";
    return {};
}

// A copy of the array, so callers can edit it and set it back whole; a missing or non-array member
// gives an empty array.
juce::Array<juce::var> arrayMember (const juce::var& obj, const char* key)
{
    if (auto* a = member (obj, key).getArray())
        return *a;
    return {};
}

// Index of the first record whose "root" equals path exactly as packPath spells it, or -1 when
// there is none.
int findPack (const juce::Array<juce::var>& packs, const juce::String& path)
{
    for (int i = 0; i < packs.size(); ++i)
        if (member (packs[i], "root").toString() == path)
            return i;
    return -1;
}

// Only ever raises highest, so one variable can be carried across many sets arrays.
void highestId (const juce::var& setsArray, int& highest)
{
    for (const auto& s : Manifest::setsFromJson (setsArray))
        for (const auto& g : s.groups)
            highest = std::max (highest, g.id);
}
} // namespace

juce::String packPath (const juce::File& folder)
{
    return folder.getFullPathName();
}

// The first manifest.json that exists in one of the library directories under the user's support
// folder, in libraryDirs' order; otherwise the path of a new one, which may not exist yet.
juce::File userManifest()
{
    const auto user = platform::userSupportFolder().getChildFile ("Brenwick");
    for (const auto& d : libraryDirs ("Brenwick Kavrin"))
        if (auto f = user.getChildFile (d).getChildFile ("manifest.json"); f.existsAsFile())
            return f;
    return user.getChildFile ("Kavrin").getChildFile ("manifest.json");
}

AddResult addPack (const juce::File& manifest, const juce::File& folder, stems::IndexOptions options)
{
    AddResult res;
    res.packName = folder.getFileName();
    // The folder checks come before the manifest is read, so a bad folder costs nothing and writes
    // nothing.
    if (! folder.isDirectory())
    {
        res.error = folder.exists() ? "not a folder: " + folder.getFullPathName() : "no such folder: " + folder.getFullPathName();
        return res;
    }
    if (! folder.hasReadAccess())
    {
        res.error = "cannot read the folder " + folder.getFullPathName();
        return res;
    }
    juce::var json;
    if (res.error = readManifest (manifest, json); res.error.isNotEmpty())
        return res;
    const auto path = packPath (folder);
    auto packs = arrayMember (json, "packs");
    auto removed = arrayMember (json, "removedPacks");

    // Ids: those the folder's groups had (in the library or removed from it), new ones above
    // every id any pack ever had.
    int highest = Manifest::kFirstPackId - 1;
    // Both lists are scanned so that ids of removed packs are never handed to another folder's
    // groups.
    for (const auto* list : { &packs, &removed })
        for (const auto& p : *list)
            highestId (member (p, "sets"), highest);
    // "nextPackId" also counts ids no longer listed. If the sets reach 41 and nextPackId is 50,
    // highest becomes 49 and new groups start at 50. A missing key reads as 0 and does not lower
    // highest.
    highest = std::max (highest, (int) member (json, "nextPackId") - 1);
    const int inPacks = findPack (packs, path), inRemoved = findPack (removed, path);
    std::vector<StemSet> previous;
    // The live record wins over a removed one. previous stays alive on this stack while
    // indexFolder reads it through options.previous.
    if (inPacks >= 0)
        previous = Manifest::setsFromJson (member (packs[inPacks], "sets"));
    else if (inRemoved >= 0)
        previous = Manifest::setsFromJson (member (removed[inRemoved], "sets"));
    res.readded = inPacks >= 0 || inRemoved >= 0;

    // a folder inside a genre's folder ("Trap/Dusk 150bpm") is of that genre
    for (auto d = folder.getParentDirectory(); options.fallbackGenre.isEmpty() && d != d.getParentDirectory(); d = d.getParentDirectory())
        options.fallbackGenre = stems::genreOf (d.getFileName());
    // The indexer writes no manifest of its own here. Ids come from previous and firstId, not from
    // a manifest merge.
    options.dryRun = true;
    options.merge = false;
    options.previous = &previous;
    options.firstId = highest + 1;
    auto& report = res.report;
    // On an indexing error only the skipped count is filled in, and the manifest stays untouched.
    if (auto err = stems::indexFolder (folder, {}, options, report); err.isNotEmpty())
    {
        res.skipped = (int) report.skipped.size();
        res.error = err;
        return res;
    }

    // The pack's record: its sets as the manifest writer writes them, read back as JSON.
    juce::StringArray genreIds;
    // Each genre is listed once, in the order the sets first name it.
    for (const auto& s : report.sets)
        genreIds.addIfNotAlreadyThere (s.genre);
    juce::var written;
    if (auto r = parseJsonSafely (stems::manifestText ({}, path, genreIds, report.sets), written); r.failed())
    {
        res.error = "cannot record the pack: " + r.getErrorMessage();
        return res;
    }
    auto* pack = new juce::DynamicObject();
    pack->setProperty ("root", path);
    pack->setProperty ("name", folder.getFileName());
    // The caller's genre, which may be empty even though the sets took genres from folder names.
    pack->setProperty ("genre", options.genre);
    pack->setProperty ("files", report.filesSeen);
    juce::Array<juce::var> skipped;
    for (const auto& s : report.skipped)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("file", s.file);
        o->setProperty ("reason", s.reason);
        skipped.add (juce::var (o));
    }
    pack->setProperty ("skipped", skipped);
    pack->setProperty ("sets", member (written, "sets"));
    // Replacing the record in place keeps the packs in their order.
    if (inPacks >= 0)
        packs.set (inPacks, juce::var (pack));
    else
        packs.add (juce::var (pack));
    // A re-added pack leaves "removedPacks", so its ids live on in one record only.
    if (inRemoved >= 0)
        removed.remove (inRemoved);

    // Starts from highest, so "nextPackId" never goes down even when this pack adds no group above
    // it. The same loop counts groups and files for the result.
    int top = highest;
    for (const auto& s : report.sets)
        for (const auto& g : s.groups)
        {
            top = std::max (top, g.id);
            ++res.groups;
            res.files += (int) g.files.size();
        }
    auto* o = json.getDynamicObject();
    o->setProperty ("packs", packs);
    o->setProperty ("removedPacks", removed);
    o->setProperty ("nextPackId", top + 1);
    if (! manifest.getParentDirectory().createDirectory())
    {
        res.error = "cannot create " + manifest.getParentDirectory().getFullPathName();
        return res;
    }
    // Checked after indexing and just before the write, so a cancel anywhere up to here leaves the
    // manifest untouched.
    if (options.cancel != nullptr && options.cancel->load())
    {
        res.error = "cancelled";
        return res;
    }
    // juce::JSON::toString with true and 6 writes the manifest on one line, with at most six
    // decimal places.
    if (res.error = stems::writeAtomically (manifest, juce::JSON::toString (json, true, 6)); res.error.isNotEmpty())
        return res;
    res.loops = (int) report.sets.size();
    res.skipped = (int) report.skipped.size();
    res.keptIds = report.keptIds;
    // When the folder had no earlier groups, every group counts as new, on top of what the report
    // counted.
    res.newIds = report.newIds + (previous.empty() ? res.groups : 0);
    return res;
}

juce::String removePack (const juce::File& manifest, const juce::File& folder, int* groupsRemoved)
{
    // Unlike addPack, a missing manifest is an error here: there is no pack to remove.
    if (! manifest.existsAsFile())
        return "no packs added yet (" + manifest.getFullPathName() + " does not exist)";
    juce::var json;
    if (auto err = readManifest (manifest, json); err.isNotEmpty())
        return err;
    const auto path = packPath (folder);
    auto packs = arrayMember (json, "packs");
    auto removed = arrayMember (json, "removedPacks");
    const int at = findPack (packs, path);
    if (at < 0)
        return "not a pack of the library: " + path;
    if (groupsRemoved != nullptr)
    {
        *groupsRemoved = 0;
        for (const auto& s : Manifest::setsFromJson (member (packs[at], "sets")))
            *groupsRemoved += (int) s.groups.size();
    }
    // Remembered with its sets, so that adding it again gives its groups their ids back.
    auto* gone = new juce::DynamicObject();
    gone->setProperty ("root", path);
    gone->setProperty ("sets", member (packs[at], "sets"));
    // A folder removed again replaces its older removed record, so "removedPacks" holds at most
    // one per folder.
    if (const int old = findPack (removed, path); old >= 0)
        removed.set (old, juce::var (gone));
    else
        removed.add (juce::var (gone));
    // The pack's sets were already copied into gone, so the record can go.
    packs.remove (at);
    auto* o = json.getDynamicObject();
    o->setProperty ("packs", packs);
    o->setProperty ("removedPacks", removed);
    return stems::writeAtomically (manifest, juce::JSON::toString (json, true, 6));
}

juce::String listPacks (const juce::File& manifest, LibraryInfo& info)
{
    info = {};
    if (! manifest.existsAsFile())
    {
        // With no manifest, the report falls back to the system manifest of the default library
        // directory. A system manifest that fails to load is counted as empty, not reported.
        const auto sys = Manifest::systemFile ("Brenwick Kavrin");
        info.base = sys.existsAsFile() ? "the system library, " + sys.getFullPathName() : "no library";
        Manifest m;
        if (sys.existsAsFile() && m.load (sys).isEmpty())
            for (const auto& s : m.sets)
            {
                ++info.baseSets;
                info.baseGroups += (int) s.groups.size();
            }
        return {};
    }
    juce::var json;
    if (auto err = readManifest (manifest, json); err.isNotEmpty())
        return err;
    // Only a real JSON true counts; a string such as "true" leaves the manifest's own sets as the
    // base.
    const bool withSystem = member (json, "systemLibrary").isBool() && (bool) member (json, "systemLibrary");
    std::vector<StemSet> base;
    if (withSystem)
    {
        // The system manifest is looked up by the name of the folder holding this manifest.
        const auto sys = Manifest::systemFile (manifest.getParentDirectory().getFileName());
        info.base = sys.existsAsFile() ? "the system library, " + sys.getFullPathName() : "no system library";
        Manifest m;
        if (sys.existsAsFile() && m.load (sys).isEmpty())
            base = m.sets;
    }
    else
    {
        info.base = "the library of " + manifest.getFullPathName();
        base = Manifest::setsFromJson (member (json, "sets"));
    }
    for (const auto& s : base)
    {
        ++info.baseSets;
        info.baseGroups += (int) s.groups.size();
    }
    for (const auto& p : arrayMember (json, "packs"))
    {
        PackInfo pi;
        pi.root = juce::File (member (p, "root").toString());
        pi.name = member (p, "name").toString();
        pi.genre = member (p, "genre").toString();
        // A record without "files" counts as 0.
        pi.filesSeen = (int) member (p, "files");
        // Checked against the disk at each listing, so a pack whose folder has been moved or
        // deleted is reported as absent.
        pi.present = pi.root.isDirectory();
        for (const auto& s : Manifest::setsFromJson (member (p, "sets")))
        {
            ++pi.sets;
            pi.groups += (int) s.groups.size();
            for (const auto& g : s.groups)
                pi.files += (int) g.files.size();
        }
        for (const auto& sk : arrayMember (p, "skipped"))
            pi.skipped.push_back ({ member (sk, "file").toString(), member (sk, "reason").toString() });
        info.packs.push_back (std::move (pi));
    }
    return {};
}
} // namespace zolt::packs
