/*
 * Builds a fixed test pack on disk from the demo synthesiser's sets and records, for each file
 * written, what indexing should conclude about it. makeMessyPack looks up nine sets by genre and
 * feel through demoSet, then drives a Writer that renders groups with stem and writes them through
 * writeAudio, adding an Expected row per stem. One-shots, a MIDI file, a text file, a misnamed
 * stem and an off-grid percussion file get "skip:" rows instead. The Writer keeps only the first
 * write error, and expected.tsv is written only when there was none; readExpected parses that
 * table back.
 */
#include "kavrin-stems/MessyPack.h"

#include "kavrin-stems/DemoSynth.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace zolt::stems
{
namespace
{
using demo::GroupPlan;
using demo::SetPlan;

/** Writes audio in the format the extension names (WAV, AIFF or FLAC, 24 bits), with
    metadata (WAV only). */
bool writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double sr,
                 const juce::StringPairArray& metadata = {})
{
    // The parent folders are made first; if that fails, nothing is written.
    if (! file.getParentDirectory().createDirectory())
        return false;
    // A FileOutputStream opened on an existing file appends to it, so any old file is removed
    // first to keep a rerun from stacking audio behind stale bytes.
    file.deleteFile();
    std::unique_ptr<juce::AudioFormat> format;
    // The extension is compared in lower case, and anything other than .aif, .aiff or .flac is
    // written as WAV.
    const auto ext = file.getFileExtension().toLowerCase();
    if (ext == ".aif" || ext == ".aiff")
        format = std::make_unique<juce::AiffAudioFormat>();
    else if (ext == ".flac")
        format = std::make_unique<juce::FlacAudioFormat>();
    else
        format = std::make_unique<juce::WavAudioFormat>();
    auto os = std::make_unique<juce::FileOutputStream> (file);
    if (! os->openedOk())
        return false;
    std::unique_ptr<juce::AudioFormatWriter> w (
        format->createWriterFor (os.get(), sr, (unsigned int) audio.getNumChannels(), 24, metadata, 0));
    if (w == nullptr)
        return false;
    // Once the writer exists it owns the stream and deletes it with itself. If createWriterFor
    // fails, the unique_ptr still owns and closes the stream.
    os.release();
    return w->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

/** A group of a demo set, tiled to the set's longest group (stems of a loop come equally long). */
juce::AudioBuffer<float> stem (const SetPlan& set, const GroupPlan& g)
{
    // Uses the longest group of the whole set, so every stem of one loop comes out the same length
    // even when a group's own pattern is shorter.
    double bars = 0.0;
    for (const auto& other : set.groups)
        bars = std::max (bars, other.bars);
    const auto one = demo::synthesiseGroup (set, g, set.bpm, set.sampleRate);
    // Loop length in samples is bars × 4 beats × 60 s / bpm × rate. For example, 2 bars at 120 BPM
    // and 44100 Hz gives 2 × 240 / 120 × 44100 = 176400.
    const auto len = (int) std::llround (bars * 240.0 / set.bpm * set.sampleRate);
    juce::AudioBuffer<float> out (2, len);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < len; ++i)
            out.setSample (c, i, one.getSample (c, i % one.getNumSamples()));
    return out;
}

/** The n-th demo set of a genre in a feel. */
const SetPlan* demoSet (const char* genre, int feel, int n)
{
    // n counts down only on matches, so n = 0 returns the first match in plan order and n = 1 the
    // second. Fewer matches than n + 1 gives nullptr.
    for (const auto& s : demo::plan())
        if (s.genre == genre && s.feel == feel && n-- == 0)
            return &s;
    return nullptr;
}

// The first group of the set playing role, or nullptr when the set has none.
const GroupPlan* groupOf (const SetPlan& s, Role role)
{
    for (const auto& g : s.groups)
        if (g.role == role)
            return &g;
    return nullptr;
}

// Collects rows into the caller's vector while writing files under root; error holds the first
// failed write and is never overwritten.
struct Writer
{
    juce::File root;
    std::vector<Expected>& out;
    juce::String error;

    // Roles the set has no group for are skipped with no row. A failed write still adds its row,
    // because the caller checks error before using the table.
    void loop (const SetPlan& s, const juce::String& setLabel, int bpm, int feel,
               const std::vector<std::pair<Role, juce::String>>& files, const juce::StringPairArray& meta = {})
    {
        for (const auto& [role, rel] : files)
        {
            const auto* g = groupOf (s, role);
            if (g == nullptr)
                continue;
            if (! writeAudio (root.getChildFile (rel), stem (s, *g), s.sampleRate, meta) && error.isEmpty())
                error = "cannot write " + root.getChildFile (rel).getFullPathName();
            out.push_back ({ rel, roleName (role), bpm, feel, setLabel });
        }
    }

    // Skipped files carry tempo and feel 0 and an empty set label.
    void skipped (const juce::String& rel, const juce::String& kind) { out.push_back ({ rel, "skip:" + kind, 0, 0, {} }); }

    // Writes audio without adding a row; each caller pairs it with skipped where the file should
    // be reported.
    void audio (const juce::String& rel, const juce::AudioBuffer<float>& a, double sr)
    {
        if (! writeAudio (root.getChildFile (rel), a, sr) && error.isEmpty())
            error = "cannot write " + root.getChildFile (rel).getFullPathName();
    }
};

/** A one-shot: the first hit of a demo group, 0.4 s. */
juce::AudioBuffer<float> oneShot (const SetPlan& s, Role role)
{
    const auto* g = groupOf (s, role);
    // The buffer is cleared, so a missing role, or a render shorter than 0.4 s, leaves silence
    // behind.
    juce::AudioBuffer<float> a (2, (int) (0.4 * s.sampleRate));
    a.clear();
    if (g != nullptr)
    {
        const auto full = demo::synthesiseGroup (s, *g, s.bpm, s.sampleRate);
        for (int c = 0; c < 2; ++c)
            a.copyFrom (c, 0, full, c, 0, std::min (a.getNumSamples(), full.getNumSamples()));
    }
    return a;
}
} // namespace

