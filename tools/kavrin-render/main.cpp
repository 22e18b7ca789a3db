// kavrin-render: generates one loop with the instrument's own processor, plays
// it through processBlock under a host play head at the chosen tempo, and
// writes the main output (after the effects) as WAV; optionally the stems and
// mix through the exporter, the eight role outputs and the loop's hits as MIDI.
// Prints a summary.

#include "Loudness.h"
#include "Options.h"

#include "export/Export.h"
#include "export/MidiExport.h"
#include "library/Manifest.h"
#include "library/Platform.h"
#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

using namespace kavrinrender;

namespace
{
// The product folder name, used both by the redirect layout and for the default manifest lookup.
constexpr const char* kProduct = "Brenwick Kavrin";

void out (const juce::String& s) { std::cout << s << std::endl; }
void err (const juce::String& s) { std::cerr << "kavrin-render: " << s << std::endl; }

/** A host transport that the renderer moves forward block by block. */
struct RenderPlayHead final : juce::AudioPlayHead
{
    // run updates these fields before each processBlock call.
    double bpm = 120.0;
    double ppq = 0.0;
    juce::int64 samples = 0;
    bool playing = false;

    // The time signature is always 4/4 and the time in seconds always 0; ppq, sample position and
    // the playing flag are whatever run last set.
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo p;
        p.setBpm (bpm);
        p.setPpqPosition (ppq);
        p.setTimeInSamples (samples);
        p.setTimeInSeconds (0.0);
        p.setIsPlaying (playing);
        p.setTimeSignature (TimeSignature { 4, 4 });
        return p;
    }
};

/** The manifest a --library path names: the file itself, or manifest.json inside a folder. */
juce::File manifestFrom (const juce::File& path)
{
    return path.isDirectory() ? path.getChildFile ("manifest.json") : path;
}

/** Lets the processor find a library given on the command line: a private data folder whose
    product folder links to the library's own folder (so relative paths in the manifest hold). */
struct LibraryRedirect
{
    juce::File home;

