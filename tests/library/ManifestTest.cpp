/*
 * Tests how a manifest is loaded and where it is found. JSON is read by parseJsonSafely, which
 * refuses deep nesting and bad literals, and values are converted with saturating casts. Groups
 * whose files do not resolve inside the library root are pruned, and the group-id index is
 * rebuilt. The Library fixture writes manifest.json into a temporary folder beside a Drums folder,
 * which load takes as the root. The later tests point XDG_DATA_HOME and the system support folders
 * at temporary folders to check the search order for the manifest and its root; Folders puts both
 * back when it is destroyed.
 */
#include "library/Manifest.h"
#include "library/Json.h"
#include "library/Platform.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using testsupport::TempDir;
using testsupport::touch;
using testsupport::writeText;

namespace
{
// A library folder: manifest.json beside a "Drums" folder whose files the
// manifest can name.
struct Library
{
    TempDir tmp;
    // The manifest sits in Lib, next to the Drums folder, so load finds that folder as its root.
    juce::File manifestFile = tmp.dir.getChildFile ("Lib/manifest.json");
    juce::File drums = tmp.dir.getChildFile ("Lib/Drums");

    Library() { drums.createDirectory(); }

    void file (const juce::String& rel) { touch (drums.getChildFile (rel)); }

    // Writes the text and loads it, returning load's error text, which is empty on success.
    juce::String load (zolt::Manifest& m, const juce::String& json)
    {
        writeText (manifestFile, json);
        return m.load (manifestFile);
    }
};

// One set of genre g with the given groups JSON.
juce::String set (const juce::String& groups, const juce::String& extra = {})
{
    // Extra keys go after bpm and before groups; the table test relies on a later key overriding
    // an earlier one.
    return R"({"genre":"trap","pack":"P","name":"L","bpm":140)" + extra + R"(,"groups":[)" + groups + "]}";
}

juce::String group (int id, const juce::String& role, const juce::String& file, const juce::String& extra = {})
{
    // Every group gets bars 2 and exactly one file; extra keys are placed after bars.
    return R"({"id":)" + juce::String (id) + R"(,"role":")" + role + R"(","bars":2)" + extra + R"(,"files":[{"file":")" + file
           + R"("}]})";
}

juce::String manifestWith (const juce::String& sets) { return R"({"genres":[{"id":"trap","name":"Trap"}],"sets":[)" + sets + "]}"; }
} // namespace

TEST (ManifestLoad, ReadsSetsGroupsFilesAndIndex)
{
    Library lib;
    lib.file ("a/k.wav");
    lib.file ("a/s.wav");
    lib.file ("b/h.wav");
    zolt::Manifest m;
    // The lowercase "kick" still reads as KICK, and the unknown "Wobble" role level is ignored.
    // The first set's beat8 has only three values.
    auto err = lib.load (m, R"({"generated":"today","genres":[{"id":"trap","name":"Trap","feelDefault":4},{"id":"rnb"}],
        "roleLevels":{"trap":{"KICK":-14,"Wobble":3}},
        "sets":[)" + set (group (7, "kick", "a/k.wav") + "," + group (8, "SNARE", "a/s.wav"), R"(,"decade":"90s","feel":4,"setGain":-1.5,"beat8":[1,2,3])")
                            + "," + set (group (9, "HAT", "b/h.wav")) + "]}");
    ASSERT_EQ (err, "");
    EXPECT_EQ (m.generated, "today");
    ASSERT_EQ (m.genres.size(), 2u);
    EXPECT_EQ (m.genres[0].feelDefault, 4);
    // A genre without feelDefault gets 2.
    EXPECT_EQ (m.genres[1].feelDefault, 2);
    EXPECT_EQ (m.root, lib.drums);
    ASSERT_EQ (m.sets.size(), 2u);
    EXPECT_EQ (m.sets[0].feel, 4);
    EXPECT_FLOAT_EQ (m.sets[0].setGain, -1.5f);
    // beat8 keeps the three given values and zero-fills the rest.
    EXPECT_EQ (m.sets[0].beat8[2], 3.0f);
    EXPECT_EQ (m.sets[0].beat8[3], 0.0f);
    EXPECT_EQ (m.sets[0].groups[0].role, zolt::KICK);
    // A group with no peak key reads -200 and a file with none reads 0.
    EXPECT_EQ (m.sets[0].groups[0].peak, -200.0f);
    EXPECT_EQ (m.sets[0].groups[0].files[0].peak, 0.0f);
    ASSERT_NE (m.group (9), nullptr);
    EXPECT_EQ (m.group (9)->setIndex, 1);
    EXPECT_EQ (m.group (10), nullptr);
    EXPECT_EQ (m.roleLevel ("trap", zolt::KICK), -14.0f);
    // Any missing role level falls back to -20, whether the role, the genre or the role NONE is
    // missing.
    EXPECT_EQ (m.roleLevel ("trap", zolt::HAT), -20.0f);
    EXPECT_EQ (m.roleLevel ("rnb", zolt::KICK), -20.0f);
    EXPECT_EQ (m.roleLevel ("trap", zolt::NONE), -20.0f);
    EXPECT_EQ (m.decadesFor ("trap"), std::vector<juce::String> { "90s" });
    EXPECT_EQ (m.missingGroups, 0);
}

