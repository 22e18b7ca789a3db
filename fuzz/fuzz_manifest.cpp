// Manifest::load on arbitrary bytes (through a temporary file, as the
// processor reads it), then the lookups and the path resolution on what was
// read. Invariant: a stem path never resolves outside the library root (or
// its pack's folder).
#include "FuzzSupport.h"

#include "library/Manifest.h"

#include <cstring>

namespace
{
juce::File manifestFile;

void checkInvariants (const zolt::Manifest& m)
{
    for (size_t s = 0; s < m.sets.size(); ++s)
    {
        FUZZ_CHECK (! m.sets[s].groups.empty());
        for (const auto& g : m.sets[s].groups)
        {
            FUZZ_CHECK (g.role != zolt::NONE && ! g.files.empty());
            FUZZ_CHECK (g.setIndex == (int) s);
            FUZZ_CHECK (m.group (g.id) != nullptr);
            for (const auto& f : g.files)
            {
                // a pack's files stay in the pack's own folder
                const auto resolved = m.fileFor (f);
                const auto base = f.rootIndex == 0 ? m.root : m.packRoots[(size_t) f.rootIndex - 1];
                FUZZ_CHECK (f.rootIndex >= 0 && f.rootIndex <= (int) m.packRoots.size());
                FUZZ_CHECK (resolved == juce::File() || resolved.isAChildOf (base));
            }
        }
    }
    for (const auto& g : m.genres)
    {
        (void) m.genre (g.id);
        (void) m.decadesFor (g.id);
        for (int r = 0; r <= zolt::kNumRoles; ++r)
            (void) m.roleLevel (g.id, (zolt::Role) r);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzzsupport::init();
    // A library folder with a few real files, so that manifests naming them
    // keep their groups through the prune of missing files.
    auto lib = fuzzsupport::tempDir().getChildFile ("lib");
    auto drums = lib.getChildFile ("Drums");
    for (auto* name : { "k.wav", "s.wav", "sub/h.wav", "sub/deeper/o.wav" })
    {
        drums.getChildFile (name).getParentDirectory().createDirectory();
        drums.getChildFile (name).replaceWithText ("x");
    }
    lib.getChildFile ("outside.wav").replaceWithText ("x");
    manifestFile = lib.getChildFile ("manifest.json");

    if (auto dir = fuzzsupport::seedDir(); dir != juce::File())
    {
        const char* seeds[] = {
            R"({"root":"Drums","generated":"x","genres":[{"id":"trap","name":"Trap","feelDefault":2}],)"
            R"("roleLevels":{"trap":{"KICK":-14,"snare":-16,"nope":1}},"sets":[{"genre":"trap","pack":"p",)"
            R"("name":"n","decade":"2010s","bpm":140,"feel":2,"setGain":-1.5,"beat8":[1,0,1,0],)"
            R"("groups":[{"id":1,"key":"a","role":"KICK","bars":4,"hitRms":-12,"density":0.5,"bb2":0.1,)"
            R"("bb4":0.2,"peak":-1,"grid16":[1,0,0,0,1],"files":[{"file":"k.wav","sr":44100,"ch":2,"bits":24,)"
            R"("frames":300000,"bars":4,"peak":-1}]},{"id":2,"role":"hat","files":[{"file":"sub/h.wav"}]}]}]})",
            R"({"sets":[{"groups":[{"id":3,"role":"SNARE","files":[{"file":"../outside.wav"},{"file":"/etc/passwd"}]},)"
            R"({"id":3,"role":"OPENHAT","files":[{"file":"sub/deeper/o.wav"}]}]},7,[],{"bpm":-92.5,"feel":3.9}]})",
            R"({"root":"/nonexistent","sets":[{"bpm":1e40,"groups":[{"id":1e30,"role":"KICK","files":[{"file":"s.wav","frames":1e300}]}]}]})",
            "[[[[[[[[[[1]]]]]]]]]]",
        };
        int i = 0;
        for (auto* s : seeds)
            fuzzsupport::writeSeed ("seed" + juce::String (i++) + ".json", s, strlen (s));
        std::exit (0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (! manifestFile.replaceWithData (data, size))
        fuzzsupport::failure ("cannot write the manifest file");

    zolt::Manifest m;
    const auto error = m.load (manifestFile);
    if (error.isEmpty())
        FUZZ_CHECK (! m.sets.empty());
    checkInvariants (m);

    // Arbitrary stem paths, resolved against the root the manifest produced.
    if (m.root != juce::File() && size < 1024)
    {
        zolt::StemFile f;
        f.file = fuzzsupport::textOf (data, size);
        const auto resolved = m.fileFor (f);
        FUZZ_CHECK (resolved == juce::File() || resolved.isAChildOf (m.root));
    }

    // The processor narrows the library to its genres after loading.
    m.keepGenresOnly ({ "trap", "house" });
    checkInvariants (m);
    return 0;
}
