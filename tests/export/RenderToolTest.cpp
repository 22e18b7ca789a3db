// kavrin-render: option parsing, level read-outs, and the built tool run on a
// small stem library made here (exit codes, reproducible output, levels).

#include "../../tools/kavrin-render/Loudness.h"
#include "../../tools/kavrin-render/Options.h"

#include "TestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

using namespace kavrinrender;

namespace
{
// Builds a tone with the same waveform on every channel. The length is fs * seconds rounded, so 5
// s at 48000 Hz gives 240000 samples. Sample i has phase 2π·hz·i/fs, so every channel starts at
// zero.
juce::AudioBuffer<float> sine (double fs, double seconds, double hz, float amplitude, int channels = 2)
{
    juce::AudioBuffer<float> b (channels, (int) std::lround (fs * seconds));
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (ch, i, amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / fs));
    return b;
}
} // namespace

// Passes one of each option through parseOptions and checks the matching field. An empty returned
// string means success. Both the "--name value" and "--name=value" forms are used, and
// "--master=-6" shows that a leading minus after '=' is read as the value.
TEST (RenderOptions, ParsesEveryOption)
{
    Options o;
    // The seed 4294967295 is the largest 32-bit value and must round-trip. The output path
    // contains a space to check that it stays a single argument.
    const auto e = parseOptions ({ "--genre", "house", "--tempo", "124.5", "--bars", "8", "--seed", "4294967295",
                                   "--feel", "4", "--rate", "44100", "--block", "256", "--master=-6", "--comp",
                                   "--room=0.7", "--out", "/tmp/x y", "--library", "/lib", "--stems", "--aux", "--midi", "-q" },
                                 o);
    ASSERT_TRUE (e.isEmpty()) << e;
    EXPECT_EQ (o.genre, "house");
    EXPECT_DOUBLE_EQ (o.tempo, 124.5);
    EXPECT_EQ (o.bars, 8);
    ASSERT_TRUE (o.seed.has_value());
    EXPECT_EQ (*o.seed, 4294967295u);
    EXPECT_EQ (o.feel, 4);
    EXPECT_DOUBLE_EQ (o.sampleRate, 44100.0);
    EXPECT_EQ (o.blockSize, 256);
    EXPECT_FLOAT_EQ (o.masterDb, -6.0f);
    // Per these checks, slot 0 takes --comp and slot 1 takes --room. A bare flag switches the
    // effect on and leaves its amount empty, while "=0.7" also stores an amount.
    EXPECT_TRUE (o.fxOn[0]);
    EXPECT_FALSE (o.fxAmount[0].has_value());
    EXPECT_TRUE (o.fxOn[1]);
    EXPECT_FLOAT_EQ (*o.fxAmount[1], 0.7f);
    EXPECT_FALSE (o.fxOn[2] || o.fxOn[3]);
    EXPECT_EQ (o.outDir, juce::File ("/tmp/x y"));
    EXPECT_EQ (o.library, juce::File ("/lib"));
    EXPECT_TRUE (o.stems && o.aux && o.midi && o.quiet);

    // With no arguments the defaults are genre trap, no seed, feel 0, bars 0 and no MIDI. An
    // explicit "--bars 0" is refused below, so 0 is reachable only as the default.
    Options d;
    ASSERT_TRUE (parseOptions ({}, d).isEmpty());
    EXPECT_EQ (d.genre, "trap");
    EXPECT_FALSE (d.seed.has_value());
    EXPECT_EQ (d.feel, 0);
    EXPECT_EQ (d.bars, 0);
    EXPECT_FALSE (d.midi);
}