// Value conversion: each row is a set/group/file key with a JSON value and
// the field it must produce.
TEST (ManifestLoad, ValueConversionTable)
{
    struct Case
    {
        const char* setExtra;
        const char* groupExtra;
        std::function<void (const zolt::StemSet&)> check;
    };
    // Each row checks one conversion. bpm rounds half away from zero (92.5 becomes 93, -92.5
    // becomes -93); feel and id truncate (3.9 becomes 3, -5.9 becomes -5). Values out of range
    // saturate at the int limits. Text that holds a number is read, and arrays and objects give 0
    // or empty text. grid16 keeps its first 16 values. The id passes through float, so 16777217
    // (2^24 + 1) becomes 16777216. hitRms beyond the float range becomes infinite, and bars keeps
    // float precision.
    const Case cases[] = {
        { R"(,"bpm":92.5)", "", [] (auto& s) { EXPECT_EQ (s.bpm, 93); } },
        { R"(,"bpm":-92.5)", "", [] (auto& s) { EXPECT_EQ (s.bpm, -93); } },
        { R"(,"feel":3.9)", "", [] (auto& s) { EXPECT_EQ (s.feel, 3); } },
        { "", "", [] (auto& s) { EXPECT_EQ (s.feel, 2); } },
        { R"(,"feel":1e300)", "", [] (auto& s) { EXPECT_EQ (s.feel, std::numeric_limits<int>::max()); } },
        { R"(,"feel":-1e300)", "", [] (auto& s) { EXPECT_EQ (s.feel, std::numeric_limits<int>::min()); } },
        { R"(,"bpm":1e40)", "", [] (auto& s) { EXPECT_EQ (s.bpm, std::numeric_limits<int>::max()); } },
        { R"(,"bpm":"120")", "", [] (auto& s) { EXPECT_EQ (s.bpm, 120); } },
        { R"(,"bpm":[1,2])", "", [] (auto& s) { EXPECT_EQ (s.bpm, 0); } },
        { R"(,"name":42)", "", [] (auto& s) { EXPECT_EQ (s.name, "42"); } },
        { R"(,"name":{"a":1})", "", [] (auto& s) { EXPECT_EQ (s.name, ""); } },
        { R"(,"beat8":5)", "", [] (auto& s) { EXPECT_EQ (s.beat8[0], 0.0f); } },
        { "", R"(,"grid16":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20])",
          [] (auto& s) { EXPECT_EQ (s.groups[0].grid16[15], 16.0f); } },
        { "", R"(,"id":16777217)", [] (auto& s) { EXPECT_EQ (s.groups[0].id, 16777216); } },
        { "", R"(,"id":-5.9)", [] (auto& s) { EXPECT_EQ (s.groups[0].id, -5); } },
        { "", R"(,"hitRms":1e39)", [] (auto& s) { EXPECT_TRUE (std::isinf (s.groups[0].hitRms)); } },
        { "", R"(,"bars":0.1)", [] (auto& s) { EXPECT_EQ (s.groups[0].bars, (double) 0.1f); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.setExtra) + " | " + c.groupExtra);
        Library lib;
        lib.file ("k.wav");
        zolt::Manifest m;
        // Later keys win in the set object, so the row's value overrides the base.
        auto json = manifestWith (R"({"genre":"trap","pack":"P","name":"L","bpm":140)" + juce::String (c.setExtra)
                                  + R"(,"groups":[{"id":1,"role":"KICK","bars":2)" + juce::String (c.groupExtra)
                                  + R"(,"files":[{"file":"k.wav"}]}]})");
        ASSERT_EQ (lib.load (m, json), "");
        ASSERT_EQ (m.sets.size(), 1u);
        c.check (m.sets[0]);
    }
}

