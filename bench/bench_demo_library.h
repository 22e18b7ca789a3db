#pragma once
// The demo library for benchmarks that measure on it: synthesised into a temporary folder
// (as "kavrin-stems demo DEST" does) on first use, once per program, removed at exit.

#include "kavrin-stems/DemoSynth.h"
#include "library/Manifest.h"

#include <juce_core/juce_core.h>

namespace benchdemo
{
struct Demo
{
    juce::File dir;
    zolt::Manifest m;
    bool ok = false;

    explicit Demo (const char* folderName)
    {
        dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (folderName, "");
        zolt::demo::InstallReport rep;
        ok = zolt::demo::install (dir, &rep).isEmpty() && m.load (rep.manifest).isEmpty();
    }
    ~Demo() { dir.deleteRecursively(); }
};

/** The one demo library of this program; folderName names its temporary folder. */
inline const Demo& demoLibrary (const char* folderName)
{
    static Demo d (folderName);
    return d;
}
} // namespace benchdemo
