/*
 * Writes test audio to disk and builds a small stem library from it. Library owns a temporary
 * folder and a Manifest rooted there: addSet appends a StemSet and returns its index, and addGroup
 * passes each buffer to writeAudio under that root, records it as a StemFile, then rebuilds the
 * manifest's index. addHits, addTone and stereo make the buffers, and barSamples turns bars at a
 * tempo into samples, taking four beats to a bar.
 */
#pragma once
// Helpers of the render tests: writing audio files with the framework's
// writers, a small in-memory stem library on disk, and synthetic drum material.

#include "TestSupport.h"
#include "library/Manifest.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace rendertest
{
enum class Format { wav, flac, ogg };

inline bool writeAudio (const juce::File& f, const juce::AudioBuffer<float>& audio, double sr,
                        Format format = Format::wav, int bits = 24)
{
    // The old file is deleted because the output stream would otherwise add to an existing file's
    // end.
    f.getParentDirectory().createDirectory();
    f.deleteFile();
    std::unique_ptr<juce::AudioFormat> fmt;
    int quality = 0;
    switch (format)
    {
        case Format::wav: fmt = std::make_unique<juce::WavAudioFormat>(); break;
        case Format::flac: fmt = std::make_unique<juce::FlacAudioFormat>(); break;
        // The Ogg Vorbis writer is given 16 bits and a quality index, whatever bit depth the
        // caller asked for.
        case Format::ogg: fmt = std::make_unique<juce::OggVorbisAudioFormat>(); bits = 16; quality = 8; break;
    }
    auto* stream = new juce::FileOutputStream (f);
    if (! stream->openedOk())
    {
        delete stream;
        return false;
    }
    std::unique_ptr<juce::AudioFormatWriter> w (fmt->createWriterFor (stream, sr, (unsigned) audio.getNumChannels(),
                                                                       bits, {}, quality));
    if (w == nullptr)
    {
        // On failure the writer has not taken the stream, so it is freed here; on success the
        // writer owns it.
        delete stream;
        return false;
    }
    return w->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

/** Decaying noise bursts (2 ms linear attack, about 15 ms decay) at the given positions. */
inline void addHits (juce::AudioBuffer<float>& b, const std::vector<std::int64_t>& at, float amp, unsigned seed = 7)
{
    // The fixed seed gives the same buffer on every run. One generator serves all hits, so each
    // hit gets different noise.
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    const int n = b.getNumSamples();
    for (auto p : at)
        for (int t = 0; t < 4800; ++t)
        {
            const auto idx = p + t;
            if (idx < 0 || idx >= n)
                break;
            // Traced: the envelope rises linearly over 96 samples, then decays with a 720-sample
            // time constant; at t = 96 it is exp(-96/720) ≈ 0.875.
            const float env = (t < 96 ? (float) t / 96.0f : 1.0f) * std::exp (-(float) t / 720.0f);
            const float v = amp * env * u (rng);
            // The right channel gets 0.8 of the left, so the stereo is not identical in both
            // channels.
            for (int ch = 0; ch < b.getNumChannels(); ++ch)
                b.addSample (ch, (int) idx, v * (ch == 0 ? 1.0f : 0.8f));
        }
}

inline void addTone (juce::AudioBuffer<float>& b, double cyclesPerSample, float amp)
{
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int t = 0; t < b.getNumSamples(); ++t)
            b.addSample (ch, t, amp * (float) std::sin (2.0 * juce::MathConstants<double>::pi * cyclesPerSample * t));
}

// Example: 4 bars at 150 BPM and 48 kHz give 4 × 240 / 150 × 48000 = 307200 samples.
inline std::int64_t barSamples (double bars, double bpm, double sr) { return std::llround (bars * 240.0 / bpm * sr); }

/** A stem library in a temporary folder, built in memory. */
struct Library
{
    testsupport::TempDir tmp;
    zolt::Manifest m;
    // Group ids start at 1 and run across all sets of the library.
    int nextId = 1;

    Library() { m.root = tmp.dir; }

    int addSet (const juce::String& genre, int bpm, int feel = 2, float setGain = 0.0f)
    {
        zolt::StemSet s;
        s.genre = genre;
        s.pack = "Pack";
        s.name = "Set" + juce::String ((int) m.sets.size());
        s.bpm = bpm;
        s.feel = feel;
        s.setGain = setGain;
        m.sets.push_back (s);
        return (int) m.sets.size() - 1;
    }

    /** Adds a group with files written from the buffers; returns its id. fileBars 0 = the group's bars. */
    int addGroup (int set, zolt::Role role, double bars, const std::vector<juce::AudioBuffer<float>>& files,
                  double sr = 48000.0, float hitRms = -20.0f, double fileBars = 0.0, Format format = Format::wav)
    {
        zolt::StemGroup g;
        g.id = nextId++;
        g.role = role;
        g.bars = bars;
        g.hitRms = hitRms;
        int i = 0;
        for (const auto& audio : files)
        {
            zolt::StemFile f;
            const char* ext = format == Format::wav ? ".wav" : format == Format::flac ? ".flac" : ".ogg";
            f.file = "Drums/g" + juce::String (g.id) + "_" + juce::String (i++) + ext;
            f.sr = (int) sr;
            f.frames = audio.getNumSamples();
            f.bars = fileBars;
            f.ch = audio.getNumChannels();
            // WAV is written at 32 bits and FLAC at 24; Ogg is set to 16 inside writeAudio.
            writeAudio (m.root.getChildFile (f.file), audio, sr, format, format == Format::wav ? 32 : 24);
            g.files.push_back (f);
        }
        m.sets[(size_t) set].groups.push_back (g);
        // The index is rebuilt after each group so lookups by the returned id find it.
        m.buildIndex();
        return g.id;
    }
};

inline juce::AudioBuffer<float> stereo (std::int64_t len)
{
    juce::AudioBuffer<float> b (2, (int) len);
    // A new AudioBuffer's samples are not initialised, so the buffer is cleared before hits are
    // added into it.
    b.clear();
    return b;
}
} // namespace rendertest