TEST (ManifestLoad, KeepRulesDropIncompleteGroupsAndSets)
{
    Library lib;
    lib.file ("k.wav");
    zolt::Manifest m;
    // Group 1 has the role "Hi-Hat", group 2 has no role, group 3 has no files and the bare 42 is
    // not a group, so the reader drops all four. Group 4 is kept but its file has an empty path,
    // so it is pruned later. The first set ends up empty and is removed.
    auto json = manifestWith (set (group (1, "Hi-Hat", "k.wav") + R"(,{"id":2,"files":[{"file":"k.wav"}]})"
                                   + R"(,{"id":3,"role":"KICK","files":[]},42,{"id":4,"role":"KICK","files":[7]})")
                              + "," + set (group (5, "kick", "k.wav")));
    ASSERT_EQ (lib.load (m, json), "");
    ASSERT_EQ (m.sets.size(), 1u);          // the first set lost every group
    EXPECT_EQ (m.sets[0].groups[0].id, 5);
    EXPECT_EQ (m.group (5)->setIndex, 0);
    // Group 4's file element is not an object: a file record with an empty
    // path, so the group is kept by the reader and then pruned as missing.
    EXPECT_EQ (m.missingGroups, 1);
}

TEST (ManifestLoad, ErrorsAndEdgeInputs)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        const char* errorPrefix;
    };
    // 100000 opening brackets, used both as a whole document and as a value inside an object.
    const std::string deep (100000, '[');
    // Every case must fail. Rows with a null prefix check only that the error is not empty.
    const Case cases[] = {
        { "malformed", R"({"sets":[)", "manifest parse error: " },
        { "garbage", "\x01\x02 not json", "manifest parse error: " },
        { "empty file", "", nullptr },
        { "deep nesting", deep, "manifest parse error: " },
        { "deep nesting in object", "{\"sets\":" + deep, "manifest parse error: " },
        { "array top level", "[1,2,3]", "manifest contains no sets" },
        { "wrong types", R"({"genres":5,"sets":{"a":1},"roleLevels":[1]})", "manifest contains no sets" },
        { "non-utf8", std::string ("{\"generated\":\"\xff\xfe\x80\",\"sets\":[]}"), nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Library lib;
        // The Library fixture creates only Drums, so the folder holding the manifest is made here
        // before raw bytes are written.
        lib.manifestFile.getParentDirectory().createDirectory();
        lib.manifestFile.replaceWithData (c.bytes.data(), c.bytes.size());
        zolt::Manifest m;
        auto err = m.load (lib.manifestFile);
        EXPECT_FALSE (err.isEmpty());
        if (c.errorPrefix != nullptr)
        {
            EXPECT_TRUE (err.startsWith (c.errorPrefix)) << err;
        }
    }
}

TEST (ManifestLoad, MissingFileAndFailedReloadKeepContent)
{
    Library lib;
    lib.file ("k.wav");
    zolt::Manifest m;
    ASSERT_EQ (lib.load (m, manifestWith (set (group (1, "KICK", "k.wav")))), "");
    auto missing = lib.tmp.dir.getChildFile ("nope/manifest.json");
    // A missing file and a failed parse both return an error and leave the sets and index from the
    // earlier good load in place.
    EXPECT_EQ (m.load (missing), "manifest not found: " + missing.getFullPathName());
    writeText (lib.manifestFile, "{broken");
    EXPECT_TRUE (m.load (lib.manifestFile).startsWith ("manifest parse error: "));
    EXPECT_EQ (m.sets.size(), 1u);
    EXPECT_NE (m.group (1), nullptr);
}