    // Builds home/<vendor>/<product> under the temporary folder, with a random hex suffix so
    // concurrent runs stay apart, then points XDG_DATA_HOME at home. Returns an error text, or an
    // empty string on success.
    juce::String setUp (const juce::File& manifest)
    {
        home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getChildFile ("kavrin-render-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        const auto product = home.getChildFile ("Brenwick").getChildFile (kProduct);
        // Only the vendor folder is created here; the product entry below it becomes either a link
        // or a real folder.
        if (! product.getParentDirectory().createDirectory().wasOk())
            return "cannot create a temporary folder under " + home.getParentDirectory().getFullPathName();

        const auto source = manifest.getParentDirectory();
        bool ok = true;
        // A file named manifest.json means the whole library folder can be linked as the product
        // folder. Otherwise a real folder is built holding links to the manifest's siblings, with
        // the manifest itself linked under the name manifest.json.
        if (manifest.getFileName() == "manifest.json")
            ok = source.createSymbolicLink (product, true);
        else
        {
            ok = product.createDirectory().wasOk();
            for (const auto& entry : source.findChildFiles (juce::File::findFilesAndDirectories, false))
                if (ok && entry.getFileName() != "manifest.json")
                    ok = entry.createSymbolicLink (product.getChildFile (entry.getFileName()), true);
            ok = ok && manifest.createSymbolicLink (product.getChildFile ("manifest.json"), true);
        }
        if (! ok)
            return "cannot link the library into " + product.getFullPathName();

        ::setenv ("XDG_DATA_HOME", home.getFullPathName().toRawUTF8(), 1);
        return {};
    }

    // home is still empty when setUp never ran, which happens without --library, so nothing is
    // touched.
    ~LibraryRedirect()
    {
        if (home != juce::File())
        {
            // Remove the links only, never what they point at.
            const auto product = home.getChildFile ("Brenwick").getChildFile (kProduct);
            // The product entry is a link when the whole folder was linked, and a folder of links
            // otherwise.
            if (product.isSymbolicLink())
                product.deleteFile();
            else
                for (const auto& entry : product.findChildFiles (juce::File::findFilesAndDirectories, false))
                    entry.deleteFile();
            // Children go before their parents because deleting a directory with deleteFile only
            // works once it is empty.
            product.deleteFile();
            home.getChildFile ("Brenwick").deleteFile();
            home.deleteFile();
        }
    }
};

/** True when a file can be created in the folder (which is made if missing). */
bool canWriteInto (const juce::File& dir)
{
    // Creates the folder when it is missing, then writes and flushes a probe; the write fails when
    // either the open or the flushed status fails.
    if (! dir.isDirectory() && ! dir.createDirectory().wasOk())
        return false;
    // A non-existent name is used so the probe never overwrites a file already in the folder.
    const auto probe = dir.getNonexistentChildFile (".kavrin-render-probe", "", false);
    juce::FileOutputStream os (probe);
    const bool ok = os.openedOk() && os.writeText ("ok", false, false, nullptr);
    os.flush();
    const bool flushed = ok && os.getStatus().wasOk();
    probe.deleteFile();
    return flushed;
}

// value is in the parameter's own range and is converted to 0..1; an unknown id or a parameter
// that is not ranged is skipped without notice.
void setParam (VOVEZIVIVProcessor& p, const juce::String& id, float value)
{
    if (auto* param = dynamic_cast<juce::RangedAudioParameter*> (p.parameters.getParameter (id)))
        param->setValueNotifyingHost (param->convertTo0to1 (value));
}

juce::String dbText (double db)
{
    // One decimal place; infinities, such as a silent peak, print as -inf.
    return std::isfinite (db) ? juce::String (db, 1) : juce::String ("-inf");
}

juce::String legalName (juce::String s)
{
    // Slashes become dashes before legalisation, so "Snare / Clap" becomes "Snare - Clap".
    return juce::File::createLegalFileName (s.replace ("/", "-"));
}

juce::String pad (const juce::String& s, int width)
{
    // Truncates to width or pads with spaces: pad ("ROLE", 10) adds six spaces.
    return s.length() >= width ? s.substring (0, width) : s + juce::String::repeatedString (" ", width - s.length());
}

// Steps in order: check the output folder, redirect the library, build the processor, check the
// genre, prepare, set parameters, generate, wait for the render, play, write the files, print the
// summary. Returns an ExitCode.
int run (const Options& o)
{
    // Output folder first: a run that cannot write anything should not render.
    if (! canWriteInto (o.outDir))
    {
        err ("can't write to the output folder " + o.outDir.getFullPathName());
        return exitUnwritable;
    }

    // Declared before the processor so it outlives it; its destructor removes the links on every
    // return path.
    LibraryRedirect redirect;
    if (o.library != juce::File())
    {
        const auto manifest = manifestFrom (o.library);
        if (! manifest.existsAsFile())
        {
            err ("no stem library at " + o.library.getFullPathName() + " (no manifest.json found)");
            err ("install the demo library with: " + zolt::platform::demoInstallCommand());
            return exitNoLibrary;
        }
        if (auto e = redirect.setUp (manifest); e.isNotEmpty())
        {
            err (e);
            return exitNoLibrary;
        }
    }

    // Built only after the redirect has set XDG_DATA_HOME, since manifestOk is checked straight
    // after construction.
    auto proc = std::make_unique<VOVEZIVIVProcessor>();
    if (! proc->manifestOk)
    {
        // The message names the manifest that was looked for: either the one given on the command
        // line or the default location.
        const auto looked = o.library != juce::File() ? manifestFrom (o.library)
                                                      : zolt::Manifest::defaultFile (kProduct);
        err ("no usable stem library (looked for " + looked.getFullPathName() + ")");
        err ("install the demo library with: " + zolt::platform::demoInstallCommand());
        return exitNoLibrary;
    }

    juce::StringArray genres;
    // Genres come from the loaded sets, without duplicates, both to check --genre and to list the
    // choices.
    for (const auto& s : proc->manifest.sets)
        genres.addIfNotAlreadyThere (s.genre);
    if (! genres.contains (o.genre))
    {
        err ("the library has no genre '" + o.genre + "'; available: " + genres.joinIntoString (", "));
        return exitBadOptions;
    }

    const double sr = o.sampleRate;
    const int block = o.blockSize;
    const bool verbose = ! o.quiet;

    // Host set-up: all nine stereo outputs, the chosen rate, a play head at the tempo (stopped).
    RenderPlayHead head;
    // The tempo is set while playing is still false; playing switches on only for the play loop.
    head.bpm = o.tempo;
    proc->setPlayHead (&head);
    proc->setRateAndBufferSizeDetails (sr, block);
    proc->prepareToPlay (sr, block);

    // Parameters are set after prepareToPlay; every effect gets an explicit on or off, and an
    // amount only when one was given.
    setParam (*proc, "intbpm", (float) o.tempo);
    setParam (*proc, "master", o.masterDb);
    for (int i = 0; i < 4; ++i)
    {
        setParam (*proc, "fx" + juce::String (i) + "on", o.fxOn[(size_t) i] ? 1.0f : 0.0f);
        if (o.fxAmount[(size_t) i])
            setParam (*proc, "fx" + juce::String (i), *o.fxAmount[(size_t) i]);
    }

    // At least two channels, so the main-pair copy below always has a source.
    const int channels = std::max (proc->getTotalNumOutputChannels(), 2);
    juce::AudioBuffer<float> io (channels, block);
    juce::MidiBuffer midi;
    io.clear();
    proc->processBlock (io, midi); // the processor takes the tempo from the play head

    // A negative nextInt wraps into the unsigned range (-1 becomes 4294967295); the seed is
    // printed so the run can be repeated with --seed.
    const std::uint32_t seed = o.seed ? *o.seed : (std::uint32_t) juce::Random::getSystemRandom().nextInt();
    proc->setSeedForTesting ((juce::int64) seed);
    proc->feelMode = o.feel;
    proc->setGenre (o.genre);

    if (verbose)
        out ("Generating " + o.genre + " at " + juce::String (o.tempo, 2) + " BPM, seed " + juce::String (seed) + " ...");

    const auto t0 = juce::Time::getMillisecondCounterHiRes();
    proc->generate();
    // No lanes means the generator picked nothing for this genre and tempo, and there is nothing
    // to render.
    if (proc->genState.lanes.empty())
    {
        err ("the generator found no stems for '" + o.genre + "' at this tempo");
        return exitRenderFailed;
    }

    // Wait for the newest render to be handed over, pumping the message loop.
    auto* mm = juce::MessageManager::getInstance();
    // Five minutes; a dot line is printed each second meanwhile.
    const double timeoutMs = 300000.0;
    double nextDot = t0 + 1000.0;
    // Waits until a set exists, no renders are pending, and the set's generation equals the newest
    // one requested, so an earlier render cannot end the wait.
    while (! (proc->currentSet != nullptr && proc->rendersPending.load() == 0
              && proc->currentSet->generation == (std::uint32_t) proc->renderGeneration.load()))
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();
        if (now - t0 > timeoutMs)
        {
            err ("the render did not finish within " + juce::String ((int) (timeoutMs / 1000)) + " s");
            return exitRenderFailed;
        }
        if (verbose && now > nextDot)
        {
            out ("  rendering ... " + juce::String ((now - t0) / 1000.0, 1) + " s");
            nextDot += 1000.0;
        }
        mm->runDispatchLoopUntil (5);
    }
    const double handOverMs = juce::Time::getMillisecondCounterHiRes() - t0;
    const auto set = proc->currentSet; // kept alive for the export below