TEST (RenderOptions, RejectsBadValues)
{
    // Each entry is one command line that must be refused with a non-empty message. The cases are
    // tempos of 39 and 301, trailing junk, a missing value, fractional bars, a seed one past the
    // 32-bit maximum, feel 3, nan and inf, an empty output path, an unknown option and a stray
    // positional word.
    const juce::StringArray bad[] = {
        { "--tempo", "39" },     { "--tempo", "301" },  { "--tempo", "12abc" }, { "--tempo" },
        { "--bars", "0" },       { "--bars", "2.5" },   { "--seed", "-1" },     { "--seed", "4294967296" },
        { "--feel", "3" },       { "--rate", "1000" },  { "--block", "8" },     { "--master", "13" },
        { "--comp=1.5" },        { "--room=x" },        { "--genre", "Trap!" }, { "--out", "" },
        { "--frobnicate" },      { "extra" },           { "--tempo", "nan" },   { "--rate", "inf" },
    };
    for (const auto& args : bad)
    {
        // A fresh Options for each case keeps fields filled by one failing parse out of the next.
        Options o;
        EXPECT_TRUE (parseOptions (args, o).isNotEmpty()) << args.joinIntoString (" ");
    }
}

TEST (RenderLevels, PeakAndIntegratedLoudness)
{
    // A stereo 1 kHz sine at -23 dBFS reads -23 LUFS (the reference case of the loudness standard).
    for (double fs : { 44100.0, 48000.0, 96000.0 })
    {
        // The amplitude 10^(-23/20) is about 0.0708 on both channels. The same signal is checked
        // at three rates so the weighting filters are exercised at each.
        const auto b = sine (fs, 5.0, 1000.0, std::pow (10.0f, -23.0f / 20.0f));
        EXPECT_NEAR (integratedLufs (b, fs), -23.0, 0.1) << fs;
        EXPECT_NEAR (peakDbfs (b), -23.0, 0.01);
    }
    // One channel only is 3 dB quieter; at 100 Hz the weighting's high-pass takes 1.17 dB off.
    auto mono = sine (48000.0, 5.0, 1000.0, std::pow (10.0f, -23.0f / 20.0f));
    // Clearing channel 1 halves the summed channel power, and 10·log10(0.5) ≈ -3.01 dB, so the
    // reading drops from -23 to -26.
    mono.clear (1, 0, mono.getNumSamples());
    EXPECT_NEAR (integratedLufs (mono, 48000.0), -26.0, 0.1);
    // An amplitude of 0.1 is -20 dBFS. The two channels' mean squares are 0.005 each and sum to
    // 0.01, which is -20 dB. Adding the -0.691 loudness offset and the 1.17 dB filter loss gives
    // about -21.86 LUFS.
    EXPECT_NEAR (integratedLufs (sine (48000.0, 5.0, 100.0, 0.1f), 48000.0), -20.0 - 0.691 - 1.17, 0.05);

    // Gating: a loud second followed by silence counts only the blocks that reach into the loud
    // second (seven full ones and three at 3/4, 1/2 and 1/4 of its energy).
    auto gated = sine (48000.0, 4.0, 1000.0, 0.1f);
    // Both channels are silenced after sample 48000, which is one second at 48 kHz. That leaves a
    // 1 s tone followed by 3 s of silence.
    gated.clear (0, 48000, gated.getNumSamples() - 48000);
    gated.clear (1, 48000, gated.getNumSamples() - 48000);
    // The standard uses 400 ms blocks every 100 ms. Blocks starting at 0 to 0.6 s lie inside the
    // tone, and those at 0.7, 0.8 and 0.9 s hold 3/4, 1/2 and 1/4 of it. Blocks that are fully
    // silent fall below the absolute gate. The mean energy is (7 + 1.5) / 10 = 0.85 of the tone,
    // so the reading is -20 + 10·log10(0.85) ≈ -20.71.
    EXPECT_NEAR (integratedLufs (gated, 48000.0), -20.0 + 10.0 * std::log10 (0.85), 0.05);

    juce::AudioBuffer<float> silent (2, 48000);
    silent.clear();
    // All-zero input yields negative infinity for both read-outs rather than a finite floor.
    EXPECT_TRUE (std::isinf (integratedLufs (silent, 48000.0)));
    EXPECT_TRUE (std::isinf (peakDbfs (silent)));
    // 0.2 s is shorter than one 400 ms block, so no block exists and the result is infinite even
    // though the signal is loud.
    EXPECT_TRUE (std::isinf (integratedLufs (sine (48000.0, 0.2, 1000.0, 0.5f), 48000.0))); // shorter than a block
}