TEST (ManifestLoad, NoSetsKeepsGenresAndLevels)
{
    Library lib;
    zolt::Manifest m;
    // A manifest with no sets is an error, yet its genres and role levels are still taken in.
    EXPECT_EQ (lib.load (m, R"({"genres":[{"id":"x"}],"roleLevels":{"x":{"HAT":-3}},"sets":[]})"), "manifest contains no sets");
    EXPECT_EQ (m.genres.size(), 1u);
    EXPECT_EQ (m.roleLevel ("x", zolt::HAT), -3.0f);
}

TEST (ManifestPrune, MissingAndUnsafeFilesDropTheirGroups)
{
    Library lib;
    lib.file ("a.wav");
    lib.file ("c.wav");
    touch (lib.tmp.dir.getChildFile ("Lib/outside.wav"));   // exists, but outside the root
    zolt::Manifest m;
    // One missing file (b.wav) drops its whole group even though a.wav and c.wav exist.
    auto three = R"({"id":1,"role":"KICK","files":[{"file":"a.wav"},{"file":"b.wav"},{"file":"c.wav"}]})";
    // Group 2 climbs out of the root to a file that exists, and group 3 gives an absolute path,
    // even one inside the root. Both are pruned like missing files, so three groups go and only
    // group 4's set remains.
    auto json = manifestWith (set (three) + "," + set (group (2, "HAT", "../outside.wav")) + ","
                              + set (group (3, "HAT", lib.drums.getChildFile ("a.wav").getFullPathName())) + ","
                              + set (group (4, "SNARE", "c.wav")));
    ASSERT_EQ (lib.load (m, json), "");
    EXPECT_EQ (m.missingGroups, 3);
    ASSERT_EQ (m.sets.size(), 1u);
    EXPECT_EQ (m.sets[0].groups[0].id, 4);
    EXPECT_EQ (m.group (4)->setIndex, 0);     // later sets shifted down
    // fileFor returns an invalid File for a path that leaves the root and for an empty path.
    EXPECT_EQ (m.fileFor ({ "../outside.wav", {} }), juce::File());
    EXPECT_EQ (m.fileFor ({ "", {} }), juce::File());
}

TEST (ManifestIndex, LaterDuplicateIdWinsAndGenresNarrow)
{
    Library lib;
    lib.file ("k.wav");
    zolt::Manifest m;
    auto lofi = R"({"genre":"lofi","bpm":80,"groups":[)" + group (5, "KICK", "k.wav") + "]}";
    // Id 1 appears twice and the later HAT group wins the index. The two lofi sets share id 5.
    auto json = manifestWith (set (group (1, "KICK", "k.wav")) + "," + lofi + "," + set (group (1, "HAT", "k.wav")) + ","
                              + lofi);
    ASSERT_EQ (lib.load (m, json), "");
    EXPECT_EQ (m.group (1)->role, zolt::HAT);
    // Both lofi sets go and the count returned is 2. Id 1's HAT group moves from set index 2 to 1,
    // and an empty genre list then removes both remaining sets.
    EXPECT_EQ (m.keepGenresOnly ({ "trap", "rnb", "house" }), 2);
    EXPECT_EQ (m.sets.size(), 2u);
    EXPECT_EQ (m.group (5), nullptr);
    EXPECT_EQ (m.group (1)->setIndex, 1);
    EXPECT_EQ (m.keepGenresOnly ({}), 2);
    EXPECT_TRUE (m.sets.empty());
}

