// kavrin-stems: builds the demo stem library, indexes folders of drum stems
// (sample packs as they come), renders demo groups natively at any tempo and
// rate, and makes the messy test pack and the real-kit pack (loops played from
// installed recorded drum kits, with their truth at any tempo).

#include "kavrin-stems/DemoSynth.h"
#include "kavrin-stems/MessyPack.h"
#include "kavrin-stems/PackIndex.h"
#include "kavrin-stems/RealKit.h"
#include "library/Manifest.h"
#include "library/Platform.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace
{
// Prints the synopsis to stderr and returns 2, which main passes back for every malformed command
// line, so callers can tell bad usage (2) from a failed operation (1).
int usage()
{
    std::fputs ("usage:\n"
                "  kavrin-stems demo [DEST]\n"
                "  kavrin-stems index FOLDER [--genre G] [--out FILE] [--dry-run] [--merge] [--assume-bars N]\n"
                "  kavrin-stems truth --manifest M --group ID --bpm BPM --rate SR --out FILE.wav\n"
                "  kavrin-stems messy DEST\n"
                "  kavrin-stems realkit DEST [--kit NAME]...\n",
                stderr);
    return 2;
}

// Relative arguments are resolved against the current working directory at call time.
juce::File argFile (const juce::String& s)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (s);
}

// Returns 1 so that each verb can report an error with a single `return fail (err)`.
int fail (const juce::String& msg)
{
    std::fprintf (stderr, "kavrin-stems: %s\n", msg.toRawUTF8());
    return 1;
}
} // namespace