//==============================================================================
// The built tool.

namespace
{
// The executable sits under the build tree given by the compile-time KAVRIN_BINARY_DIR. The
// fixture skips tool tests when this file is absent.
juce::File toolFile()
{
    return juce::File (KAVRIN_BINARY_DIR).getChildFile ("tools/kavrin-render");
}

struct ToolResult
{
    // Stays -1 when the process cannot start or the wait times out; in those cases output may be
    // empty or partial.
    int code = -1;
    juce::String output;
};

/** Runs the tool with HOME and XDG_DATA_HOME pointing at `home` (an empty folder: no user library). */
ToolResult runTool (const juce::StringArray& args, const juce::File& home, int timeoutMs = 600000)
{
    // env sets HOME and XDG_DATA_HOME to the empty test folder, so any per-user library lookup
    // finds nothing there. The tool path follows the assignments, then the caller's arguments.
    juce::StringArray cmd { "env", "HOME=" + home.getFullPathName(), "XDG_DATA_HOME=" + home.getFullPathName(),
                            toolFile().getFullPathName() };
    cmd.addArray (args);
    juce::ChildProcess p;
    ToolResult r;
    if (! p.start (cmd))
        return r;
    // The output is collected before waiting for the exit status. On a timeout the child is killed
    // and the code is left at -1.
    r.output = p.readAllProcessOutput();
    if (! p.waitForProcessToFinish (timeoutMs))
    {
        p.kill();
        return r;
    }
    r.code = (int) p.getExitCode();
    return r;
}

void writeWav (const juce::File& f, const juce::AudioBuffer<float>& b, double sr)
{
    // Creates missing parent folders and removes any earlier file before writing the buffer as
    // 24-bit WAV.
    f.getParentDirectory().createDirectory();
    f.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> w (
        wav.createWriterFor (new juce::FileOutputStream (f), sr, (unsigned int) b.getNumChannels(), 24, {}, 0));
    // A fatal assertion in a void helper returns only from this helper; the calling test carries
    // on, with the failure recorded.
    ASSERT_NE (w, nullptr);
    w->writeFromAudioSampleBuffer (b, 0, b.getNumSamples());
}

/** One drum part: hits on the given sixteenth steps of each bar. */
juce::AudioBuffer<float> drumPart (int role, double bpm, int bars, double sr, int variant)
{
    // The length is `bars` bars of four beats at 240/bpm seconds each. For example, 2 bars at 140
    // BPM and 44100 Hz gives 2·240/140·44100 = 151200 samples.
    const int n = (int) std::llround (bars * 240.0 / bpm * sr);
    juce::AudioBuffer<float> b (2, n);
    b.clear();
    // One sixteenth lasts 15/bpm seconds. At 140 BPM and 44100 Hz that is 4725 samples.
    const double step = 15.0 / bpm * sr;
    // The generator is seeded from role and variant, so the noise hits, and with them the library
    // files, come out identical on every run.
    juce::Random rng (1000 + role * 17 + variant);
    for (int s = 0; s < bars * 16; ++s)
    {
        // k is the step within the bar, from 0 to 15.
        const int k = s % 16;
        bool hit = false;
        // The role numbers index roleNames in makeLibrary. Roles 4 and 7 fall to the default
        // pattern. The parity of variant adds either a kick on step 7 or a default-role hit on
        // step 9.
        switch (role)
        {
            case 0: hit = (k == 0 || k == 10 || (variant % 2 == 1 && k == 7)); break; // KICK
            case 1: case 3: hit = (k == 4 || k == 12); break;                       // SNARE / CLAP
            case 2: hit = (k == 14); break;                                          // OFFSNARE
            case 5: hit = (k % 2 == 0); break;                                       // HAT
            case 6: hit = (k == 6 || k == 14); break;                                // OPENHAT
            default: hit = (k == 3 || k == 11 || (variant % 2 == 0 && k == 9)); break;
        }
        if (! hit)
            continue;
        const int start = (int) std::llround (s * step);
        // The hit is cut at the buffer end so a late hit never writes past n. A kick lasts 0.25 s,
        // an open hat 0.2 s and every other role 0.08 s.
        const int len = std::min (n - start, (int) (role == 0 ? 0.25 * sr : role == 6 ? 0.2 * sr : 0.08 * sr));
        for (int i = 0; i < len; ++i)
        {
            const double t = i / sr;
            // Each hit decays exponentially from 1. The rate is 12/s for kicks, 15/s for open hats
            // and 40/s for the rest.
            const double env = std::exp (-t * (role == 0 ? 12.0 : role == 6 ? 15.0 : 40.0));
            double v = 0.0;
            // A kick is a sine whose pitch falls from 130 Hz toward 50 Hz. Role 7 is a tone at 600
            // + 90·variant Hz. Every other role is noise in [-1, 1).
            if (role == 0)
                v = std::sin (2.0 * juce::MathConstants<double>::pi * (50.0 + 80.0 * std::exp (-t * 30.0)) * t);
            else if (role == 7)
                v = std::sin (2.0 * juce::MathConstants<double>::pi * (600.0 + 90.0 * variant) * t);
            else
                v = rng.nextFloat() * 2.0 - 1.0;
            // The same value is added to both channels, so overlapping hits sum rather than
            // replace each other. The 0.7 scale bounds each hit's magnitude by 0.7.
            for (int ch = 0; ch < 2; ++ch)
                b.addSample (ch, start + i, (float) (0.7 * env * v));
        }
    }
    return b;
}

/** A small library for the three standard genres, two sets each, in `dir`. */
juce::File makeLibrary (const juce::File& dir)
{
    struct SetSpec
    {
        const char* genre;
        int bpm;
        int feel;
    };
    // Two sets per genre. Each set's feel equals its genre's feelDefault below: 2 for trap and
    // rnb, 4 for house.
    const SetSpec specs[] = { { "trap", 140, 2 }, { "trap", 150, 2 }, { "rnb", 90, 2 },
                              { "rnb", 98, 2 },   { "house", 124, 4 }, { "house", 126, 4 } };
    // No set gets a role 4 group.
    const int roles[] = { 0, 1, 2, 3, 5, 6, 7 };
    const double sr = 44100.0;
    const int bars = 2;

    // DynamicObject is reference-counted. The var that wraps it when the manifest is serialised
    // holds the reference, as do the vars made for each nested object.
    auto* root = new juce::DynamicObject();
    root->setProperty ("root", "Drums");
    root->setProperty ("generated", "test fixture");
    juce::Array<juce::var> genres;
    for (auto [id, name, feel] : { std::tuple { "trap", "Trap", 2 }, std::tuple { "rnb", "RnB", 2 },
                                   std::tuple { "house", "House", 4 } })
    {
        auto* g = new juce::DynamicObject();
        g->setProperty ("id", id);
        g->setProperty ("name", name);
        g->setProperty ("feelDefault", feel);
        genres.add (juce::var (g));
    }
    root->setProperty ("genres", genres);

    juce::Array<juce::var> sets;
    // setNo runs from 0 to 5 across all six sets. It is passed as the variant so that no two sets
    // sound alike, and its parity alternates the pack names.
    int setNo = 0;
    for (const auto& s : specs)
    {
        auto* set = new juce::DynamicObject();
        const juce::String name = juce::String (s.genre) + " loop " + juce::String (setNo + 1);
        set->setProperty ("genre", s.genre);
        set->setProperty ("pack", "Fixture Pack " + juce::String (setNo % 2 + 1));
        set->setProperty ("name", name);
        set->setProperty ("bpm", s.bpm);
        set->setProperty ("feel", s.feel);
        set->setProperty ("setGain", 0.0);
        juce::Array<juce::var> groups;
        for (int role : roles)
        {
            const char* roleNames[] = { "KICK", "SNARE", "OFFSNARE", "CLAP", "RIM", "HAT", "OPENHAT", "PERC" };
            // The audio is written under Drums beside the manifest, while the manifest stores only
            // this path relative to that folder, for example "trap/0/KICK.wav".
            const auto rel = juce::String (s.genre) + "/" + juce::String (setNo) + "/" + roleNames[role] + ".wav";
            const auto audio = drumPart (role, s.bpm, bars, sr, setNo);
            writeWav (dir.getChildFile ("Drums").getChildFile (rel), audio, sr);

            auto* file = new juce::DynamicObject();
            file->setProperty ("file", rel);
            // These values describe what writeWav actually writes: 44100 Hz, two channels, 24 bits
            // and the buffer's frame count. The peak of 0.7 is the largest magnitude drumPart
            // scales to.
            file->setProperty ("sr", (int) sr);
            file->setProperty ("ch", 2);
            file->setProperty ("bits", 24);
            file->setProperty ("frames", audio.getNumSamples());
            file->setProperty ("bars", bars);
            file->setProperty ("peak", 0.7);
            auto* g = new juce::DynamicObject();
            // The id 1000 + setNo·20 + role is unique across the library because every role is
            // below 20.
            g->setProperty ("id", 1000 + setNo * 20 + role);
            g->setProperty ("key", rel);
            g->setProperty ("role", roleNames[role]);
            g->setProperty ("bars", bars);
            g->setProperty ("hitRms", -14.0);
            // Hats get density 0.5 and the other roles 0.2. Snare and clap get 0.8 for bb2 and
            // bb4, and the rest 0.1.
            g->setProperty ("density", role == 5 ? 0.5 : 0.2);
            g->setProperty ("bb2", (role == 1 || role == 3) ? 0.8 : 0.1);
            g->setProperty ("bb4", (role == 1 || role == 3) ? 0.8 : 0.1);
            g->setProperty ("peak", -3.0);
            g->setProperty ("files", juce::Array<juce::var> { juce::var (file) });
            groups.add (juce::var (g));
        }
        set->setProperty ("groups", groups);
        sets.add (juce::var (set));
        ++setNo;
    }
    root->setProperty ("sets", sets);

    const auto manifest = dir.getChildFile ("manifest.json");
    manifest.replaceWithText (juce::JSON::toString (juce::var (root)));
    // The manifest's path is what tests pass to --library.
    return manifest;
}

juce::Array<juce::File> wavsIn (const juce::File& dir, const juce::String& pattern = "*.wav")
{
    // The search is recursive and the result is sorted, so two output folders list their files in
    // the same order and can be compared index by index. The pattern lets callers select MIDI
    // files or particular name shapes.
    auto files = dir.findChildFiles (juce::File::findFiles, true, pattern);
    files.sort();
    return files;
}

juce::AudioBuffer<float> readWav (const juce::File& f)
{
    juce::WavAudioFormat wav;
    // If the file cannot be read, an empty buffer with no channels is returned, and the callers'
    // size checks then fail.
    std::unique_ptr<juce::AudioFormatReader> r (wav.createReaderFor (new juce::FileInputStream (f), true));
    juce::AudioBuffer<float> b;
    if (r != nullptr)
    {
        b.setSize ((int) r->numChannels, (int) r->lengthInSamples);
        r->read (&b, 0, (int) r->lengthInSamples, 0, true, true);
    }
    return b;
}

class RenderTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp means the test body never runs when the tool has not been built.
        if (! toolFile().existsAsFile())
            GTEST_SKIP() << "kavrin-render is not built";
    }
    // Each test gets its own temporary folder. The home folder inside it is not created here, so
    // each test creates it before running the tool.
    testsupport::TempDir tmp;
    juce::File home() const { return tmp.dir.getChildFile ("home"); }
};
} // namespace