    // Play: one bar of pre-roll (discarded) so the loop start sounds at full level,
    // then the requested bars, locked to the play head's bar grid.
    const int bars = o.bars > 0 ? o.bars : set->bars;
    // At 140 BPM and 48 kHz a bar is round(82285.7) = 82286 samples.
    const auto barSamples = (juce::int64) std::llround (240.0 / o.tempo * sr);
    const auto preRoll = barSamples;
    // The total is rounded once instead of multiplying barSamples, to avoid rounding per bar: 3
    // bars at 140 BPM give 246857, not 3 × 82286 = 246858.
    const auto total = (juce::int64) std::llround (bars * 240.0 / o.tempo * sr);
    // Buffer sizes are int, so very long renders stop here.
    if (total > (juce::int64) std::numeric_limits<int>::max() / 2)
    {
        err ("too many bars to hold in memory");
        return exitBadOptions;
    }

    juce::AudioBuffer<float> mainOut (2, (int) total);
    // Channels past the main pair, taken in pairs; 18 channels give 8 buses.
    const int auxBuses = (channels - 2) / 2;
    // With --aux off this buffer has no channels, so the aux copy below does nothing.
    juce::AudioBuffer<float> auxOut (o.aux ? auxBuses * 2 : 0, o.aux ? (int) total : 0);
    mainOut.clear();
    auxOut.clear();