int main (int argc, char** argv)
{
    // The initialiser lives until main returns, so the JUCE work done by every verb below runs
    // while it is in place.
    juce::ScopedJuceInitialiser_GUI init;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    if (args.isEmpty())
        return usage();
    const auto verb = args[0];

    if (verb == "demo")
    {
        // DEST is optional. Without it, the library goes to the platform's user support folder,
        // and any further argument is a usage error.
        if (args.size() > 2)
            return usage();
        const auto dest = args.size() == 2 ? argFile (args[1]) : zolt::platform::userSupportFolder();
        // Used only for the elapsed seconds in the summary: the difference of two millisecond
        // counter readings, divided by 1000.
        const auto t0 = juce::Time::getMillisecondCounterHiRes();
        zolt::demo::InstallReport rep;
        if (auto err = zolt::demo::install (dest, &rep); err.isNotEmpty())
            return fail (err);
        std::printf ("demo library: %d sets, %d groups, %d files, %.1f MB in %.1f s\n  %s\n", rep.sets, rep.groups,
                     rep.files, (double) rep.bytes / 1.0e6, (juce::Time::getMillisecondCounterHiRes() - t0) / 1000.0,
                     rep.manifest.getFullPathName().toRawUTF8());
        return 0;
    }
    if (verb == "index")
    {
        // The folder must be the first argument, so a leading option such as `index --merge`
        // counts as a missing folder.
        if (args.size() < 2 || args[1].startsWith ("--"))
            return usage();
        const auto folder = argFile (args[1]);
        // Unless --out is given, the manifest goes to manifest.json inside the indexed folder
        // itself.
        auto out = folder.getChildFile ("manifest.json");
        zolt::stems::IndexOptions opt;
        for (int i = 2; i < args.size(); ++i)
        {
            const auto& k = args[i];
            const bool hasValue = i + 1 < args.size();
            // An option that takes a value consumes the next argument only when there is one.
            // --assume-bars also needs plain digits, so "-2" or "4.5" fall through to usage.
            if (k == "--out" && hasValue)
                out = argFile (args[++i]);
            else if (k == "--genre" && hasValue)
                opt.genre = args[++i];
            else if (k == "--assume-bars" && hasValue && args[i + 1].containsOnly ("0123456789"))
                opt.assumeBars = args[++i].getIntValue();
            else if (k == "--dry-run")
                opt.dryRun = true;
            else if (k == "--merge")
                opt.merge = true;
            else
                return usage();
        }
        // The progress bar is drawn only on a terminal, because its carriage-return redraws would
        // otherwise fill a redirected log.
        const bool terminal = isatty (fileno (stderr)) != 0;
        if (terminal)
            opt.progress = [] (int done, int total) {
                // With done 15 of total 60, filled is 15*40/60 = 10 characters and the bar reads
                // 25%. A total of 0 draws a full bar at 100% instead of dividing by zero.
                const int width = 40, filled = total > 0 ? done * width / total : width;
                std::fprintf (stderr, "\r[%s%s] %3d%%", std::string ((size_t) filled, '#').c_str(),
                              std::string ((size_t) (width - filled), '.').c_str(), total > 0 ? done * 100 / total : 100);
                std::fflush (stderr);
            };
        zolt::stems::IndexReport report;
        const auto err = zolt::stems::indexFolder (folder, out, opt, report);
        if (terminal)
            std::fputs ("\r\033[K", stderr);
        // A dry run prints only the report table to stdout. Skipped files and vanished groups are
        // listed only for a real run, and they appear even when indexing then fails.
        if (opt.dryRun)
            std::fputs (report.table().toRawUTF8(), stdout);
        else
        {
            for (const auto& s : report.skipped)
                std::fprintf (stderr, "kavrin-stems: %s: %s; skipped\n", s.file.toRawUTF8(), s.reason.toRawUTF8());
            for (const auto& v : report.vanished)
                std::fprintf (stderr, "kavrin-stems: group %s is gone\n", v.toRawUTF8());
        }
        if (err.isNotEmpty())
            return fail (err);
        if (! opt.dryRun)
        {
            int groups = 0;
            for (const auto& s : report.sets)
                groups += (int) s.groups.size();
            std::printf ("wrote %s: %d sets, %d groups", out.getFullPathName().toRawUTF8(), (int) report.sets.size(), groups);
            // The id counts are meaningful only when merging into an existing manifest, so they
            // are printed just then.
            if (opt.merge)
                std::printf (" (%d ids kept, %d new, %d gone)", report.keptIds, report.newIds, report.vanished.size());
            std::printf ("\n");
        }
        return 0;
    }
    if (verb == "messy")
    {
        if (args.size() != 2)
            return usage();
        if (auto err = zolt::stems::makeMessyPack (argFile (args[1])); err.isNotEmpty())
            return fail (err);
        std::printf ("wrote %s\n", argFile (args[1]).getFullPathName().toRawUTF8());
        return 0;
    }
    if (verb == "realkit")
    {
        // After DEST, only "--kit NAME" pairs are accepted. A stray token or a trailing --kit is a
        // usage error, and giving no kits passes an empty list to the installer.
        if (args.size() < 2 || args[1].startsWith ("--"))
            return usage();
        juce::StringArray kits;
        for (int i = 2; i < args.size(); ++i)
        {
            if (args[i] != "--kit" || i + 1 >= args.size())
                return usage();
            kits.add (args[++i]);
        }
        const auto t0 = juce::Time::getMillisecondCounterHiRes();
        zolt::demo::InstallReport rep;
        if (auto err = zolt::realkit::install (argFile (args[1]), kits, &rep); err.isNotEmpty())
            return fail (err);
        std::printf ("real-kit pack: %d sets, %d groups, %d files, %.1f MB in %.1f s\n  %s\n", rep.sets, rep.groups,
                     rep.files, (double) rep.bytes / 1.0e6, (juce::Time::getMillisecondCounterHiRes() - t0) / 1000.0,
                     rep.manifest.getFullPathName().toRawUTF8());
        return 0;
    }
    if (verb == "truth")
    {
        juce::String manifest, group, bpm, rate, out;
        // Arguments are read as strict key/value pairs from index 1. An odd count is rejected, and
        // a repeated key keeps its last value.
        for (int i = 1; i < args.size(); i += 2)
        {
            if (i + 1 >= args.size())
                return usage();
            const auto& k = args[i];
            const auto& v = args[i + 1];
            if (k == "--manifest") manifest = v;
            else if (k == "--group") group = v;
            else if (k == "--bpm") bpm = v;
            else if (k == "--rate") rate = v;
            else if (k == "--out") out = v;
            else return usage();
        }
        // The character checks reject negative numbers, exponents and non-numeric text before the
        // values are converted.
        if (manifest.isEmpty() || group.isEmpty() || bpm.isEmpty() || rate.isEmpty() || out.isEmpty()
            || ! group.containsOnly ("0123456789") || ! bpm.containsOnly ("0123456789.") || ! rate.containsOnly ("0123456789."))
            return usage();
        // a real-kit group re-plays its notes; any other group is taken for a demo group
        bool realKit = false;
        {
            zolt::Manifest m;
            // The manifest is read here only to choose a renderer; an empty result from load means
            // success. If it fails to load, or the group is absent, realKit stays false, and the
            // demo renderer reports whatever is wrong.
            if (m.load (argFile (manifest)).isEmpty())
                if (const auto* g = m.group (group.getIntValue()))
                    realKit = g->key.startsWith ("realkit");
        }
        // Both renderers share one signature, so the conditional yields a single function pointer.
        const auto render = realKit ? zolt::realkit::renderTruth : zolt::demo::renderTruth;
        if (auto err = render (argFile (manifest), group.getIntValue(), bpm.getDoubleValue(), rate.getDoubleValue(), argFile (out));
            err.isNotEmpty())
            return fail (err);
        return 0;
    }
    // Any unknown verb ends in usage.
    return usage();
}