TEST_F (RenderTool, ExitCodesForHelpBadOptionsAndMissingLibrary)
{
    home().createDirectory();
    auto r = runTool ({ "--help" }, home());
    EXPECT_EQ (r.code, exitOk);
    EXPECT_TRUE (r.output.contains ("--seed"));

    // 500 is outside the tempo range, so the tool must refuse it and the message must name the
    // option.
    r = runTool ({ "--tempo", "500" }, home());
    EXPECT_EQ (r.code, exitBadOptions);
    EXPECT_TRUE (r.output.contains ("--tempo")) << r.output;

    // A library path that does not exist gives the no-library code. The message must mention the
    // stems tool and a demo.
    r = runTool ({ "--library", tmp.dir.getChildFile ("nowhere").getFullPathName(), "--out",
                   tmp.dir.getChildFile ("out").getFullPathName() },
                 home());
    EXPECT_EQ (r.code, exitNoLibrary);
    EXPECT_TRUE (r.output.contains ("kavrin-stems")) << r.output;
    EXPECT_TRUE (r.output.contains (" demo")) << r.output;

    // An output folder that cannot exist (its parent is a file).
    testsupport::writeText (tmp.dir.getChildFile ("file"), "x");
    // The parent "file" is a regular file, so the output folder cannot be created.
    r = runTool ({ "--out", tmp.dir.getChildFile ("file/out").getFullPathName() }, home());
    EXPECT_EQ (r.code, exitUnwritable);
    EXPECT_TRUE (r.output.contains ("output folder")) << r.output;
}