    head.playing = true;
    int lastPercent = -1;
    // pos starts one bar before the loop start; the pre-roll blocks run through the processor but
    // are not stored.
    for (juce::int64 pos = -preRoll; pos < total;)
    {
        // The last block is shortened so exactly total samples are produced.
        const int n = (int) std::min<juce::int64> (block, total - pos);
        // samples counts from the start of the pre-roll, while ppq counts from the loop start, so
        // the pre-roll's first block at 140 BPM has ppq ≈ -4.0.
        head.samples = pos + preRoll;
        head.ppq = (double) pos / sr * o.tempo / 60.0;
        // Wraps io's channel pointers at length n without copying.
        juce::AudioBuffer<float> view (io.getArrayOfWritePointers(), channels, n);
        proc->processBlock (view, midi);

        // Copy the part of the block at or after the loop start.
        const int skip = (int) std::clamp<juce::int64> (-pos, 0, n);
        if (skip < n)
        {
            const int dst = (int) (pos + skip);
            for (int ch = 0; ch < 2; ++ch)
                mainOut.copyFrom (ch, dst, view, ch, skip, n - skip);
            for (int ch = 0; ch < auxOut.getNumChannels(); ++ch)
                auxOut.copyFrom (ch, dst, view, ch + 2, skip, n - skip);
        }
        pos += n;

        if (verbose && pos > 0)
        {
            const int percent = (int) (100 * pos / total);
            // Prints once each time the percentage enters a new quarter.
            if (percent / 25 != lastPercent / 25)
            {
                out ("  playing ... " + juce::String (percent) + " %");
                lastPercent = percent;
            }
        }
        // Handles pending messages without waiting.
        mm->runDispatchLoopUntil (0);
    }
    head.playing = false;

    // Files.
    const auto mixes = proc->liveMixes();
    const auto variant = proc->exportVariant (mixes);
    const auto folder = zolt::Exporter::folderFor (*set, o.outDir);
    const auto base = zolt::Exporter::baseName (*set, variant);
    juce::Array<juce::File> files;
    bool mainFloat = false;

    const auto cannotWrite = [] { err ("can't write to the output folder: " + zolt::Exporter::lastError); };
    // The file listed is the one Exporter::lastWritten reports after the write.
    if (! zolt::Exporter::writeWav (folder.getChildFile (base + " MAIN.wav"), mainOut, sr, set->bpm, bars, o.outDir))
    {
        cannotWrite();
        return exitUnwritable;
    }
    files.add (zolt::Exporter::lastWritten);
    // Recorded so the summary can say the main output was written as float.
    mainFloat = zolt::Exporter::lastWasFloat;

    if (o.aux)
        for (int b = 0; b < auxBuses; ++b)
        {
            // A two-channel view of aux pair b, without copying.
            juce::AudioBuffer<float> bus (auxOut.getArrayOfWritePointers() + 2 * b, 2, (int) total);
            // b + 1 because bus name 0 is the main output.
            const auto name = legalName (VOVEZIVIVProcessor::kBusNames[(size_t) b + 1]);
            if (! zolt::Exporter::writeWav (folder.getChildFile (base + " BUS " + name + ".wav"), bus, sr, set->bpm, bars,
                                            o.outDir))
            {
                cannotWrite();
                return exitUnwritable;
            }
            files.add (zolt::Exporter::lastWritten);
        }