juce::String makeMessyPack (const juce::File& folder, std::vector<Expected>* expectedOut)
{
    // An existing folder counts as success here.
    if (! folder.createDirectory())
        return "cannot create " + folder.getFullPathName();
    std::vector<Expected> expected;
    Writer w { folder, expected, {} };

    const auto* trapA = demoSet ("trap", 4, 0);
    const auto* trapB = demoSet ("trap", 4, 1);
    const auto* trapHalf = demoSet ("trap", 2, 0);
    const auto* houseA = demoSet ("house", 4, 0);
    const auto* houseB = demoSet ("house", 4, 1);
    const auto* houseC = demoSet ("house", 4, 2);
    const auto* houseD = demoSet ("house", 4, 3);
    const auto* rnbA = demoSet ("rnb", 2, 0);
    const auto* rnbB = demoSet ("rnb", 2, 1);
    // All nine sets must exist before anything is written under the folder.
    if (! trapA || ! trapB || ! trapHalf || ! houseA || ! houseB || ! houseC || ! houseD || ! rnbA || ! rnbB)
        return "the demo plan lacks the sets the messy pack is made of";

    // 1. "<Pack> - <Loop> - <Role>", the tempo in a folder of its own, a genre folder above.
    {
        // The tempo gets a folder of its own, e.g. ".../Trap Loops/140 BPM/" for a set at 140.
        const juce::String base = "Dusty Tapes Vol 1/Trap Loops/" + juce::String (trapA->bpm) + " BPM/";
        w.loop (*trapA, "dusty-a", trapA->bpm, 4,
                { { KICK, base + "Dusty Tapes - Night Ride - Kick.wav" },
                  { SNARE, base + "Dusty Tapes - Night Ride - Snare.wav" },
                  { HAT, base + "Dusty Tapes - Night Ride - Hi Hat Closed.wav" },
                  { OPENHAT, base + "Dusty Tapes - Night Ride - Hi Hat Open.wav" },
                  { PERC, base + "Dusty Tapes - Night Ride - Perc.wav" } });
        const juce::String base2 = "Dusty Tapes Vol 1/Trap Loops/" + juce::String (trapB->bpm) + " BPM/";
        w.loop (*trapB, "dusty-b", trapB->bpm, 4,
                { { KICK, base2 + "Dusty Tapes - Cold Lane - BD.wav" },
                  { CLAP, base2 + "Dusty Tapes - Cold Lane - Clap.wav" },
                  { HAT, base2 + "Dusty Tapes - Cold Lane - HH.wav" },
                  { RIM, base2 + "Dusty Tapes - Cold Lane - Rimshot.wav" } });
        // a half-time loop labelled with the tempo a producer sets: 2 x its own, and "Half Time"
        const juce::String base3 = "Dusty Tapes Vol 1/Trap Loops/Half Time/";
        // The name shows twice the set's tempo (a set at 70 becomes "140 BPM Half Time"), while
        // the row keeps the set's own tempo with feel 2.
        const auto label = juce::String (trapHalf->bpm * 2) + " BPM Half Time";
        w.loop (*trapHalf, "dusty-half", trapHalf->bpm, 2,
                { { KICK, base3 + "Slow Smoke " + label + " - Kick.wav" },
                  { SNARE, base3 + "Slow Smoke " + label + " - Snare Roll.wav" },
                  { HAT, base3 + "Slow Smoke " + label + " - Hats.wav" } });
        // one-shots, a MIDI file, names that say no role
        const juce::String shots = "Dusty Tapes Vol 1/Trap One Shots/";
        // Each one-shot is written and then listed as skipped, so the indexer is expected to leave
        // it out.
        w.audio (shots + "Kicks/Kick 01.wav", oneShot (*trapA, KICK), trapA->sampleRate);
        w.skipped (shots + "Kicks/Kick 01.wav", "one-shot");
        w.audio (shots + "Kicks/Kick 02.wav", oneShot (*trapB, KICK), trapB->sampleRate);
        w.skipped (shots + "Kicks/Kick 02.wav", "one-shot");
        w.audio (shots + "Snares/Snare 01.wav", oneShot (*trapA, SNARE), trapA->sampleRate);
        w.skipped (shots + "Snares/Snare 01.wav", "one-shot");
        // The bytes of the .mid file written below, stored as is.
        static const unsigned char midi[] = { 'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
                                              'M', 'T', 'r', 'k', 0, 0, 0, 4, 0, 0xff, 0x2f, 0 };
        // No audio is written to the MIDI folder, so it has to be created here.
        folder.getChildFile ("Dusty Tapes Vol 1/MIDI/Night Ride.mid").getParentDirectory().createDirectory();
        folder.getChildFile ("Dusty Tapes Vol 1/MIDI/Night Ride.mid").replaceWithData (midi, sizeof midi);
        w.skipped ("Dusty Tapes Vol 1/MIDI/Night Ride.mid", "midi");
        folder.getChildFile ("Dusty Tapes Vol 1/License.txt").replaceWithText ("for the test suite\n");
        w.skipped ("Dusty Tapes Vol 1/License.txt", "not-audio");
        // The name contains "Kick" but the file holds the hat stem, so the indexer is expected to
        // reject it as a role it cannot trust.
        const auto mislabeled = base + "Dusty Tapes - Night Ride - Kickstart Loop.wav";
        w.audio (mislabeled, stem (*trapA, *groupOf (*trapA, HAT)), trapA->sampleRate);
        w.skipped (mislabeled, "role");
    }

    // 2. "<Loop>_<bpm>_<ABBR>", a folder per loop under a genre folder; one loop in FLAC.
    {
        // Each loop gets its own folder, and its stems are named by abbreviation with the spaces
        // removed from the loop name.
        auto abbr = [&] (const SetPlan& s, const juce::String& loop, const juce::String& label, const char* ext) {
            const auto dir = "Night Shift Kit/House/" + loop + "/";
            // For "Deep Water" at 124 BPM, KCK becomes "Night Shift Kit/House/Deep
            // Water/DeepWater_124_KCK.wav".
            const auto stemOf = [&] (const char* a) { return dir + loop.removeCharacters (" ") + "_" + juce::String (s.bpm) + "_" + a + ext; };
            w.loop (s, label, s.bpm, 4,
                    { { KICK, stemOf ("KCK") }, { CLAP, stemOf ("CLP") }, { HAT, stemOf ("HH") }, { OPENHAT, stemOf ("OH") },
                      { SHAKER, stemOf ("SHKR") }, { PERC, stemOf ("PERC") }, { RIM, stemOf ("RIM") } });
        };
        abbr (*houseA, "Deep Water", "night-a", ".wav");
        // The same layout as the first loop but in FLAC, which writeAudio picks from the
        // extension.
        abbr (*houseB, "Late Train", "night-b", ".flac");
    }

    // 3. "<Loop> <bpm>bpm <Role>", two loops side by side in one folder, AIFF.
    {
        auto side = [&] (const SetPlan& s, const juce::String& loop, const juce::String& label) {
            // Both loops share one folder, e.g. "Velvet Keys/RnB Grooves/Silk Road 90bpm Snr.aif"
            // for a set at 90.
            const auto stemOf = [&] (const char* r) { return "Velvet Keys/RnB Grooves/" + loop + " " + juce::String (s.bpm) + "bpm " + r + ".aif"; };
            w.loop (s, label, s.bpm, 2,
                    { { KICK, stemOf ("Kick") }, { SNARE, stemOf ("Snr") }, { HAT, stemOf ("Hat") }, { CLAP, stemOf ("Clap") },
                      { PERC, stemOf ("Top") } });
        };
        side (*rnbA, "Silk Road", "velvet-a");
        side (*rnbB, "Low Light", "velvet-b");
    }

    // 4. Tempo in the ACID metadata only; 5. no tempo anywhere (estimated from length and onsets).
    {
        juce::StringPairArray acid;
        // The tempo appears only in the WAV's ACID chunk, not in any path.
        acid.set (juce::WavAudioFormat::acidTempo, juce::String (houseC->bpm));
        double bars = 0.0;
        for (const auto& g : houseC->groups)
            bars = std::max (bars, g.bars);
        // The beat count follows from the same longest group that stem() tiles to: 2 bars give 8
        // beats.
        acid.set (juce::WavAudioFormat::acidBeats, juce::String ((int) std::lround (bars * 4)));
        acid.set (juce::WavAudioFormat::acidNumerator, "4");
        acid.set (juce::WavAudioFormat::acidDenominator, "4");
        w.loop (*houseC, "deep-meta", houseC->bpm, 4,
                { { KICK, "Deep Cuts/house/Stems/Sunday/Kick.wav" }, { HAT, "Deep Cuts/house/Stems/Sunday/Hat.wav" },
                  { CLAP, "Deep Cuts/house/Stems/Sunday/Clap.wav" }, { SHAKER, "Deep Cuts/house/Stems/Sunday/Shaker.wav" } },
                acid);
        // Nothing in the path or the file names a tempo, so it has to be estimated from the audio.
        w.loop (*houseD, "deep-plain", houseD->bpm, 4,
                { { KICK, "Deep Cuts/house/Stems/Unlabelled/Kick.wav" }, { HAT, "Deep Cuts/house/Stems/Unlabelled/Hat.wav" },
                  { CLAP, "Deep Cuts/house/Stems/Unlabelled/Clap.wav" }, { PERC, "Deep Cuts/house/Stems/Unlabelled/Perc.wav" } });
        // a tempo-less "loop" of hits off any grid: its bar count cannot be told
        juce::Random rng (7);
        const double sr = 44100.0;
        // The length of two bars at 124 BPM and 44100 Hz: 2 × 240 / 124 × 44100 ≈ 170709.7,
        // rounded to 170710 samples.
        juce::AudioBuffer<float> odd (1, (int) std::lround (2 * 240.0 / 124.0 * sr));
        odd.clear();
        for (int h = 0; h < 11; ++h)
        {
            // Starts are drawn from [0, length − 4000), so every 3000-sample burst ends inside the
            // buffer. Bursts are noise decaying with a 300-sample time constant.
            const int at = (int) (rng.nextFloat() * (float) (odd.getNumSamples() - 4000));
            for (int i = 0; i < 3000; ++i)
                odd.addSample (0, at + i, 0.6f * std::exp (-i / 300.0f) * (rng.nextFloat() * 2.0f - 1.0f));
        }
        w.audio ("Deep Cuts/house/Stems/Odd/Perc.wav", odd, sr);
        // This row expects the file to be set aside as ambiguous rather than given a role.
        w.skipped ("Deep Cuts/house/Stems/Odd/Perc.wav", "ambiguous");
    }

    // A failed write returns before the table is made, so a broken pack has no expected.tsv.
    if (w.error.isNotEmpty())
        return w.error;
    // The header row is the line that readExpected skips.
    juce::String tsv ("file\twhat\tbpm\tfeel\tset\n");
    for (const auto& e : expected)
        tsv << e.file << "\t" << e.what << "\t" << e.bpm << "\t" << e.feel << "\t" << e.set << "\n";
    if (! folder.getChildFile ("expected.tsv").replaceWithText (tsv))
        return "cannot write " + folder.getChildFile ("expected.tsv").getFullPathName();
    if (expectedOut != nullptr)
        *expectedOut = expected;
    return {};
}

std::vector<Expected> readExpected (const juce::File& tsv)
{
    std::vector<Expected> out;
    juce::StringArray lines;
    lines.addLines (tsv.loadFileAsString());
    // Starts at 1 to skip the header.
    for (int i = 1; i < lines.size(); ++i)
    {
        const auto cols = juce::StringArray::fromTokens (lines[i], "\t", "");
        // Lines with fewer than five columns are dropped. Tempo and feel are parsed with
        // getIntValue, which yields 0 for text that is not a number.
        if (cols.size() >= 5)
            out.push_back ({ cols[0], cols[1], cols[2].getIntValue(), cols[3].getIntValue(), cols[4] });
    }
    return out;
}
} // namespace zolt::stems