TEST_F (RenderTool, MissingLibraryInTheUsualPlaces)
{
    // With no --library and an empty home, only system-wide places are left to search. The test is
    // skipped if such a folder exists, because the tool might find a library there.
    if (juce::File ("/usr/local/share/Brenwick").exists())
        GTEST_SKIP() << "a system-wide library is installed";
    home().createDirectory();
    const auto r = runTool ({ "--out", tmp.dir.getChildFile ("out").getFullPathName() }, home());
    EXPECT_EQ (r.code, exitNoLibrary) << r.output;
    EXPECT_TRUE (r.output.contains ("demo")) << r.output;
    // Nothing may be written anywhere under the temporary folder.
    EXPECT_TRUE (wavsIn (tmp.dir).isEmpty());
}

namespace
{
juce::StringArray fileNames (const juce::Array<juce::File>& files, const juce::File& root)
{
    juce::StringArray names;
    // Relative paths let two different output folders be compared by their file names.
    for (const auto& f : files)
        names.add (f.getRelativePathFrom (root));
    return names;
}

/** The lane table of a summary: the lines between the header and the next blank line. */
juce::String laneTable (const juce::String& output)
{
    // When the header is absent, fromFirstOccurrenceOf returns an empty string, so the result is
    // empty.
    return output.fromFirstOccurrenceOf ("#  ROLE", true, false).upToFirstOccurrenceOf ("\n\n", false, false);
}
} // namespace

