/*
 * Reads manifest.json into the Manifest model and answers lookups over it. load parses the JSON,
 * fills genres and role levels, and then takes its sets from the file's own "sets" or, when
 * "systemLibrary" is true, from a second load of the system library's manifest. It then appends
 * each pack's sets with their files tagged by pack index, drops groups whose files are missing,
 * and rebuilds the index. Every value goes through the tolerant helpers in the anonymous
 * namespace, so a missing or wrongly typed key gives a default instead of an error. groupIndex
 * holds pointers into sets, so buildIndex must run after any change to sets.
 */
#include "library/Manifest.h"

#include "library/GenreDefaults.h"
#include "library/Json.h"
#include "library/Platform.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace zolt
{
namespace
{
// Indexed by Role value, so the order must match the enum (KICK = 0 … BREAK = 12); roleName,
// roleFromName and the writer's output all depend on it.
constexpr const char* kRoleNames[kNumRoles] = { "KICK", "SNARE",  "OFFSNARE", "CLAP",   "RIM",     "HAT",  "OPENHAT",
                                                "PERC", "SHAKER", "TOM",      "IMPACT", "CYMBALS", "BREAK" };

const char* const kMakerFolder = "Brenwick";
const char* const kDrumsFolder = "Drums";
const char* const kManifestName = "manifest.json";

// --- value conversion, the same for every key ----------------------------

bool present (const juce::var& v) { return ! (v.isVoid() || v.isUndefined()); }

// Gives a void var when obj is not an object or has no such key; callers use present() to tell
// that from a real value.
juce::var prop (const juce::var& obj, const char* key)
{
    if (auto* o = obj.getDynamicObject())
        return o->getProperty (juce::Identifier (key));
    return {};
}

// Objects and arrays read as an empty string, so a nested value never becomes a name or path;
// numbers and booleans are converted to their text.
juce::String text (const juce::var& obj, const char* key)
{
    auto v = prop (obj, key);
    if (! present (v) || v.isObject() || v.isArray())
        return {};
    return v.toString();
}

// A number read as a double and narrowed to float; def when the key is missing.
float number (const juce::var& obj, const char* key, float def)
{
    // A missing key gives def, but a present value of the wrong type gives 0. For example, "peak":
    // [] on a group reads as 0, not the default of -200.
    auto v = prop (obj, key);
    if (! present (v))
        return def;
    if (v.isObject() || v.isArray())
        return 0.0f;
    return toFloat (static_cast<double> (v));
}

int integer (const juce::var& obj, const char* key, int def)
{
    auto v = prop (obj, key);
    // A missing key gives def; a present one is read by number with a default of 0 and then
    // truncated.
    return present (v) ? truncToInt (number (obj, key, 0.0f)) : def;
}

template <size_t N>
void numberArray (const juce::var& obj, const char* key, std::array<float, N>& out)
{
    // Zeroed first, so a missing, non-array or short value leaves trailing zeros. Elements past N
    // are ignored, and non-numeric elements read as 0.
    out.fill (0.0f);
    auto v = prop (obj, key);
    if (auto* arr = v.getArray())
        for (size_t i = 0; i < N && i < (size_t) arr->size(); ++i)
        {
            const auto& e = arr->getReference ((int) i);
            out[i] = (e.isObject() || e.isArray() || ! present (e)) ? 0.0f : toFloat (static_cast<double> (e));
        }
}

const juce::Array<juce::var>* arrayOf (const juce::var& obj, const char* key)
{
    // Null when obj is not an object, the key is absent or the value is not an array. The pointer
    // refers into obj's own storage.
    auto* o = obj.getDynamicObject();
    if (o == nullptr)
        return nullptr;
    if (auto* v = o->getProperties().getVarPointer (juce::Identifier (key)))
        return v->getArray();
    return nullptr;
}

StemFile readFile (const juce::var& f)
{
    // rootIndex stays 0 (the library root); load retags the files of packs afterwards. Missing
    // numeric fields read as 0.
    StemFile s;
    s.file = text (f, "file");
    s.raw = text (f, "raw");
    s.sr = integer (f, "sr", 0);
    s.ch = integer (f, "ch", 0);
    s.bits = integer (f, "bits", 0);
    s.frames = present (prop (f, "frames")) ? truncToInt64 (number (f, "frames", 0.0f)) : 0;
    s.bars = number (f, "bars", 0.0f);
    s.peak = number (f, "peak", 0.0f);
    return s;
}

StemGroup readGroup (const juce::var& g)
{
    StemGroup s;
    s.id = integer (g, "id", 0);
    s.key = text (g, "key");
    // A missing role and an unrecognised role name both give NONE, and readSet then drops the
    // group. setIndex stays -1 until buildIndex.
    s.role = present (prop (g, "role")) ? roleFromName (text (g, "role")) : NONE;
    s.bars = number (g, "bars", 0.0f);
    s.hitRms = number (g, "hitRms", 0.0f);
    s.density = number (g, "density", 0.0f);
    s.bb2 = number (g, "bb2", 0.0f);
    s.bb4 = number (g, "bb4", 0.0f);
    // The default of -200 matches StemGroup's own default peak.
    s.peak = number (g, "peak", -200.0f);
    numberArray (g, "grid16", s.grid16);
    if (auto* files = arrayOf (g, "files"))
    {
        s.files.reserve ((size_t) files->size());
        for (const auto& f : *files)
            s.files.push_back (readFile (f));
    }
    return s;
}

StemSet readSet (const juce::var& v)
{
    StemSet s;
    s.genre = text (v, "genre");
    s.pack = text (v, "pack");
    s.name = text (v, "name");
    s.decade = text (v, "decade");
    s.master = text (v, "master");
    s.bpm = present (prop (v, "bpm")) ? roundToIntAway (number (v, "bpm", 0.0f)) : 0;
    // A missing "feel" defaults to 2.
    s.feel = integer (v, "feel", 2);
    s.feelConf = number (v, "feelConf", 0.0f);
    s.setGain = number (v, "setGain", 0.0f);
    numberArray (v, "beat8", s.beat8);
    if (auto* groups = arrayOf (v, "groups"))
        for (const auto& g : *groups)
        {
            auto group = readGroup (g);
            // Every kept group therefore has a valid role index and at least one file. The set
            // itself may end up empty, and the callers discard such sets.
            if (group.role != NONE && ! group.files.empty())
                s.groups.push_back (std::move (group));
        }
    return s;
}

juce::File userSupport() { return platform::userSupportFolder(); }
juce::Array<juce::File> systemSupports() { return platform::systemSupportFolders(); }
} // namespace

const char* roleName (Role role) noexcept
{
    const int r = static_cast<int> (role);
    // Any value outside 0 … 12, including NONE (13), gives "?".
    return (r >= 0 && r < kNumRoles) ? kRoleNames[r] : "?";
}

Role roleFromName (const juce::String& name)
{
    // A linear, case-insensitive scan: "kick" gives KICK. "NONE" is not in the table, so it also
    // falls through to NONE.
    for (int i = 0; i < kNumRoles; ++i)
        if (name.equalsIgnoreCase (kRoleNames[i]))
            return static_cast<Role> (i);
    return NONE;
}

juce::StringArray libraryDirs (const juce::String& productName)
{
    juce::StringArray dirs;
    // The product name comes first, then the fixed names, each added once by a case-sensitive
    // check. Because the fixed list is never empty, dirs[0] always exists for defaultFile.
    if (productName.isNotEmpty())
        dirs.add (productName);
    for (auto* d : { "Kavrin MAX", "Kavrin", "Selvo MAX", "Selvo", "Ostrevale", "ZOLT TOVEL" })
        if (! dirs.contains (d, false))
            dirs.add (d);
    return dirs;
}

juce::String Manifest::load (const juce::File& manifestFile, bool keepMissing)
{
    // Both early errors return before anything is cleared, so a missing or unparsable file leaves
    // the previous contents intact.
    if (! manifestFile.existsAsFile())
        return "manifest not found: " + manifestFile.getFullPathName();

    juce::var json;
    auto parsed = parseJsonSafely (manifestFile.loadFileAsString(), json);
    if (parsed.failed())
        return "manifest parse error: " + parsed.getErrorMessage();

    genres.clear();
    sets.clear();
    roleLevels.clear();
    groupIndex.clear();
    missingGroups = 0;

    // The product name used to search for the root is the name of the manifest's own folder.
    root = resolveRoot (text (json, "root"), manifestFile, manifestFile.getParentDirectory().getFileName());
    generated = text (json, "generated");

    if (auto* g = arrayOf (json, "genres"))
        for (const auto& e : *g)
            genres.push_back ({ text (e, "id"), text (e, "name"), integer (e, "feelDefault", 2) });

    // Each genre gets 13 levels. Roles the file does not list stay at -20, wrongly typed values
    // become 0, and unknown role names are ignored.
    if (auto* levels = prop (json, "roleLevels").getDynamicObject())
        for (const auto& member : levels->getProperties())
        {
            std::array<float, kNumRoles> values;
            values.fill (-20.0f);
            if (auto* roles = member.value.getDynamicObject())
                for (const auto& r : roles->getProperties())
                {
                    const auto role = roleFromName (r.name.toString());
                    if (role != NONE)
                    {
                        const auto& v = r.value;
                        values[(size_t) role] = (v.isObject() || v.isArray() || ! present (v)) ? 0.0f
                                                                                              : toFloat (static_cast<double> (v));
                    }
                }
            roleLevels[member.name.toString()] = values;
        }

    packRoots.clear();
    // Only a JSON boolean true counts; a string "true" or the number 1 leaves this false.
    withSystemLibrary = prop (json, "systemLibrary").isBool() && (bool) prop (json, "systemLibrary");
    Manifest system;
    if (withSystemLibrary)
    {
        // The system library comes first, its files under its own root; the packs follow.
        const auto sysFile = systemFile (manifestFile.getParentDirectory().getFileName());
        // The sysFile check keeps a system manifest from loading itself. If the system load fails,
        // the manifest's own sets are still skipped below, so only the packs contribute.
        if (sysFile != manifestFile && system.load (sysFile, keepMissing).isEmpty())
        {
            // The root becomes the system's root. Genres and role levels already read here win
            // over the system's, while the sets are replaced wholesale.
            root = system.root;
            for (const auto& g : system.genres)
                if (genre (g.id) == nullptr)
                    genres.push_back (g);
            for (const auto& [id, levels] : system.roleLevels)
                roleLevels.try_emplace (id, levels);
            sets = std::move (system.sets);
        }
    }

    if (auto* s = arrayOf (json, "sets"); s != nullptr && ! withSystemLibrary)
    {
        sets.reserve ((size_t) s->size());
        for (const auto& e : *s)
        {
            auto set = readSet (e);
            if (! set.groups.empty())
                sets.push_back (std::move (set));
        }
    }

    if (auto* packs = arrayOf (json, "packs"))
        for (const auto& pack : *packs)
        {
            const auto rootText = text (pack, "root");
            // A pack without an absolute root is skipped and uses no index. With packs [relative,
            // "/a", "/b"], "/a" gets 1 and "/b" gets 2, which matches fileFor's packRoots[k - 1].
            if (rootText.isEmpty() || ! juce::File::isAbsolutePath (rootText))
                continue;
            packRoots.push_back (juce::File (rootText));
            const int index = (int) packRoots.size();
            if (auto* ps = arrayOf (pack, "sets"))
                for (const auto& e : *ps)
                {
                    auto set = readSet (e);
                    for (auto& g : set.groups)
                        for (auto& f : g.files)
                            f.rootIndex = index;
                    if (set.groups.empty())
                        continue;
                    // a pack's genre the library does not list yet: the product's defaults
                    if (genre (set.genre) == nullptr && set.genre.isNotEmpty())
                    {
                        // The genre is added first with defaultFeelOf, then overwritten with the
                        // name and feel of a matching genreDefaults entry. An empty genre adds no
                        // GenreInfo, but it still gets a roleLevels entry below.
                        genres.push_back ({ set.genre, set.genre, defaultFeelOf (set.genre) });
                        for (const auto& d : genreDefaults())
                            if (set.genre == d.id)
                                genres.back() = { d.id, d.name, d.feelDefault };
                    }
                    // Levels listed in the manifest, or by the system library, take precedence
                    // over the product defaults.
                    if (roleLevels.find (set.genre) == roleLevels.end())
                        roleLevels[set.genre] = roleLevelsFor (set.genre);
                    sets.push_back (std::move (set));
                }
        }

    // With keepMissing, no disk checks are made and missingGroups stays 0.
    missingGroups = keepMissing ? 0 : pruneMissingFiles();
    buildIndex();

    // The "no sets" error comes after the old state has been replaced, so the model is left with
    // whatever was read.
    return sets.empty() ? juce::String ("manifest contains no sets") : juce::String();
}

// Uses the same filtering as load but no pack tagging, so every file keeps rootIndex 0.
std::vector<StemSet> Manifest::setsFromJson (const juce::var& setsArray)
{
    std::vector<StemSet> out;
    if (auto* arr = setsArray.getArray())
        for (const auto& e : *arr)
            if (auto set = readSet (e); ! set.groups.empty())
                out.push_back (std::move (set));
    return out;
}

juce::File Manifest::systemFile (const juce::String& productName)
{
    const auto dirs = libraryDirs (productName);
    // System bases form the outer loop, so an earlier base holding any product folder wins over a
    // later one. When nothing exists, a default File is returned.
    for (const auto& base : systemSupports())
        for (const auto& d : dirs)
            if (auto f = base.getChildFile (kMakerFolder).getChildFile (d).getChildFile (kManifestName); f.existsAsFile())
                return f;
    return {};
}

juce::File Manifest::defaultFile (const juce::String& productName)
{
    const auto dirs = libraryDirs (productName);
    const auto user = userSupport().getChildFile (kMakerFolder);

    for (const auto& d : dirs)
        if (auto f = user.getChildFile (d).getChildFile (kManifestName); f.existsAsFile())
            return f;
    for (const auto& base : systemSupports())
        for (const auto& d : dirs)
            if (auto f = base.getChildFile (kMakerFolder).getChildFile (d).getChildFile (kManifestName); f.existsAsFile())
                return f;
    // When no manifest exists anywhere, this returns the user-folder path for the first product
    // folder, a file that may not exist yet.
    return user.getChildFile (dirs[0]).getChildFile (kManifestName);
}

juce::File Manifest::resolveRoot (const juce::String& rootText, const juce::File& manifestFile,
                                  const juce::String& productName)
{
    // A relative "root" is taken relative to the manifest's folder.
    juce::File named;
    if (rootText.isNotEmpty())
        named = juce::File::isAbsolutePath (rootText) ? juce::File (rootText)
                                                      : manifestFile.getParentDirectory().getChildFile (rootText);
    // The order is: the named root if it is a directory, then "Drums" beside the manifest, then
    // the system "Drums" folders, then the user ones. If none exists, the named root is returned,
    // which may be a default File.
    if (named != juce::File() && named.isDirectory())
        return named;

    if (auto beside = manifestFile.getParentDirectory().getChildFile (kDrumsFolder); beside.isDirectory())
        return beside;

    const auto dirs = libraryDirs (productName);
    for (const auto& base : systemSupports())
        for (const auto& d : dirs)
            if (auto f = base.getChildFile (kMakerFolder).getChildFile (d).getChildFile (kDrumsFolder); f.isDirectory())
                return f;
    for (const auto& d : dirs)
        if (auto f = userSupport().getChildFile (kMakerFolder).getChildFile (d).getChildFile (kDrumsFolder); f.isDirectory())
            return f;

    return named;
}

juce::File Manifest::fileFor (const StemFile& file) const
{
    // An index outside 0 … packRoots.size() gives a default File, which the next check rejects.
    const auto& base = file.rootIndex == 0 ? root
                       : file.rootIndex > 0 && file.rootIndex <= (int) packRoots.size() ? packRoots[(size_t) file.rootIndex - 1]
                                                                                      : juce::File();
    if (base == juce::File() || file.file.isEmpty() || juce::File::isAbsolutePath (file.file))
        return {};
    auto f = base.getChildFile (file.file);
    // getChildFile resolves ".." segments, so "../x.wav" under /lib becomes /x.wav. That is not a
    // child of /lib, so an invalid File is returned.
    return f.isAChildOf (base) ? f : juce::File();
}

bool Manifest::filesExist (const StemGroup& g) const
{
    // A group with no files passes, but readSet never keeps such groups.
    for (const auto& f : g.files)
    {
        auto file = fileFor (f);
        if (file == juce::File() || ! file.existsAsFile())
            return false;
    }
    return true;
}

int Manifest::pruneMissingFiles()
{
    int count = 0;
    for (auto& set : sets)
    {
        auto& groups = set.groups;
        const auto before = groups.size();
        // Only the dropped groups are counted; sets removed because they became empty are not. The
        // groups vectors change, so buildIndex must follow, as load does.
        groups.erase (std::remove_if (groups.begin(), groups.end(), [this] (const StemGroup& g) { return ! filesExist (g); }),
                      groups.end());
        count += (int) (before - groups.size());
    }
    sets.erase (std::remove_if (sets.begin(), sets.end(), [] (const StemSet& s) { return s.groups.empty(); }), sets.end());
    return count;
}

void Manifest::buildIndex()
{
    // A static counter shared by every Manifest, including the temporary system one inside load,
    // so each revision is unique in the process. Pre-increment means the first revision is 1, and
    // 0 means the manifest was never indexed.
    static std::atomic<std::uint64_t> revisions { 0 };
    revision = ++revisions;
    groupIndex.clear();
    for (size_t i = 0; i < sets.size(); ++i)
        for (auto& g : sets[i].groups)
        {
            g.setIndex = (int) i;
            // The pointers point into sets[i].groups and go stale whenever those vectors change.
            // If two groups share an id, the later one wins.
            groupIndex[g.id] = &g;
        }
}

int Manifest::keepGenresOnly (const std::vector<juce::String>& ids)
{
    const auto before = sets.size();
    // Genre ids must match exactly, and an empty list removes every set. genres and roleLevels are
    // left unchanged.
    sets.erase (std::remove_if (sets.begin(), sets.end(),
                                [&ids] (const StemSet& s) { return std::find (ids.begin(), ids.end(), s.genre) == ids.end(); }),
                sets.end());
    buildIndex();
    return (int) (before - sets.size());
}

const StemGroup* Manifest::group (int id) const
{
    auto it = groupIndex.find (id);
    return it != groupIndex.end() ? it->second : nullptr;
}

const GenreInfo* Manifest::genre (const juce::String& id) const
{
    for (const auto& g : genres)
        if (g.id == id)
            return &g;
    return nullptr;
}

float Manifest::roleLevel (const juce::String& genreId, Role role) const
{
    auto it = roleLevels.find (genreId);
    // An unknown genre or an out-of-range role, including NONE, gives -20, the same default that
    // load uses for roles a genre does not list.
    if (it == roleLevels.end() || role < 0 || role >= kNumRoles)
        return -20.0f;
    return it->second[(size_t) role];
}

std::vector<juce::String> Manifest::decadesFor (const juce::String& genreId) const
{
    std::vector<juce::String> out;
    // Keeps each non-empty decade once, then sorts them with String::compare, which is
    // case-sensitive.
    for (const auto& s : sets)
        if (s.genre == genreId && s.decade.isNotEmpty() && std::find (out.begin(), out.end(), s.decade) == out.end())
            out.push_back (s.decade);
    std::sort (out.begin(), out.end(), [] (const juce::String& a, const juce::String& b) { return a.compare (b) < 0; });
    return out;
}
} // namespace zolt
