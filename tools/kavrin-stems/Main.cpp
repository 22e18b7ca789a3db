// kavrin-stems: builds the demo stem library, indexes a folder of the user's
// own stems, and renders demo groups natively at any tempo and rate.

#include "library/DemoLibrary.h"
#include "library/Platform.h"

#include <juce_events/juce_events.h>

#include <cstdio>

namespace
{
int usage()
{
    std::fputs ("usage:\n"
                "  kavrin-stems demo [DEST]\n"
                "  kavrin-stems index FOLDER [--out FILE]\n"
                "  kavrin-stems truth --manifest M --group ID --bpm BPM --rate SR --out FILE.wav\n",
                stderr);
    return 2;
}

juce::File argFile (const juce::String& s)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (s);
}

int fail (const juce::String& msg)
{
    std::fprintf (stderr, "kavrin-stems: %s\n", msg.toRawUTF8());
    return 1;
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI init;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    if (args.isEmpty())
        return usage();
    const auto verb = args[0];

    if (verb == "demo")
    {
        if (args.size() > 2)
            return usage();
        const auto dest = args.size() == 2 ? argFile (args[1]) : zolt::platform::userSupportFolder();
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
        if (args.size() != 2 && ! (args.size() == 4 && args[2] == "--out"))
            return usage();
        const auto folder = argFile (args[1]);
        const auto out = args.size() == 4 ? argFile (args[3]) : folder.getChildFile ("manifest.json");
        juce::StringArray warnings;
        const auto err = zolt::demo::index (folder, out, warnings);
        for (auto& w : warnings)
            std::fprintf (stderr, "kavrin-stems: %s\n", w.toRawUTF8());
        if (err.isNotEmpty())
            return fail (err);
        std::printf ("wrote %s\n", out.getFullPathName().toRawUTF8());
        return 0;
    }
    if (verb == "truth")
    {
        juce::String manifest, group, bpm, rate, out;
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
        if (manifest.isEmpty() || group.isEmpty() || bpm.isEmpty() || rate.isEmpty() || out.isEmpty()
            || ! group.containsOnly ("0123456789") || ! bpm.containsOnly ("0123456789.") || ! rate.containsOnly ("0123456789."))
            return usage();
        if (auto err = zolt::demo::renderTruth (argFile (manifest), group.getIntValue(), bpm.getDoubleValue(),
                                                rate.getDoubleValue(), argFile (out));
            err.isNotEmpty())
            return fail (err);
        return 0;
    }
    return usage();
}