TEST_F (RenderTool, SameSeedGivesIdenticalFilesAndOtherSeedsOtherLoops)
{
    const auto lib = makeLibrary (tmp.dir.getChildFile ("lib"));
    home().createDirectory();
    // The low rate of 24000 keeps the renders small. Stems, aux and MIDI are all on, so every kind
    // of output is compared.
    const auto common = juce::StringArray { "--library", lib.getFullPathName(), "--genre", "trap", "--tempo", "140",
                                            "--rate", "24000", "--stems", "--aux", "--midi", "--quiet" };

    juce::String outputs[3];
    juce::File dirs[3];
    // Runs 0 and 1 share seed 42 and must match byte for byte. Run 2 uses 43 and must differ.
    const char* seeds[] = { "42", "42", "43" };
    for (int k = 0; k < 3; ++k)
    {
        dirs[k] = tmp.dir.getChildFile ("out" + juce::String (k));
        auto args = common;
        args.addArray ({ "--seed", seeds[k], "--out", dirs[k].getFullPathName() });
        const auto r = runTool (args, home());
        ASSERT_EQ (r.code, exitOk) << r.output;
        outputs[k] = r.output;
        EXPECT_TRUE (r.output.contains ("Generate to hand-over")) << r.output;
        EXPECT_TRUE (r.output.contains ("LUFS")) << r.output;
    }

    const auto a = wavsIn (dirs[0]), b = wavsIn (dirs[1]);
    // At least 12 files must appear: the main file, eight buses, the mix and at least two stems.
    ASSERT_GE (a.size(), 1 + 8 + 1 + 2) << outputs[0]; // main, eight buses, mix and at least two stems
    EXPECT_EQ (fileNames (a, dirs[0]), fileNames (b, dirs[1]));
    // The loop runs over the shorter list so that a length mismatch, already reported above,
    // cannot index past the end.
    for (int i = 0; i < std::min (a.size(), b.size()); ++i)
    {
        juce::MemoryBlock x, y;
        a[i].loadFileAsData (x);
        b[i].loadFileAsData (y);
        // Whole files are compared, headers included, so any difference in metadata also fails the
        // test.
        EXPECT_TRUE (x == y) << a[i].getFileName();
    }
    EXPECT_EQ (laneTable (outputs[0]), laneTable (outputs[1]));

    // The MIDI files: the loop's beside the audio and one per stem, the same for the same seed.
    const auto midA = wavsIn (dirs[0], "*.mid"), midB = wavsIn (dirs[1], "*.mid");
    int stems = 0;
    // A stem is a WAV whose name contains " BPM " but which is neither a bus nor the MAIN file.
    // The expected number of MIDI files is one for the loop plus one per stem.
    for (const auto& f : wavsIn (dirs[0], "* BPM *.wav"))
        stems += f.getFileName().contains (" BUS ") || f.getFileName().endsWith (" MAIN.wav") ? 0 : 1;
    EXPECT_EQ (midA.size(), 1 + stems) << outputs[0];
    EXPECT_EQ (fileNames (midA, dirs[0]), fileNames (midB, dirs[1]));
    for (int i = 0; i < std::min (midA.size(), midB.size()); ++i)
    {
        juce::MemoryBlock x, y;
        midA[i].loadFileAsData (x);
        midB[i].loadFileAsData (y);
        EXPECT_TRUE (x == y) << midA[i].getFileName();
    }

    // Another seed: another loop (lanes or their audio differ).
    const auto c = wavsIn (dirs[2], "* MAIN.wav");
    ASSERT_EQ (c.size(), 1);
    const auto mainA = readWav (wavsIn (dirs[0], "* MAIN.wav")[0]);
    const auto mainC = readWav (c[0]);
    // The seeds count as different if the lane tables differ, the lengths differ, or any channel-0
    // sample differs by more than 1e-4. The sample loop runs only when the lengths match and stops
    // at the first difference.
    bool differs = laneTable (outputs[0]) != laneTable (outputs[2]) || mainA.getNumSamples() != mainC.getNumSamples();
    for (int i = 0; ! differs && i < mainA.getNumSamples(); ++i)
        differs = std::abs (mainA.getSample (0, i) - mainC.getSample (0, i)) > 1e-4f;
    EXPECT_TRUE (differs);
}

