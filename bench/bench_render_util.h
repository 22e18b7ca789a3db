/*
 * Builds synthetic drum audio and registers it as stem files in a manifest for the render
 * benchmarks. hitSound synthesises one hit from a seeded generator, onePart lays out a fixed beat
 * pattern for one hit type, and pattern mixes those events into a looping stereo buffer at a
 * tempo. addSet runs that chain for each part, writes each result as a 32-bit stereo WAV under the
 * manifest root, records the set and then rebuilds the manifest's index.
 */
#pragma once
// Synthetic drum material and a temporary stem library for the render benchmarks.

#include "library/Manifest.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace benchrender
{
// Samples in n bars of four beats, where 240 is 4 beats times 60 seconds; at 120 bpm and 48000 Hz,
// one bar is 2 s, or 96000 samples.
inline std::int64_t bars (double n, double bpm, double sr) { return std::llround (n * 240.0 / bpm * sr); }

// The enumerator order matters: addSet uses a hit's integer value to index its role table and to
// build its file name.
enum class Hit { kick, snare, hat, openhat, perc, crash };

/** One synthetic drum hit, the same sound whatever the tempo. */
inline std::vector<float> hitSound (Hit h, double sr, unsigned seed)
{
    // Seeding per call makes a hit's noise reproducible; pattern passes a different seed to each
    // event.
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    const double pi = juce::MathConstants<double>::pi;
    // Length in seconds: crash 1.2, open hat 0.35, kick 0.4, and 0.2 for every other hit.
    const double len = h == Hit::crash ? 1.2 : h == Hit::openhat ? 0.35 : h == Hit::kick ? 0.4 : 0.2;
    std::vector<float> v ((size_t) (len * sr));
    double phase = 0.0;
    for (size_t i = 0; i < v.size(); ++i)
    {
        const double t = (double) i / sr;
        // Linear fade-in over half a millisecond (24 samples at 48 kHz), so no hit starts with a
        // step.
        const double attack = std::min (1.0, t / 0.0005);
        double x = 0.0;
        switch (h)
        {
            // The phase is accumulated because the pitch sweeps from 170 Hz toward 50 Hz;
            // computing sin of 2π f t with a changing f would make the waveform jump.
            case Hit::kick: phase += 2 * pi * (50.0 + 120.0 * std::exp (-t / 0.03)) / sr; x = std::sin (phase) * std::exp (-t / 0.12); break;
            case Hit::snare: x = (0.6 * u (rng) + 0.5 * std::sin (2 * pi * 190.0 * t)) * std::exp (-t / 0.06); break;
            case Hit::hat: x = 0.5 * u (rng) * std::exp (-t / 0.012); break;
            case Hit::openhat: x = 0.4 * u (rng) * std::exp (-t / 0.09); break;
            case Hit::perc: x = std::sin (2 * pi * 620.0 * t) * std::exp (-t / 0.04); break;
            case Hit::crash: x = 0.35 * u (rng) * std::exp (-t / 0.4); break;
        }
        v[i] = (float) (x * attack);
    }
    return v;
}

struct Event
{
    double beat;
    Hit hit;
    float amp;
};

/** Renders events natively at a tempo into a stereo buffer of the given bars (hits wrap around the end). */
inline juce::AudioBuffer<float> pattern (const std::vector<Event>& events, double nBars, double bpm, double sr)
{
    const auto len = bars (nBars, bpm, sr);
    juce::AudioBuffer<float> b (2, (int) len);
    b.clear();
    unsigned seed = 1;
    for (const auto& e : events)
    {
        // Beat to sample offset: beat 2 at 120 bpm and 48 kHz lands at sample 48000.
        const auto at = std::llround (e.beat * 60.0 / bpm * sr);
        const auto s = hitSound (e.hit, sr, seed++);
        // pan is the right channel's share, and the factor 2 gives each channel unit gain at 0.5;
        // a hat at 0.7 gets 0.6 on the left and 1.4 on the right.
        const float pan = e.hit == Hit::hat ? 0.7f : e.hit == Hit::perc ? 0.35f : 0.5f;
        for (size_t i = 0; i < s.size(); ++i)
        {
            // The modulo wraps tails that run past the end back to the start, so the buffer loops
            // without a cut.
            const auto idx = (int) ((at + (std::int64_t) i) % len);
            b.addSample (0, idx, e.amp * s[i] * (1.0f - pan) * 2.0f);
            b.addSample (1, idx, e.amp * s[i] * pan * 2.0f);
        }
    }
    return b;
}

inline std::vector<Event> onePart (Hit h, double nBars)
{
    std::vector<Event> ev;
    // Beats are truncated: 1.5 bars gives 6 beats.
    const int beats = (int) (nBars * 4);
    for (int b = 0; b < beats; ++b)
        switch (h)
        {
            // A kick on each bar's downbeat and on beat 5 of every two bars, plus a softer one a
            // sixteenth before beat 3 of every two bars.
            case Hit::kick: if (b % 4 == 0 || b % 8 == 5) ev.push_back ({ (double) b, h, 0.9f }); if (b % 8 == 2) ev.push_back ({ b + 0.75, h, 0.7f }); break;
            case Hit::snare: if (b % 4 == 2) ev.push_back ({ (double) b, h, 0.8f }); break;
            case Hit::hat: for (int k = 0; k < 4; ++k) ev.push_back ({ b + k * 0.25, h, k == 0 ? 0.7f : 0.35f }); break;
            case Hit::openhat: if (b % 2 == 1) ev.push_back ({ b + 0.5, h, 0.5f }); break;
            case Hit::perc: if (b % 4 == 3) ev.push_back ({ b + 0.25, h, 0.6f }); break;
            case Hit::crash: if (b % 16 == 0) ev.push_back ({ (double) b, h, 0.6f }); break;
        }
    return ev;
}

inline bool writeWav (const juce::File& f, const juce::AudioBuffer<float>& audio, double sr)
{
    f.getParentDirectory().createDirectory();
    f.deleteFile();
    auto* stream = new juce::FileOutputStream (f);
    juce::WavAudioFormat wav;
    // When the writer is created it takes ownership of stream; otherwise stream must be deleted
    // here.
    std::unique_ptr<juce::AudioFormatWriter> w (wav.createWriterFor (stream, sr, 2, 32, {}, 0));
    if (w == nullptr)
    {
        delete stream;
        return false;
    }
    return w->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

/** Adds a set with one group per (hit, bars) to the manifest, writing its files under root. */
inline void addSet (zolt::Manifest& m, const juce::String& genre, int bpm,
                    const std::vector<std::pair<Hit, double>>& parts, double sr = 48000.0)
{
    // Indexed by the Hit value, so this table has to follow the enum's order.
    static const zolt::Role roles[] = { zolt::KICK, zolt::SNARE, zolt::HAT, zolt::OPENHAT, zolt::PERC, zolt::CYMBALS };
    zolt::StemSet s;
    s.genre = genre;
    s.name = genre + juce::String (bpm);
    s.bpm = bpm;
    s.feel = 2;
    for (const auto& [hit, nBars] : parts)
    {
        zolt::StemGroup g;
        // Example: with an empty index and no sets yet, the third part gets 0 + 1 + 0 + 2 = 3.
        g.id = (int) m.groupIndex.size() + 1 + (int) m.sets.size() * 100 + (int) s.groups.size();
        g.role = roles[(int) hit];
        g.bars = nBars;
        g.hitRms = -18.0f;
        zolt::StemFile f;
        // The same genre and tempo give the same names, so adding such a set again overwrites the
        // earlier files.
        f.file = "Drums/" + s.name + "_" + juce::String ((int) hit) + ".wav";
        const auto audio = pattern (onePart (hit, nBars), nBars, bpm, sr);
        writeWav (m.root.getChildFile (f.file), audio, sr);
        f.sr = (int) sr;
        f.frames = audio.getNumSamples();
        f.bars = nBars;
        g.files.push_back (f);
        s.groups.push_back (g);
    }
    m.sets.push_back (s);
    m.buildIndex();
}
} // namespace benchrender