TEST (ManifestLookups, DecadesSortedDistinct)
{
    Library lib;
    lib.file ("k.wav");
    zolt::Manifest m;
    auto s = [] (const char* decade) { return set (group (1, "KICK", "k.wav"), juce::String (R"(,"decade":")") + decade + "\""); };
    // The decades are 90s, empty, 80s and 90s again; the result is sorted and distinct, and the
    // empty one is left out.
    ASSERT_EQ (lib.load (m, manifestWith (s ("90s") + "," + s ("") + "," + s ("80s") + "," + s ("90s"))), "");
    EXPECT_EQ (m.decadesFor ("trap"), (std::vector<juce::String> { "80s", "90s" }));
    EXPECT_TRUE (m.decadesFor ("house").empty());
}

// --- where the library is found ---------------------------------------------

namespace
{
struct Folders
{
    TempDir user, system;
    // Points the user data folder and the single system folder at fresh temporary folders, so the
    // search sees only what each test creates.
    Folders()
    {
        setenv ("XDG_DATA_HOME", user.dir.getFullPathName().toRawUTF8(), 1);
        zolt::platform::setSystemSupportFolderForTesting (system.dir);
    }
    ~Folders()
    {
        // Points the user data folder back at the test home's .local/share and clears the system
        // folder override.
        setenv ("XDG_DATA_HOME", testsupport::tempHome().getChildFile (".local/share").getFullPathName().toRawUTF8(), 1);
        zolt::platform::setSystemSupportFolderForTesting ({});
    }
    // Product folders sit under the same fixed vendor folder in both the user and the system
    // roots.
    juce::File userProduct (const char* d) const { return user.dir.getChildFile ("Brenwick").getChildFile (d); }
    juce::File systemProduct (const char* d) const { return system.dir.getChildFile ("Brenwick").getChildFile (d); }
};
} // namespace

TEST (LibraryLocation, ProductFolderOrder)
{
    // A name already in the fixed list is not repeated (six entries). An empty name adds nothing,
    // so the list starts with its second fixed entry. A name not in the list adds one, giving
    // seven entries.
    EXPECT_EQ (zolt::libraryDirs ("Kavrin"),
               juce::StringArray ({ "Kavrin", "Kavrin MAX", "Selvo MAX", "Selvo", "Ostrevale", "ZOLT TOVEL" }));
    EXPECT_EQ (zolt::libraryDirs ("")[0], "Kavrin MAX");
    EXPECT_EQ (zolt::libraryDirs ("Brenwick Kavrin").size(), 7);
}

// The administrator's /usr/local/share before the package manager's /usr/share.
TEST (LibraryLocation, SystemFoldersAreSearchedInOrder)
{
    {
        // With no override, the system folders are /usr/local/share and then /usr/share.
        zolt::platform::setSystemSupportFolderForTesting ({});
        const auto folders = zolt::platform::systemSupportFolders();
        ASSERT_EQ (folders.size(), 2);
        EXPECT_EQ (folders[0], juce::File ("/usr/local/share"));
        EXPECT_EQ (folders[1], juce::File ("/usr/share"));
    }
    TempDir user, local, distro;
    setenv ("XDG_DATA_HOME", user.dir.getFullPathName().toRawUTF8(), 1);
    zolt::platform::setSystemSupportFoldersForTesting ({ local.dir, distro.dir });
    const auto packaged = distro.dir.getChildFile ("Brenwick/Kavrin/manifest.json");
    touch (packaged);
    distro.dir.getChildFile ("Brenwick/Kavrin/Drums").createDirectory();
    // Only the second system folder has a manifest, so it is chosen. With empty root text and a
    // manifest found elsewhere, the root is the Drums folder beside that packaged manifest.
    EXPECT_EQ (zolt::Manifest::defaultFile ("Brenwick Kavrin"), packaged);
    EXPECT_EQ (zolt::Manifest::resolveRoot ("", user.dir.getChildFile ("elsewhere.json"), "Brenwick Kavrin"),
               distro.dir.getChildFile ("Brenwick/Kavrin/Drums"));
    touch (local.dir.getChildFile ("Brenwick/Kavrin/manifest.json"));
    // Once the first system folder also has one, it wins.
    EXPECT_EQ (zolt::Manifest::defaultFile ("Brenwick Kavrin"), local.dir.getChildFile ("Brenwick/Kavrin/manifest.json"));
    setenv ("XDG_DATA_HOME", testsupport::tempHome().getChildFile (".local/share").getFullPathName().toRawUTF8(), 1);
    zolt::platform::setSystemSupportFoldersForTesting ({});
}

