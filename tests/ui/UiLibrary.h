/*
 * Builds a throwaway stem library on disk for UI tests and deletes it again when the object is
 * destroyed. The constructor takes the manifest path from the manifest module's default location.
 * It then writes one WAV per genre and role through writeLoop, building the manifest JSON by hand
 * in the same loop, so each group entry names the file just written. Group ids run from 1 to 12
 * across all genres in write order. The manifest text is written last, after every loop file
 * exists.
 */
#pragma once
// A small stem library installed where the processor looks for it (under the
// test's private XDG_DATA_HOME): three genres, each with one set of kick,
// snare, hat and percussion loops made of decaying sine bursts.

#include "library/Manifest.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace uitest
{
class UiLibrary
{
public:
    UiLibrary()
    {
        manifestFile = zolt::Manifest::defaultFile ("Brenwick Kavrin");
        // folder is the manifest's own directory, so the destructor's recursive delete removes the
        // manifest and every loop together.
        folder = manifestFile.getParentDirectory();
        drums = folder.getChildFile ("Drums");
        drums.createDirectory();

        struct Genre
        {
            const char* id;
            const char* name;
            int bpm;
        };
        // Each genre's bpm sets the length of its loops in writeLoop and is also written as the
        // set's "bpm" field, so the audio and the manifest agree.
        const Genre genres[] = { { "trap", "Trap", 140 }, { "rnb", "R&B", 90 }, { "house", "House", 124 } };
        // writeLoop chooses rhythm and pitch by index: 0 is the kick pattern, 1 the snare, 2 the
        // hat and 3 the percussion, so this order must match those branches.
        const char* roles[] = { "KICK", "SNARE", "HAT", "PERC" };
        juce::String sets;
        int id = 1;
        for (const auto& g : genres)
        {
            juce::String groups;
            for (int r = 0; r < 4; ++r)
            {
                // The same relative path, for example trap/KICK.wav, names the file under Drums
                // and goes into the manifest entry.
                const auto rel = juce::String (g.id) + "/" + roles[r] + ".wav";
                writeLoop (drums.getChildFile (rel), g.bpm, r);
                if (groups.isNotEmpty())
                    groups << ",";
                // Every group declares two bars, which matches the two-bar length writeLoop
                // renders at the genre's tempo.
                groups << R"({"id":)" << id++ << R"(,"role":")" << roles[r] << R"(","bars":2,"files":[{"file":")" << rel
                       << R"("}]})";
            }
            if (sets.isNotEmpty())
                sets << ",";
            sets << R"({"genre":")" << g.id << R"(","pack":"Test Pack","name":")" << g.name << R"( Set","bpm":)"
                 << g.bpm << R"(,"groups":[)" << groups << "]}";
        }
        juce::String genreList;
        for (const auto& g : genres)
            genreList << (genreList.isEmpty() ? "" : ",") << R"({"id":")" << g.id << R"(","name":")" << g.name << R"("})";
        manifestFile.replaceWithText (R"({"genres":[)" + genreList + R"(],"sets":[)" + sets + "]}");
    }

    // Deleting the folder removes everything the constructor created, including the manifest.
    ~UiLibrary() { folder.deleteRecursively(); }

    juce::File manifestFile, folder, drums;

private:
    // Writes a two-bar stereo 24-bit WAV at 48 kHz; each bar is 240/bpm seconds, so at 140 BPM the
    // length is round(2 × 240/140 × 48000) = 164571 samples.
    static void writeLoop (const juce::File& file, int bpm, int role)
    {
        file.getParentDirectory().createDirectory();
        const double sr = 48000.0;
        const int len = (int) std::llround (2.0 * 240.0 / bpm * sr);
        juce::AudioBuffer<float> buf (2, len);
        buf.clear();
        // Hits per bar: hat 8, kick 2, snare 2, percussion 4.
        const int hitsPerBar = role == 2 ? 8 : role == 0 ? 2 : role == 1 ? 2 : 4;
        // Each hit gets an equal slot over both bars; a 140 BPM kick has 164571 / 4 ≈ 41142.9
        // samples per slot.
        const double hitLen = len / (2.0 * hitsPerBar);
        const double freq = role == 0 ? 55.0 : role == 1 ? 190.0 : role == 2 ? 5000.0 : 800.0;
        for (int h = 0; h < 2 * hitsPerBar; ++h)
        {
            // The snare is shifted by half a slot so it falls between the kick's hits.
            const int start = (int) (h * hitLen + (role == 1 ? hitLen / 2 : 0.0));
            // A burst stops at the end of its slot or of the buffer, whichever comes first, so
            // bursts never overlap or run past the end.
            for (int k = 0; k < (int) hitLen && start + k < len; ++k)
            {
                // Half-amplitude sine with an exponential decay whose time constant is 40 ms (0.04
                // × 48000 = 1920 samples).
                const float v = 0.5f * (float) (std::exp (-k / (sr * 0.04)) * std::sin (2.0 * juce::MathConstants<double>::pi * freq * k / sr));
                buf.setSample (0, start + k, v);
                buf.setSample (1, start + k, v);
            }
        }
        juce::WavAudioFormat wav;
        // juce::FileOutputStream writes onto the end of an existing file, so any old file is
        // removed first.
        file.deleteFile();
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (file), sr, 2, 24, {}, 0));
        // When no writer can be created, the file is left unwritten and no error is reported.
        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer (buf, 0, len);
    }
};
} // namespace uitest