TEST_F (RenderTool, EveryStandardGenrePlaysBelowFullScale)
{
    const auto lib = makeLibrary (tmp.dir.getChildFile ("lib"));
    home().createDirectory();
    for (const char* genre : { "trap", "rnb", "house" })
    {
        const auto dir = tmp.dir.getChildFile (juce::String ("out-") + genre);
        const auto r = runTool ({ "--library", lib.getFullPathName(), "--genre", genre, "--seed", "7", "--rate",
                                  "24000", "--bars", "2", "--out", dir.getFullPathName(), "--quiet" },
                                home());
        ASSERT_EQ (r.code, exitOk) << genre << "\n" << r.output;
        const auto mains = wavsIn (dir, "* MAIN.wav");
        ASSERT_EQ (mains.size(), 1) << genre << "\n" << r.output;
        const auto audio = readWav (mains[0]);
        ASSERT_EQ (audio.getNumChannels(), 2);
        // Every genre is expected to render 2 bars at 140 BPM here, which is
        // llround(2·240/140·24000) = 82286 samples.
        const double tempo = 140.0;
        EXPECT_EQ (audio.getNumSamples(), (int) std::llround (2 * 240.0 / tempo * 24000.0)) << genre;
        // The larger of the two channel peaks must be audible, above 0.01, and must not exceed
        // full scale, 1.0.
        const float peak = std::max (audio.getMagnitude (0, 0, audio.getNumSamples()),
                                     audio.getMagnitude (1, 0, audio.getNumSamples()));
        EXPECT_GT (peak, 0.01f) << genre;
        EXPECT_LE (peak, 1.0f) << genre;
        EXPECT_GT (audio.getRMSLevel (0, 0, audio.getNumSamples()), 0.001f) << genre;
    }

    // The genre must exist in the library.
    const auto r = runTool ({ "--library", lib.getFullPathName(), "--genre", "polka", "--out",
                              tmp.dir.getChildFile ("x").getFullPathName() },
                            home());
    EXPECT_EQ (r.code, exitBadOptions);
    EXPECT_TRUE (r.output.contains ("trap")) << r.output;
}
TEST_F (RenderTool, MainOutputWithEffectsOffIsTheExportedMix)
{
    // Playing one pass of the loop through the processor must give exactly what the exporter
    // mixes from the same set: every onset in place, the loop start at full level.
    const auto lib = makeLibrary (tmp.dir.getChildFile ("lib"));
    home().createDirectory();
    const auto dir = tmp.dir.getChildFile ("out");
    // The odd rate of 32000 and the uneven block size of 333 test the processor path under
    // non-default settings.
    const auto r = runTool ({ "--library", lib.getFullPathName(), "--genre", "rnb", "--tempo", "96", "--seed", "11",
                              "--rate", "32000", "--block", "333", "--master", "-3", "--stems", "--out",
                              dir.getFullPathName(), "--quiet" },
                            home());
    ASSERT_EQ (r.code, exitOk) << r.output;
    const auto mains = wavsIn (dir, "* MAIN.wav");
    // "* BPM.wav" matches only names that end in "BPM.wav", so it picks the mix and excludes the
    // MAIN file and the stems.
    const auto mixes = wavsIn (dir, "* BPM.wav");
    ASSERT_EQ (mains.size(), 1) << r.output;
    ASSERT_EQ (mixes.size(), 1) << r.output;
    const auto main = readWav (mains[0]), mix = readWav (mixes[0]);
    ASSERT_EQ (main.getNumSamples(), mix.getNumSamples());
    ASSERT_GT (mix.getMagnitude (0, 0, mix.getNumSamples()), 0.01f);
    float worst = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < main.getNumSamples(); ++i)
            worst = std::max (worst, std::abs (main.getSample (ch, i) - mix.getSample (ch, i)));
    // The largest per-sample difference over both channels must be under 1e-5, close to float
    // rounding.
    EXPECT_LT (worst, 1e-5f);
}

