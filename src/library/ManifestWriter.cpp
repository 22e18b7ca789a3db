/*
 * Builds manifest.json text by hand, in the layout Manifest::load reads back, and writes it to
 * disk through a temporary file. manifestText writes the genres, their role levels and then the
 * sets with their groups and files, in the order given. JsonOut escapes strings and formats
 * numbers, and analyseInto fills the analysis fields of a set before it is written. Each file's
 * "raw" gets the same relative path as "file", and "master" is always written empty.
 */
#include "library/ManifestWriter.h"

#include "library/GenreDefaults.h"

#include <cmath>
#include <cstdio>

namespace zolt::stems
{
namespace
{
struct JsonOut
{
    juce::String text;
    static juce::String str (const juce::String& s)
    {
        juce::String o ("\"");
        for (auto c : s)
        {
            if (c == '"' || c == '\\')
                o << '\\' << juce::String::charToString (c);
            else if (c < 0x20)
            {
                char buf[8];
                std::snprintf (buf, sizeof buf, "\\u%04x", (unsigned) c);
                o << buf;
            }
            else
                o << juce::String::charToString (c);
        }
        return o + "\"";
    }
    static juce::String num (double v)
    {
        // Non-finite values become 0 so the output stays valid JSON. %.6g keeps six significant
        // digits, so 123.456789 is written as 123.457.
        if (! std::isfinite (v))
            v = 0.0;
        char buf[40];
        std::snprintf (buf, sizeof buf, "%.6g", v);
        return buf;
    }
    static juce::String arr (const float* v, int n)
    {
        juce::String o ("[");
        for (int i = 0; i < n; ++i)
            o << (i ? ", " : "") << num (v[i]);
        return o + "]";
    }
};

} // namespace

juce::String manifestText (const juce::String& generated, const juce::String& root, const juce::StringArray& genreIds,
                           const std::vector<ManifestSet>& sets)
{
    juce::MemoryOutputStream o; // grows geometrically: a big library's text is written in linear time
    o << "{\n  \"generated\": " << JsonOut::str (generated) << ",\n  \"root\": " << JsonOut::str (root)
      << ",\n  \"genres\": [";
    for (int i = 0; i < genreIds.size(); ++i)
    {
        juce::String name = genreIds[i];
        // A genre missing from genreDefaults is written with its id as its name and a feel default
        // of 4.
        int fd = 4;
        for (auto& g : genreDefaults())
            if (genreIds[i] == g.id)
            {
                name = g.name;
                fd = g.feelDefault;
            }
        o << (i ? "," : "") << "\n    {\"id\": " << JsonOut::str (genreIds[i]) << ", \"name\": " << JsonOut::str (name)
          << ", \"feelDefault\": " << fd << "}";
    }
    o << "\n  ],\n  \"roleLevels\": {";
    for (int i = 0; i < genreIds.size(); ++i)
    {
        const auto lv = roleLevelsFor (genreIds[i]);
        o << (i ? "," : "") << "\n    " << JsonOut::str (genreIds[i]) << ": {";
        for (int r = 0; r < kNumRoles; ++r)
            o << (r ? ", " : "") << "\"" << roleName ((Role) r) << "\": " << JsonOut::num (lv[(size_t) r]);
        o << "}";
    }
    o << "\n  },\n  \"sets\": [";
    for (size_t si = 0; si < sets.size(); ++si)
    {
        const auto& s = sets[si];
        o << (si ? "," : "") << "\n    {\"genre\": " << JsonOut::str (s.genre) << ", \"pack\": " << JsonOut::str (s.pack)
          << ", \"name\": " << JsonOut::str (s.name) << ", \"decade\": " << JsonOut::str (s.decade)
          << ", \"master\": \"\", \"bpm\": " << s.bpm;
        if (s.bpmSource.isNotEmpty())
            o << ", \"bpmSource\": " << JsonOut::str (s.bpmSource);
        o << ", \"feel\": " << s.feel
          << ", \"feelConf\": " << JsonOut::num (s.analysis.feelConf) << ", \"setGain\": " << JsonOut::num (s.analysis.setGain)
          << ", \"beat8\": " << JsonOut::arr (s.analysis.beat8.data(), 8) << ",\n     \"groups\": [";
        for (size_t gi = 0; gi < s.groups.size(); ++gi)
        {
            const auto& g = s.groups[gi];
            // A group whose role is NONE would be written with the name "?", which load reads back
            // as NONE and drops.
            o << (gi ? "," : "") << "\n      {\"id\": " << g.id << ", \"key\": " << JsonOut::str (g.key)
              << ", \"role\": \"" << roleName (g.role) << "\", \"bars\": " << JsonOut::num (g.a.bars)
              << ", \"hitRms\": " << JsonOut::num (g.a.hitRms) << ", \"density\": " << JsonOut::num (g.a.density)
              << ", \"peak\": " << JsonOut::num (g.a.peak) << ", \"bb2\": " << JsonOut::num (g.a.bb2)
              << ", \"bb4\": " << JsonOut::num (g.a.bb4) << ",\n       \"grid16\": " << JsonOut::arr (g.a.grid16.data(), 16)
              << ",\n       \"files\": [";
            for (size_t fi = 0; fi < g.files.size(); ++fi)
            {
                const auto& [path, f] = g.files[fi];
                // frames is written through an int64 String rather than num, so long files keep
                // their exact length instead of being rounded to six digits.
                o << (fi ? "," : "") << "\n        {\"file\": " << JsonOut::str (path) << ", \"raw\": " << JsonOut::str (path)
                  << ", \"sr\": " << f.sr << ", \"ch\": " << f.ch << ", \"bits\": " << f.bits << ", \"frames\": "
                  << juce::String ((juce::int64) f.frames) << ", \"bars\": " << JsonOut::num (f.bars)
                  << ", \"peak\": " << JsonOut::num (f.peak) << "}";
            }
            o << "]}";
        }
        o << "]}";
    }
    o << "\n  ]\n}\n";
    return o.toString();
}

juce::String writeAtomically (const juce::File& target, const juce::String& text)
{
    // The temporary file sits beside the target. On any early return, the TemporaryFile destructor
    // deletes it and the target is left untouched.
    juce::TemporaryFile tmp (target);
    {
        // The inner block closes the stream before the rename; without it, the file being moved
        // could still be open and unflushed.
        juce::FileOutputStream os (tmp.getFile());
        if (! os.openedOk())
            return "cannot write " + tmp.getFile().getFullPathName() + ": " + os.getStatus().getErrorMessage();
        // The text is written as UTF-8 with no byte-order mark, and line feeds as "\n".
        if (! os.writeText (text, false, false, "\n"))
            return "cannot write " + tmp.getFile().getFullPathName();
        os.flush();
        if (os.getStatus().failed())
            return "cannot write " + tmp.getFile().getFullPathName() + ": " + os.getStatus().getErrorMessage();
    }
    if (! tmp.overwriteTargetFileWithTemporary())
        return "cannot replace " + target.getFullPathName();
    return {};
}

// audio and fileBars must hold one entry per group, in the order of ms.groups, because both are
// indexed by g. Each group's result is stored and also collected, with its role, so that
// analyseSet sees the groups in the same order.
void analyseInto (ManifestSet& ms, const std::vector<std::vector<StemAudio>>& audio,
                  const std::vector<std::vector<double>>& fileBars)
{
    std::vector<GroupAnalysis> ga;
    std::vector<Role> roles;
    for (size_t g = 0; g < ms.groups.size(); ++g)
    {
        std::vector<const StemAudio*> ptrs;
        for (auto& a : audio[g])
            ptrs.push_back (&a);
        ms.groups[g].a = StemAnalyser::analyseGroup (ptrs, fileBars[g], ms.feel);
        ga.push_back (ms.groups[g].a);
        roles.push_back (ms.groups[g].role);
    }
    ms.analysis = StemAnalyser::analyseSet (ga, roles, ms.feel);
}
} // namespace zolt::stems