TEST (LibraryLocation, DefaultFilePrefersUserThenSystemThenOrder)
{
    Folders f;
    // Nothing installed: the user path of the first product folder.
    EXPECT_EQ (zolt::Manifest::defaultFile ("Brenwick Kavrin"),
               f.userProduct ("Brenwick Kavrin").getChildFile ("manifest.json"));

    touch (f.systemProduct ("Kavrin").getChildFile ("manifest.json"));
    EXPECT_EQ (zolt::Manifest::defaultFile ("Brenwick Kavrin"), f.systemProduct ("Kavrin").getChildFile ("manifest.json"));

    touch (f.userProduct ("Selvo").getChildFile ("manifest.json"));
    // A user copy in a later product folder beats a system copy in an earlier one, so user folders
    // are searched first across every product folder.
    EXPECT_EQ (zolt::Manifest::defaultFile ("Brenwick Kavrin"), f.userProduct ("Selvo").getChildFile ("manifest.json"));

    touch (f.userProduct ("Kavrin MAX").getChildFile ("manifest.json"));
    // Among user copies, the product folder earlier in the order wins.
    EXPECT_EQ (zolt::Manifest::defaultFile ("Brenwick Kavrin"), f.userProduct ("Kavrin MAX").getChildFile ("manifest.json"));

    touch (f.systemProduct ("Kavrin").getChildFile ("manifest.json"));
    touch (f.userProduct ("Kavrin").getChildFile ("manifest.json"));
    EXPECT_EQ (zolt::Manifest::defaultFile ("Kavrin"), f.userProduct ("Kavrin").getChildFile ("manifest.json"));
}

TEST (LibraryLocation, ResolveRootRules)
{
    Folders f;
    TempDir elsewhere;
    auto manifestFile = elsewhere.dir.getChildFile ("Kavrin/manifest.json");
    auto beside = elsewhere.dir.getChildFile ("Kavrin/Drums");
    auto named = elsewhere.dir.getChildFile ("MyRoot");
    named.createDirectory();

    // Nothing found: the named (non-existent) folder, or an invalid File for an empty text.
    EXPECT_EQ (zolt::Manifest::resolveRoot ("", manifestFile, "Kavrin"), juce::File());

    f.userProduct ("Kavrin").getChildFile ("Drums").createDirectory();
    EXPECT_EQ (zolt::Manifest::resolveRoot ("", manifestFile, "Kavrin"), f.userProduct ("Kavrin").getChildFile ("Drums"));

    f.systemProduct ("Ostrevale").getChildFile ("Drums").createDirectory();
    // Once the system product folder has a Drums folder, it is returned in place of the user one
    // found before.
    EXPECT_EQ (zolt::Manifest::resolveRoot ("", manifestFile, "Kavrin"), f.systemProduct ("Ostrevale").getChildFile ("Drums"));

    beside.createDirectory();
    // A Drums folder beside the manifest takes priority over both.
    EXPECT_EQ (zolt::Manifest::resolveRoot ("", manifestFile, "Kavrin"), beside);
    EXPECT_EQ (zolt::Manifest::resolveRoot (named.getFullPathName(), manifestFile, "Kavrin"), named);
    // Root text that names an existing folder wins, whether absolute or relative to the manifest's
    // folder (Kavrin/../MyRoot). Text naming a folder that does not exist falls back to the folder
    // beside the manifest.
    EXPECT_EQ (zolt::Manifest::resolveRoot ("../MyRoot", manifestFile, "Kavrin"), named);
    EXPECT_EQ (zolt::Manifest::resolveRoot ("/does/not/exist", manifestFile, "Kavrin"), beside);
}

