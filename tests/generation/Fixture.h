/*
 * Turns S and G descriptions (plus an optional Genre list) into a manifest JSON in a temporary
 * folder, creates one empty file per group under Drums, and loads the result into m. A test builds
 * a Lib once, then reads the loaded manifest from m. fileNameOf gives the one file name each group
 * gets, so two groups with the same id share a file. removeFile is called after construction: the
 * manifest still lists the group while its file is gone.
 */
#pragma once
// Small stem libraries for the generation tests: a manifest written into a
// temporary folder with an empty file per group, loaded through Manifest::load.

#include "TestSupport.h"
#include "library/Manifest.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace genfixture
{
// One group. Only id, role, bars, bb2, bb4 and density reach the manifest, with defaults of 4 bars
// and zeros.
struct G
{
    int id = 0;
    const char* role = "KICK";
    double bars = 4.0;
    float bb2 = 0.0f, bb4 = 0.0f, density = 0.0f;

    G (int id_, const char* role_, double bars_ = 4.0, float bb2_ = 0.0f, float bb4_ = 0.0f, float density_ = 0.0f)
        : id (id_), role (role_), bars (bars_), bb2 (bb2_), bb4 (bb4_), density (density_)
    {
    }
};

// One set. An empty decade is still written as a property.
struct S
{
    juce::String genre;
    int bpm = 100;
    int feel = 2;
    std::vector<G> groups;
    juce::String decade;

    S (juce::String genre_, int bpm_, int feel_, std::vector<G> groups_, juce::String decade_ = {})
        : genre (std::move (genre_)), bpm (bpm_), feel (feel_), groups (std::move (groups_)), decade (std::move (decade_))
    {
    }
};

struct Genre
{
    juce::String id;
    int feelDefault = 2;
};

// For example, group 7 maps to "g7.wav" under Drums.
inline juce::String fileNameOf (int groupId) { return "g" + juce::String (groupId) + ".wav"; }

/** A loaded library on disk; every group has one file named after its id. */
struct Lib
{
    testsupport::TempDir tmp;
    zolt::Manifest m;

    // With an empty genres argument, an empty "genres" array is written.
    explicit Lib (const std::vector<S>& sets, const std::vector<Genre>& genres = {})
    {
        auto* root = new juce::DynamicObject();
        juce::var json (root);
        juce::Array<juce::var> genreArray, setArray;
        for (const auto& g : genres)
        {
            auto* o = new juce::DynamicObject();
            o->setProperty ("id", g.id);
            o->setProperty ("name", g.id);
            o->setProperty ("feelDefault", g.feelDefault);
            genreArray.add (juce::var (o));
        }
        for (const auto& s : sets)
        {
            auto* so = new juce::DynamicObject();
            so->setProperty ("genre", s.genre);
            so->setProperty ("name", "set");
            so->setProperty ("decade", s.decade);
            so->setProperty ("bpm", s.bpm);
            so->setProperty ("feel", s.feel);
            juce::Array<juce::var> groupArray;
            for (const auto& g : s.groups)
            {
                auto* go = new juce::DynamicObject();
                go->setProperty ("id", g.id);
                go->setProperty ("role", juce::String (g.role));
                go->setProperty ("bars", g.bars);
                go->setProperty ("bb2", (double) g.bb2);
                go->setProperty ("bb4", (double) g.bb4);
                go->setProperty ("density", (double) g.density);
                auto* fo = new juce::DynamicObject();
                fo->setProperty ("file", fileNameOf (g.id));
                juce::Array<juce::var> files;
                files.add (juce::var (fo));
                go->setProperty ("files", files);
                groupArray.add (juce::var (go));
                // Creates an empty file at the path the manifest lists for this group.
                testsupport::touch ((tmp / "Drums").getChildFile (fileNameOf (g.id)));
            }
            so->setProperty ("groups", groupArray);
            setArray.add (juce::var (so));
        }
        root->setProperty ("genres", genreArray);
        root->setProperty ("sets", setArray);
        const auto file = tmp / "manifest.json";
        testsupport::writeText (file, juce::JSON::toString (json));
        const auto error = m.load (file);
        // A load error is accepted only when no sets were given, so a library built from an empty
        // set list can still be constructed.
        EXPECT_TRUE (error.isEmpty() || sets.empty()) << error;
    }

    /** Deletes a group's file after loading (the library still lists the group). */
    void removeFile (int groupId) { (tmp / "Drums").getChildFile (fileNameOf (groupId)).deleteFile(); }
};
} // namespace genfixture