TEST_F (RenderTool, EffectsShapeTheMainOutput)
{
    const auto lib = makeLibrary (tmp.dir.getChildFile ("lib"));
    home().createDirectory();
    juce::AudioBuffer<float> outs[2];
    for (int k = 0; k < 2; ++k)
    {
        const auto dir = tmp.dir.getChildFile ("out" + juce::String (k));
        juce::StringArray args { "--library", lib.getFullPathName(), "--seed", "5", "--rate", "24000", "--out",
                                 dir.getFullPathName(), "--quiet" };
        // The second run adds compression at 0.8, room with no amount, transient and tape at 0.6.
        // The first run leaves every effect off.
        if (k == 1)
            args.addArray ({ "--comp=0.8", "--room", "--transient", "--tape=0.6" });
        const auto r = runTool (args, home());
        ASSERT_EQ (r.code, exitOk) << r.output;
        const auto mains = wavsIn (dir, "* MAIN.wav");
        ASSERT_EQ (mains.size(), 1);
        outs[k] = readWav (mains[0]);
    }
    ASSERT_EQ (outs[0].getNumSamples(), outs[1].getNumSamples());
    EXPECT_GT (outs[1].getRMSLevel (0, 0, outs[1].getNumSamples()), 0.001f);
    float diff = 0.0f;
    for (int i = 0; i < outs[0].getNumSamples(); ++i)
        diff = std::max (diff, std::abs (outs[0].getSample (0, i) - outs[1].getSample (0, i)));
    // At least one channel-0 sample must differ by more than 0.01 between the dry and processed
    // renders.
    EXPECT_GT (diff, 0.01f);
}