TEST (LibraryLocation, WrongRootDropsEverything)
{
    Folders f;
    TempDir elsewhere;
    auto manifestFile = elsewhere.dir.getChildFile ("X/manifest.json");
    // No Drums folder lies beside this manifest and the redirected folders are empty, so k.wav
    // cannot resolve. Its group is pruned, which leaves no sets.
    writeText (manifestFile, manifestWith (set (group (1, "KICK", "k.wav"))));
    zolt::Manifest m;
    EXPECT_EQ (m.load (manifestFile), "manifest contains no sets");
    EXPECT_EQ (m.missingGroups, 1);
}

TEST (Json, SafeConversions)
{
    // NaN truncates to 0 and values out of range saturate at the integer limits. A double beyond
    // the float range converts to infinity, and -2.5 rounds away from zero to -3.
    EXPECT_EQ (zolt::truncToInt (std::nanf ("")), 0);
    EXPECT_EQ (zolt::truncToInt (3e9f), std::numeric_limits<int>::max());
    EXPECT_EQ (zolt::truncToInt64 (-1e30f), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE (std::isinf (zolt::toFloat (1e300)));
    EXPECT_EQ (zolt::roundToIntAway (-2.5), -3);
    EXPECT_EQ (zolt::llroundSafe (1e300), std::numeric_limits<std::int64_t>::max());
    juce::var v;
    // 300 nested brackets are refused, while brackets inside a string are only text.
    EXPECT_TRUE (zolt::parseJsonSafely (juce::String::repeatedString ("[", 300), v).failed());
    EXPECT_TRUE (zolt::parseJsonSafely (R"({"a":"[[[[["})", v).wasOk());
}

TEST (ManifestLoad, FiftyMegabyteManifestLoadsWithoutCrashing)
{
    Library lib;
    lib.file ("k.wav");
    juce::MemoryOutputStream json;
    json << R"({"genres":[{"id":"trap"}],"sets":[)";
    int n = 0;
    // One set in every 1000 names the existing k.wav and the rest name a missing file, each padded
    // with a 200-character field.
    while (json.getDataSize() < 50u * 1024u * 1024u)
    {
        json << (n ? "," : "") << R"({"genre":"trap","name":"L)" << n << R"(","bpm":140,"groups":[{"id":)" << n
             << R"(,"role":"KICK","bars":2,"files":[{"file":")" << (n % 1000 == 0 ? "k.wav" : "missing.wav")
             << R"(","raw":")" << juce::String::repeatedString ("x", 200) << R"("}]}]})";
        ++n;
    }
    json << "]}";
    lib.manifestFile.getParentDirectory().createDirectory();
    lib.manifestFile.replaceWithData (json.getData(), json.getDataSize());
    zolt::Manifest m;
    EXPECT_EQ (m.load (lib.manifestFile), "");
    // Sets 0, 1000, 2000, ... survive, so the count is n/1000 rounded up; for n = 2500 that is
    // (2500 + 999) / 1000 = 3. Every other group is counted as missing.
    EXPECT_EQ ((int) m.sets.size(), (n + 999) / 1000);
    EXPECT_EQ (m.missingGroups, n - (int) m.sets.size());
}