    const float masterDb = o.masterDb;
    if (o.stems)
    {
        const auto mix = zolt::Exporter::writeMix (*set, &mixes, masterDb, folder, variant, o.outDir);
        if (mix == juce::File())
        {
            cannotWrite();
            return exitUnwritable;
        }
        files.add (mix);
        const auto stems = zolt::Exporter::writeAllLanes (*set, &mixes, masterDb, folder, variant, o.outDir);
        int audible = 0;
        // Counts lanes that are present and not muted, treating lanes past the end of mixes as
        // unmuted; fewer stem files than that means a write failed.
        for (size_t i = 0; i < set->lanes.size(); ++i)
            if (set->lanes[i] != nullptr && (i >= mixes.size() || ! mixes[i].muted))
                ++audible;
        if (stems.size() < audible)
        {
            cannotWrite();
            return exitUnwritable;
        }
        files.addArray (stems);
    }
    if (o.midi)
    {
        const auto loopMidi = zolt::MidiExport::writeLoop (*set, &mixes, folder, variant, o.outDir);
        if (loopMidi == juce::File())
        {
            cannotWrite();
            return exitUnwritable;
        }
        files.add (loopMidi);
        // With the stems: each stem's hits beside it, one track each (as a lane dragged with Alt).
        for (int i = 0; o.stems && i < (int) set->lanes.size(); ++i)
        {
            if (set->lanes[(size_t) i] == nullptr || (i < (int) mixes.size() && mixes[(size_t) i].muted))
                continue;
            const auto lane = zolt::MidiExport::writeLane (*set, i, &mixes, folder, variant, o.outDir);
            if (lane == juce::File())
            {
                cannotWrite();
                return exitUnwritable;
            }
            files.add (lane);
        }
    }

    // Summary.
    const auto lanes = proc->lanesForUI();
    out ("");
    out ("Loop: " + zolt::genreDisplay (set->state.genre) + " " + zolt::Exporter::shortId (*set) + ", "
         + juce::String (set->bpm, 2) + " BPM, feel " + juce::String (set->state.feel) + ", " + juce::String (set->bars)
         + (set->bars == 1 ? " bar" : " bars") + ", seed " + juce::String (seed) + " (loop seed "
         + juce::String (set->state.seed) + "), " + juce::String ((int) sr) + " Hz, trim " + dbText (set->trimDb) + " dB");
    out ("");
    out (pad ("#", 3) + pad ("ROLE", 10) + pad ("SET", 28) + pad ("PACK", 22) + pad ("SRC BPM", 9) + pad ("TIER", 6)
         + pad ("STRETCH", 9) + "GAIN");
    for (size_t i = 0; i < lanes.size(); ++i)
    {
        const auto& l = lanes[i];
        // A role index outside the known range prints as "?".
        const auto role = (l.role >= 0 && l.role < zolt::kNumRoles) ? juce::String (zolt::roleName ((zolt::Role) l.role))
                                                                     : juce::String ("?");
        // A lane listed in the UI may have no rendered audio in the set; it is marked in the
        // table.
        const bool rendered = i < set->lanes.size() && set->lanes[i] != nullptr;
        out (pad (juce::String ((int) i + 1), 3) + pad (role, 10) + pad (l.setName, 27) + " " + pad (l.pack, 21) + " "
             + pad (juce::String (l.setBpm), 9) + pad (juce::String (l.tier), 6) + pad (juce::String (l.stretch, 3), 9)
             + dbText (l.gainDb) + " dB" + (rendered ? "" : "  (not rendered)"));
    }
    if (proc->statusMessage.isNotEmpty())
        out ("Note: " + proc->statusMessage);
    out ("");
    // Peak and loudness are measured on the stored main buffer only, without the pre-roll.
    out ("Output: peak " + dbText (peakDbfs (mainOut)) + " dBFS, loudness " + dbText (integratedLufs (mainOut, sr))
         + " LUFS, " + juce::String (bars) + (bars == 1 ? " bar" : " bars") + (mainFloat ? " (above 0 dBFS: 32-bit float)" : ""));
    out ("Generate to hand-over: " + juce::String ((int) std::lround (handOverMs)) + " ms");
    out ("Files in " + folder.getFullPathName() + ":");
    for (const auto& f : files)
        out ("  " + f.getFileName());

    // The play head is a local, so it is detached before the processor goes.
    proc->setPlayHead (nullptr);
    proc.reset();
    return exitOk;
}
} // namespace

// Options are parsed before the GUI framework starts, so --help and bad arguments exit without
// initialising it.
int main (int argc, char* argv[])
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    Options o;
    if (auto e = parseOptions (args, o); e.isNotEmpty())
    {
        err (e);
        std::cerr << "Try 'kavrin-render --help'." << std::endl;
        return exitBadOptions;
    }
    if (o.help)
    {
        std::cout << usageText();
        return exitOk;
    }

    juce::ScopedJuceInitialiser_GUI framework;
    const int code = run (o);
    // Singletons are deleted while the framework initialiser is still alive, before it goes out of
    // scope.
    juce::DeletedAtShutdown::deleteAll();
    return code;
}