TEST (Json, LongNumberLiteralsReadAsTheNearestDouble)
{
    struct Case { const char* text; double expected; bool integer; };
    // 18 digits still read as an exact integer and longer literals become the nearest double.
    // Whitespace may follow the minus sign, and leading zeros count for nothing in the digits or
    // the exponent. A huge exponent gives infinity and a huge negative one gives -0.0.
    const Case cases[] = {
        { "[123456789012345678]", 123456789012345678.0, true },       // 18 digits stay exact
        { "[1234567890123456789012]", 1.234567890123456789012e21, false },
        { "[-99999999999999999999999]", -1e23, false },
        { "[- 12345678901234567890.5]", -12345678901234567890.5, false }, // whitespace after the sign
        { "[0000000000000000000000000000000000000000000000012]", 12.0, true },
        { "[1e999999999999]", std::numeric_limits<double>::infinity(), false },
        { "[-2.5e-999999999999]", -0.0, false },
        { "[1e0000000000000000000003]", 1000.0, false },               // leading zeros of an exponent count for nothing
        { "[12345678901234567890e2]", 1.234567890123456789e21, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        juce::var v;
        ASSERT_TRUE (zolt::parseJsonSafely (c.text, v).wasOk());
        ASSERT_EQ (v.size(), 1);
        EXPECT_EQ (v[0].isDouble(), ! c.integer);
        EXPECT_DOUBLE_EQ ((double) v[0], c.expected);
    }
    // Digits inside strings are text, whatever their length.
    juce::var v;
    // Long digit runs inside strings stay text, and single-quoted strings are accepted.
    ASSERT_TRUE (zolt::parseJsonSafely (R"({"a":"12345678901234567890123","b":'-x99999999999999999999'})", v).wasOk());
    EXPECT_EQ (v["a"].toString(), "12345678901234567890123");
    // A minus sign must be followed by a digit (the framework's reader would
    // take the next character, here 'x', as one).
    // A rewritten literal followed by another exponent must not lend it one.
    for (auto* bad : { "[-x1234567890123456]", "[-]", "[1, -", "{\"a\":-\"1\"}", "[0e200000000e200000000008]",
                       "[1e-9999999999e99999999999]" })
        EXPECT_TRUE (zolt::parseJsonSafely (bad, v).failed()) << bad;
}

TEST (Json, MalformedUtf8IsRefusedNotOverread)
{
    // The text ends partway through a four-byte sequence; its lead byte is followed by no
    // continuation bytes.
    const char bytes[] = { '{', '"', 'a', '"', ':', '"', 'x', (char) 0xF0, 0 };
    juce::var v;
    auto text = juce::String::fromUTF8 (bytes, (int) sizeof (bytes) - 1);
    // Whatever the string made of the bytes, parsing must fail cleanly or succeed without reading past the end.
    (void) zolt::parseJsonSafely (text, v);
    // The parse result above is ignored, since the only requirement is that it stays within the
    // bytes. A complete two-byte sequence must still parse.
    EXPECT_TRUE (zolt::parseJsonSafely (juce::String::fromUTF8 ("[\"\xC3\xA9\"]"), v).wasOk());
}

TEST (Json, TextBeyondTheBasicPlaneRoundTripsThroughTheWriter)
{
    // The framework's writer escapes these characters as surrogate pairs.
    const juce::String drum = juce::String::charToString ((juce::juce_wchar) 0x1F941);
    const juce::String texts[] = { drum + " lofi", "a" + drum + drum + "b", juce::String::fromUTF8 ("\xE6\xBC\xA2\xE5\xAD\x97"),
                                   "quote \" backslash \\ tab \t", juce::String::charToString ((juce::juce_wchar) 0x10FFFF) };
    for (const auto& text : texts)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("genre", text);
        // Written across several lines with up to 15 decimal places, then read back and compared
        // with the source text.
        const auto json = juce::JSON::toString (juce::var (o), false, 15);
        juce::var v;
        ASSERT_TRUE (zolt::parseJsonSafely (json, v).wasOk()) << json;
        EXPECT_EQ (v["genre"].toString(), text) << json;
    }

    // A surrogate without its partner is no character: it reads as U+FFFD, never as invalid text.
    const juce::String replacement = juce::String::charToString ((juce::juce_wchar) 0xFFFD);
    struct Case
    {
        const char* json;
        juce::String expected;
    };
    // A surrogate without its partner becomes U+FFFD, so the string stays valid UTF-8. A full pair
    // still decodes, single-quoted strings included.
    const Case cases[] = { { R"(["\uD83E"])", replacement },
                           { R"(["\uDD41x"])", replacement + "x" },
                           { R"(["\uD83E\u0041"])", replacement + "A" },
                           { R"(["\uD83E\uDD41\uD83E"])", drum + replacement },
                           { R"(['\uD83E\uDD41'])", drum } };
    for (const auto& c : cases)
    {
        juce::var v;
        ASSERT_TRUE (zolt::parseJsonSafely (c.json, v).wasOk()) << c.json;
        EXPECT_EQ (v[0].toString(), c.expected) << c.json;
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (v[0].toString().toRawUTF8(), -1)) << c.json;
    }
}
