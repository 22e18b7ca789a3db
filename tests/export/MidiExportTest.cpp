// MIDI export: lanes of synthesised hits (straight, swung, rolls, ghost notes, silence,
// breaks, toms, cymbals) to the notes they must give, the velocity curve, and the files
// read back by our own reader and by mido, under the exporter's naming and safety rules.

#include "export/MidiExport.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <unistd.h>

using zolt::Exporter;
using zolt::LoopSet;
using zolt::MidiExport;
using zolt::Role;

namespace
{
constexpr double kSr = 48000.0;

enum class Sound
{
    kick,
    snare,
    hat,
    tom,
    crash,
    ride,
    shaker,    // noise swelling for 12 ms, then a short decay
    longRide,  // a smooth metallic ring of long decay: played densely, it builds a wash
    flickerWash, // a crash whose wash wavers by a few dB at random, as a recorded one does
    swellingKick, // a short kick whose body swells again 110 ms in, 24 dB below its hit
    clickKick,    // a soft beater click, then the drum's body 40 ms later
    slowClickKick, // a click whose body follows 48 ms later, lengthened by 1.25 as a slowed lane plays it: 60 ms
    tickingHat,   // a hat whose lengthened decay ticks at every repeat of its period (24 ms)
    leadInHat,    // an electronic hat: a low swell of its own for 3.25 ms, then the crack
    subHat,       // an electronic hat whose 3 ms lead-in ramps into a 50 Hz sub tone under its crack
    stirringTom,  // a tom whose ring stirs every 150 ms from 350 ms on, 26 dB below its hit
    noisyKick,    // a recorded kick whose file starts with 7 ms of its noise, 40 dB below the hit
    whisperKick,  // a kick out of silence that rings 1.5 ms before its attack, 60 dB below it (a resampler's)
    longSnare,    // a snare whose noise rings on for 200 ms (its tail 13 dB down 300 ms in)
    seamedWash,   // a crash whose lengthened ring, from 300 ms on, is pieces that each fall 6 dB in 36 ms and
                  // come back as a step where the next begins (a wash filled from a short slice)
    deepSeams,    // the same, each piece falling 9 dB
    clap          // band-passed noise in four bursts 8 ms apart, the last ringing on for 200 ms
};

/** How long a sound's file runs before its hit (played at its beat). */
double leadOf (Sound s) { return s == Sound::noisyKick ? 0.007 : s == Sound::whisperKick ? 0.0015 : 0.0; }

struct Played
{
    double beat;
    float amp;
    Sound sound = Sound::hat;
    float hz = 0.0f; // a tom's pitch
};

/** One hit, the same sound at any position: a swept sine kick, a tone-and-noise snare, a
    bright noise hat, a pitched tom, cymbals of long (crash) and short (ride) decay. */
std::vector<float> sound (const Played& p, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    const double pi = juce::MathConstants<double>::pi;
    const double len = p.sound == Sound::crash || p.sound == Sound::longRide || p.sound == Sound::flickerWash
                               || p.sound == Sound::seamedWash || p.sound == Sound::deepSeams
                           ? 2.0
                       : p.sound == Sound::ride                                                          ? 0.6
                       : p.sound == Sound::kick || p.sound == Sound::swellingKick || p.sound == Sound::clickKick
                                 || p.sound == Sound::slowClickKick
                                 || p.sound == Sound::noisyKick || p.sound == Sound::whisperKick
                           ? 0.4
                       : p.sound == Sound::stirringTom                                                   ? 0.95
                       : p.sound == Sound::longSnare || p.sound == Sound::clap                           ? 1.2
                                                                                                         : 0.25;
    std::vector<float> v ((size_t) (len * kSr));
    double phase = 0.0;
    float prev = 0.0f;
    // The ring's partials start at their own phases on every hit; the wash wavers every 15 ms.
    std::mt19937 own (seed * 7919u + (unsigned) std::lround (p.beat * 1000.0));
    double partial[4];
    for (auto& ph : partial)
        ph = std::uniform_real_distribution<double> (0.0, 2.0 * pi) (own);
    double waver = 1.0, waverTo = 1.0;
    double low = 0.0, band = 0.0; // a clap's band-pass (state variable, 1.2 kHz, Q 1.4)
    for (size_t i = 0; i < v.size(); ++i)
    {
        const double t = (double) i / kSr;
        const double attack = std::min (1.0, t / 0.0005);
        double x = 0.0;
        switch (p.sound)
        {
            case Sound::kick:
            case Sound::swellingKick:
                phase += 2 * pi * (50.0 + 120.0 * std::exp (-t / 0.03)) / kSr;
                x = std::sin (phase) * std::exp (-t / (p.sound == Sound::kick ? 0.12 : 0.04));
                if (p.sound == Sound::swellingKick && t >= 0.110)
                    x += 0.06 * std::sin (2 * pi * 140.0 * (t - 0.110)) * std::min (1.0, (t - 0.110) / 0.001) * std::exp (-(t - 0.110) / 0.02);
                break;
            case Sound::snare: x = (0.5 * u (rng) + 0.6 * std::sin (2 * pi * 190.0 * t)) * std::exp (-t / 0.05); break;
            case Sound::longSnare:
                x = 0.5 * u (rng) * std::exp (-t / 0.2) + 0.3 * std::sin (2 * pi * 190.0 * t) * std::exp (-t / 0.05);
                break;
            case Sound::hat: { const float w = u (rng); x = 0.8 * (w - prev) * std::exp (-t / 0.012); prev = w; break; }
            case Sound::tickingHat:
            {
                const float w = u (rng);
                x = 0.8 * (w - prev) * std::exp (-t / 0.012);
                prev = w;
                // From 60 ms on, a 1 ms tick every 24 ms, 25 dB below the hit's first 5 ms.
                const double since = t - 0.060;
                if (since >= 0.0 && std::fmod (since, 0.024) < 0.001)
                    x += 0.15 * std::sin (2 * pi * 3000.0 * std::fmod (since, 0.024));
                break;
            }
            case Sound::leadInHat:
            {
                // A quarter of a 77 Hz cycle up to a third of the crack, then the crack.
                constexpr double crack = 0.00325;
                const float w = u (rng);
                x = t < crack ? 0.45 * std::sin (2 * pi * 77.0 * t) : 0.45 * std::exp (-(t - crack) / 0.002);
                if (t >= crack)
                    x += 0.6 * (w - prev) * std::exp (-(t - crack) / 0.012);
                prev = w;
                break;
            }
            case Sound::subHat:
            {
                // Most of its energy below 150 Hz, as a kick's; only the crack is a hat's.
                constexpr double crack = 0.003;
                const float w = u (rng);
                if (t < crack)
                    x = 0.3 * t / crack;
                else
                {
                    x = 0.3 * std::cos (2 * pi * 50.0 * (t - crack)) * std::exp (-(t - crack) / 0.06)
                        + 0.25 * (w - prev) * std::exp (-(t - crack) / 0.012);
                    prev = w;
                }
                break;
            }
            case Sound::tom: x = std::sin (2 * pi * p.hz * t) * std::exp (-t / 0.05); break;
            case Sound::noisyKick:
            case Sound::whisperKick:
                if (const double hit = t - leadOf (p.sound); hit < 0.0)
                    x = p.sound == Sound::noisyKick ? 0.01 * u (rng) : 0.001 * std::sin (2 * pi * 9000.0 * t);
                else
                {
                    phase += 2 * pi * (50.0 + 120.0 * std::exp (-hit / 0.03)) / kSr;
                    x = std::sin (phase) * std::min (1.0, hit / 0.0005) * std::exp (-hit / 0.12);
                }
                break;
            case Sound::stirringTom:
            {
                x = std::sin (2 * pi * p.hz * t) * std::exp (-t / 0.2);
                if (const double since = t - 0.350; since >= 0.0)
                {
                    const double at = std::fmod (since, 0.150);
                    x += 0.05 * std::sin (2 * pi * 140.0 * at) * std::min (1.0, at / 0.001) * std::exp (-at / 0.02);
                }
                break;
            }
            case Sound::clap:
            {
                low += 2.0 * std::sin (pi * 1200.0 / kSr) * band;
                band += 2.0 * std::sin (pi * 1200.0 / kSr) * (u (rng) - low - band / 1.4);
                constexpr double spacing = 0.008, last = 3 * spacing;
                double env = t >= last ? std::exp (-(t - last) / 0.2) : 0.0;
                for (int b = 0; b < 3; ++b)
                    if (const double since = t - b * spacing; since >= 0.0)
                        env = std::max (env, std::exp (-since / 0.004));
                x = 2.0 * band * env;
                break;
            }
            case Sound::crash: x = 0.5 * u (rng) * std::exp (-t / 0.6); break;
            case Sound::ride: x = 0.5 * u (rng) * std::exp (-t / 0.07); break;
            case Sound::clickKick:
            case Sound::slowClickKick:
            {
                const double body = p.sound == Sound::clickKick ? 0.040 : 0.060;
                x = t < 0.002 ? 0.3 * u (rng) : 0.0;
                if (t >= body)
                {
                    phase += 2 * pi * (50.0 + 120.0 * std::exp (-(t - body) / 0.03)) / kSr;
                    x += std::sin (phase) * std::exp (-(t - body) / 0.12);
                }
                break;
            }
            case Sound::seamedWash:
            case Sound::deepSeams:
            {
                // Each piece falls over its 36 ms, linearly in dB, then the next starts where the
                // ring stood.
                const double piece = t < 0.300 ? 0.0 : std::fmod (t - 0.300, 0.036) / 0.036,
                             fall = p.sound == Sound::seamedWash ? 6.0 : 9.0;
                x = 0.5 * u (rng) * std::exp (-t / 1.0) * std::pow (10.0, -fall * piece / 20.0);
                break;
            }
            case Sound::shaker:
                x = u (rng) * (t < 0.012 ? t / 0.012 : std::exp (-(t - 0.012) / 0.05));
                break;
            case Sound::longRide:
            {
                static constexpr double hz[4] = { 3170.0, 4590.0, 5130.0, 6110.0 };
                for (int k = 0; k < 4; ++k)
                    x += 0.2 * std::sin (2 * pi * hz[k] * t + partial[k]);
                x = (x + 0.05 * u (rng)) * std::min (1.0, t / 0.003) * std::exp (-t / 1.2);
                break;
            }
            case Sound::flickerWash:
                if (i % (size_t) (0.015 * kSr) == 0)
                    waverTo = std::pow (10.0, std::uniform_real_distribution<double> (-2.5, 2.5) (own) / 20.0);
                waver += (waverTo - waver) * 0.002; // glides over some 10 ms
                x = 0.5 * u (rng) * std::exp (-t / 1.0) * waver;
                break;
        }
        const double release = std::min (1.0, (len - t) / 0.005); // no click at the end
        v[i] = (float) (x * attack * release);
    }
    return v;
}

/** A lane of the played hits at bpm over bars, tails wrapping round the loop's end. */
juce::AudioBuffer<float> laneOf (const std::vector<Played>& played, double bpm, int bars)
{
    const auto len = (int) std::llround (bars * 240.0 / bpm * kSr);
    juce::AudioBuffer<float> b (2, len);
    b.clear();
    for (const auto& p : played)
    {
        const auto at = std::llround ((p.beat * 60.0 / bpm - leadOf (p.sound)) * kSr) + len;
        const auto s = sound (p, (unsigned) p.sound + 1);
        for (size_t i = 0; i < s.size(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                b.addSample (ch, (int) ((at + (std::int64_t) i) % len), p.amp * s[i]);
    }
    return b;
}

std::shared_ptr<LoopSet> setOf (const std::vector<std::pair<Role, std::vector<Played>>>& lanes, double bpm, int bars,
                                 juce::String genre = "trap")
{
    auto set = std::make_shared<LoopSet>();
    set->sampleRate = kSr;
    set->bpm = bpm;
    set->bars = bars;
    set->lengthSamples = std::llround (bars * 240.0 / bpm * kSr);
    set->state.genre = genre;
    set->state.seed = 11;
    set->state.hostBpm = bpm;
    set->state.loopBars = bars;
    int g = 100;
    for (const auto& [role, played] : lanes)
    {
        zolt::GenLane gl;
        gl.group = g;
        gl.role = role;
        set->state.lanes.push_back (gl);
        auto lane = std::make_shared<zolt::RenderedLane>();
        lane->groupId = g++;
        lane->role = role;
        lane->setName = "Set " + juce::String (g - 100);
        lane->audio = laneOf (played, bpm, bars);
        set->lanes.push_back (lane);
    }
    return set;
}

// --- our own reader -------------------------------------------------------------------

struct ReadNote
{
    int tick, note, velocity, length;
};

struct ReadTrack
{
    juce::String name;
    std::vector<ReadNote> notes;
    std::vector<int> tempos;
    std::vector<std::vector<int>> meters;
    int endTick = -1;
};

struct ReadFile
{
    bool ok = false;
    int type = -1, division = 0;
    std::vector<ReadTrack> tracks;
};

ReadFile readMidi (const std::vector<std::uint8_t>& b)
{
    ReadFile f;
    size_t p = 0;
    const auto u32 = [&] (size_t at) { return (std::uint32_t) b[at] << 24 | (std::uint32_t) b[at + 1] << 16 | (std::uint32_t) b[at + 2] << 8 | b[at + 3]; };
    if (b.size() < 14 || std::string (b.begin(), b.begin() + 4) != "MThd" || u32 (4) != 6)
        return f;
    f.type = b[8] << 8 | b[9];
    const int count = b[10] << 8 | b[11];
    f.division = b[12] << 8 | b[13];
    p = 14;
    for (int t = 0; t < count; ++t)
    {
        if (p + 8 > b.size() || std::string (b.begin() + (long) p, b.begin() + (long) p + 4) != "MTrk")
            return f;
        const size_t end = p + 8 + u32 (p + 4);
        if (end > b.size())
            return f;
        p += 8;
        ReadTrack tr;
        int tick = 0;
        std::map<int, size_t> open;
        while (p < end)
        {
            std::uint32_t d = 0;
            do
                d = (d << 7) | (b[p] & 0x7f);
            while (b[p++] & 0x80);
            tick += (int) d;
            const int status = b[p++];
            if (status == 0xff)
            {
                const int type = b[p++], len = b[p++];
                if (type == 0x03)
                    tr.name = juce::String (std::string (b.begin() + (long) p, b.begin() + (long) p + len));
                if (type == 0x51)
                    tr.tempos.push_back (b[p] << 16 | b[p + 1] << 8 | b[p + 2]);
                if (type == 0x58)
                    tr.meters.push_back ({ b[p], 1 << b[p + 1] });
                if (type == 0x2f)
                    tr.endTick = tick;
                p += (size_t) len;
            }
            else if ((status & 0xf0) == 0x90)
            {
                EXPECT_EQ (status & 0x0f, 9) << "drum notes go on channel 10";
                open[b[p]] = tr.notes.size();
                tr.notes.push_back ({ tick, b[p], b[p + 1], -1 });
                p += 2;
            }
            else if ((status & 0xf0) == 0x80)
            {
                if (auto it = open.find (b[p]); it != open.end())
                {
                    tr.notes[it->second].length = tick - tr.notes[it->second].tick;
                    open.erase (it);
                }
                p += 2;
            }
            else
                return f;
        }
        EXPECT_TRUE (open.empty()) << "a note is never ended";
        f.tracks.push_back (tr);
        p = end;
    }
    f.ok = p == b.size();
    return f;
}

ReadFile readMidi (const juce::File& file)
{
    juce::MemoryBlock m;
    file.loadFileAsData (m);
    const auto* d = static_cast<const std::uint8_t*> (m.getData());
    return readMidi (std::vector<std::uint8_t> (d, d + m.getSize()));
}

std::vector<MidiExport::NoteEvent> notesOfLane (Role role, const std::vector<Played>& played, double bpm = 120.0,
                                                int bars = 1, float gainDb = 0.0f, double stretch = 1.0)
{
    const auto audio = laneOf (played, bpm, bars);
    const auto len = (std::int64_t) audio.getNumSamples();
    return MidiExport::notesFor (MidiExport::laneHits (audio, len, kSr, role, stretch), len, bars, gainDb);
}

std::vector<Played> every (double from, double step, int n, float amp, Sound s)
{
    std::vector<Played> v;
    for (int i = 0; i < n; ++i)
        v.push_back ({ from + i * step, amp, s });
    return v;
}

std::vector<Played> operator+ (std::vector<Played> a, const std::vector<Played>& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

struct LaneCase
{
    const char* what;
    Role role;
    std::vector<Played> played;
    std::vector<int> notes; // per hit (in order of time); empty list: one note for every hit of the role's note
    double bpm = 120.0;
    double toleranceMs = 1.0; // how far from the hit's start its note may be
    double stretch = 1.0;     // how far the lane was lengthened (RenderedLane::stretchRatio)
};
} // namespace

TEST (MidiLanes, HitsBecomeNotesAtTheirTicksWithTheirNotes)
{
    // Swing: every second 16th a third of a step late (not quantised away).
    std::vector<Played> swung;
    for (int i = 0; i < 16; ++i)
        swung.push_back ({ i * 0.25 + (i % 2 == 1 ? 0.25 / 3.0 : 0.0), i % 4 == 0 ? 1.0f : 0.6f, Sound::hat });
    // A roll: 32nd triplets over the last beat at 140 BPM (36 ms apart), getting louder.
    std::vector<Played> roll = every (0, 0.5, 6, 0.8f, Sound::hat);
    for (int i = 0; i < 6; ++i)
        roll.push_back ({ 3.0 + i / 6.0, 0.3f + 0.1f * (float) i, Sound::hat });
    const std::vector<Played> ghosts { { 1.0, 1.0f, Sound::snare }, { 1.75, 0.15f, Sound::snare }, { 2.5, 0.12f, Sound::snare },
                                       { 3.0, 1.0f, Sound::snare }, { 3.75, 0.15f, Sound::snare } };
    const std::vector<LaneCase> cases {
        { "straight kicks, the first on the downbeat", zolt::KICK, every (0, 1, 4, 1.0f, Sound::kick), {} },
        { "straight 8th hats", zolt::HAT, every (0, 0.5, 8, 0.7f, Sound::hat), {} },
        { "swung 16th hats at 93 BPM", zolt::HAT, swung, {}, 93.0 },
        { "a hat roll at 140 BPM", zolt::HAT, roll, {}, 140.0 },
        { "snares with ghost notes in their tails", zolt::SNARE, ghosts, {} },
        // A ghost 300 ms into a long tail lifts it by 2 dB and no more: a note; the tail after
        // the second backbeat, alike but for the ghost, gives none.
        { "a ghost snare in a backbeat's tail as loud as it", zolt::SNARE,
          { { 1.0, 1.0f, Sound::longSnare }, { 1.6, 0.14f, Sound::longSnare }, { 3.0, 1.0f, Sound::longSnare } }, {} },
        { "a hit just before the loop's end", zolt::CLAP, { { 1.0, 1.0f, Sound::snare }, { 3.97, 0.8f, Sound::snare } }, {} },
        { "silence", zolt::RIM, {}, {} },
        { "a break: kick, hat, snare, hat", zolt::BREAK,
          { { 0, 1, Sound::kick }, { 0.5, 0.5f, Sound::hat }, { 1, 0.9f, Sound::snare }, { 1.5, 0.5f, Sound::hat },
            { 2.25, 1, Sound::kick }, { 3, 0.9f, Sound::snare } },
          { 36, 42, 38, 42, 36, 38 } },
        // Each hat's note where its lead-in starts, not 3 ms later at its crack, and a hat's
        // note though its sub tone holds most of its energy (no kick's beater cracks as loud).
        { "a break whose hats ramp into a sub tone before their crack", zolt::BREAK,
          { { 0, 1, Sound::kick }, { 0.5, 0.6f, Sound::subHat }, { 1, 0.9f, Sound::snare }, { 1.5, 0.6f, Sound::subHat },
            { 2, 1, Sound::kick }, { 2.5, 0.6f, Sound::subHat }, { 3, 0.9f, Sound::snare }, { 3.5, 0.6f, Sound::subHat } },
          { 36, 42, 38, 42, 36, 42, 38, 42 }, 120.0, 1.0 },
        // In a roll 50 ms apart each hat's lead-in rises on the previous one's sub tone, which
        // drifts as far in 4 ms: the note still where the lead-in starts, and still a hat.
        { "a break whose hats roll over each other's sub tones", zolt::BREAK,
          std::vector<Played> { { 0, 1, Sound::kick }, { 1, 0.9f, Sound::snare }, { 3, 0.9f, Sound::snare } }
              + std::vector<Played> { { 2.0, 0.45f, Sound::subHat }, { 2.1, 0.5f, Sound::subHat }, { 2.2, 0.55f, Sound::subHat },
                                      { 2.3, 0.6f, Sound::subHat }, { 2.4, 0.65f, Sound::subHat } },
          { 36, 38, 42, 42, 42, 42, 42, 38 }, 120.0, 1.0 },
        // A kick played 18 ms after a crash rises into the crash's sound, not out of quiet.
        { "a break whose kicks follow its crashes by 18 ms", zolt::BREAK,
          { { 0, 0.8f, Sound::crash }, { 0.036, 1, Sound::kick }, { 1, 0.9f, Sound::snare }, { 2, 0.8f, Sound::crash },
            { 2.036, 1, Sound::kick }, { 3, 0.9f, Sound::snare } },
          { 42, 36, 38, 42, 36, 38 }, 120.0, 2.5 },
        { "toms from low to high", zolt::TOM,
          { { 0, 1, Sound::tom, 80 }, { 1, 1, Sound::tom, 125 }, { 2, 1, Sound::tom, 200 }, { 3, 1, Sound::tom, 300 } },
          { 41, 45, 48, 50 } },
        { "a crash and rides", zolt::CYMBALS,
          { { 0, 1, Sound::crash }, { 2, 0.7f, Sound::ride }, { 2.5, 0.7f, Sound::ride }, { 3, 0.7f, Sound::ride } },
          { 49, 51, 51, 51 } },
        // Each adds 1.5-3 dB to the wash the hits before left: no doubling, yet a hit.
        // The second rise is the drum's own; the ghost kick is played.
        { "kicks whose tails swell again, and a ghost kick", zolt::KICK,
          { { 0, 1, Sound::swellingKick }, { 2, 1, Sound::swellingKick }, { 3, 0.3f, Sound::kick } }, {} },
        // A tom's ring stirs up to a second after it, round the loop's end too: no notes.
        { "toms whose rings stir, the last one's round the loop's end", zolt::TOM,
          { { 1.0, 0.9f, Sound::stirringTom, 125 }, { 3.0, 1, Sound::stirringTom, 80 } }, { 45, 41 } },
        // The note is where the hit starts, not where the file's noise before it does.
        { "kicks whose files start with their noise", zolt::KICK, every (0, 1, 4, 1.0f, Sound::noisyKick), {} },
        // Nor where the ring before a sudden attack out of silence starts.
        { "kicks out of silence ringing 1.5 ms before their attack", zolt::KICK, every (0, 1, 4, 1.0f, Sound::whisperKick), {} },
        // The click starts the hit; the body is no second note.
        { "kicks sounding in two rises, click and body", zolt::KICK, { { 0, 1, Sound::clickKick }, { 2, 1, Sound::clickKick } }, {} },
        // Lengthened, the body follows its click as much later.
        { "kicks in two rises in a lane lengthened by 1.25", zolt::KICK,
          { { 0, 1, Sound::slowClickKick }, { 2, 1, Sound::slowClickKick } }, {}, 96.0, 1.0, 1.25 },
        // A swell's start is found to within 3 ms (its rise is 3 or 12 ms long).
        { "quarters of a long ride on its own wash", zolt::CYMBALS, every (0, 1, 4, 0.7f, Sound::longRide),
          std::vector<int> (4, 49), 120.0, 3.0 },
        // A recorded wash wavers by a few dB: no note but the crash's.
        { "a crash whose wash wavers", zolt::CYMBALS, { { 0, 1, Sound::flickerWash } }, { 49 } },
        // A seam that only brings the ring back to where it stood is no hit.
        { "a crash whose lengthened wash steps back up at every seam", zolt::CYMBALS, { { 0, 1, Sound::seamedWash } }, { 49 },
          96.0, 1.0, 1.25 },
        { "a clap whose lengthened tail steps back up at every seam", zolt::CLAP, { { 0, 1, Sound::deepSeams } }, {}, 96.0, 1.0, 1.25 },
        // A soft clap whose first bursts hide under a backbeat's tail shows only its last one,
        // rising into its own tail a train (24 ms) late: the note is where the train starts.
        { "a ghost clap whose first bursts hide under a backbeat's tail", zolt::CLAP,
          { { 1.0, 1.0f, Sound::clap }, { 2.25, 0.06f, Sound::clap }, { 3.0, 1.0f, Sound::clap } }, {} },
        // Found at its first burst, a soft clap stays there; a tail's flicker is no train.
        { "a soft clap out of a backbeat's tail, and tails alone", zolt::CLAP,
          { { 1.0, 1.0f, Sound::clap }, { 2.0, 0.15f, Sound::clap }, { 3.0, 1.0f, Sound::clap } }, {} },
        // The ticks of a lengthened decay are no notes; a soft roll after an accent is played.
        { "hats whose lengthened decays tick at every repeat", zolt::HAT,
          { { 0, 1, Sound::tickingHat }, { 2, 1, Sound::tickingHat } }, {} },
        // The note starts with the hat's own lead-in, not 3 ms later at its crack.
        { "hats whose crack follows a 3 ms lead-in", zolt::HAT,
          every (0, 0.5, 8, 0.7f, Sound::leadInHat) + every (0.25, 1, 4, 0.4f, Sound::leadInHat), {}, 120.0, 1.0 },
        { "a soft roll 35 ms apart after an accent", zolt::HAT,
          { { 0, 1, Sound::hat }, { 0.5, 0.08f, Sound::hat }, { 0.57, 0.08f, Sound::hat }, { 0.64, 0.08f, Sound::hat },
            { 0.71, 0.08f, Sound::hat }, { 0.78, 0.08f, Sound::hat } }, {} },
        // Each rises for 12 ms out of the tail of the one before: a note where the rise starts,
        // within 1 ms (the noise the rise is made of must not move it).
        { "16th shakers swelling out of each other's tails", zolt::SHAKER,
          every (0, 1, 4, 1.0f, Sound::shaker) + every (0.25, 0.5, 8, 0.45f, Sound::shaker) + every (0.5, 1, 4, 0.7f, Sound::shaker),
          {}, 120.0, 1.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto notes = notesOfLane (c.role, c.played, c.bpm, 1, 0.0f, c.stretch);
        auto played = c.played;
        std::sort (played.begin(), played.end(), [] (const Played& a, const Played& b) { return a.beat < b.beat; });
        ASSERT_EQ (notes.size(), played.size());
        const double ticksPerMs = 960.0 * c.bpm / 60000.0;
        for (size_t i = 0; i < notes.size(); ++i)
        {
            const double want = played[i].beat * 960.0;
            EXPECT_LE (std::abs (notes[i].tick - want), c.toleranceMs * ticksPerMs + 0.5) << "hit " << i;
            EXPECT_EQ (notes[i].note, c.notes.empty() ? MidiExport::noteFor (c.role) : c.notes[i]) << "hit " << i;
            EXPECT_GE (notes[i].velocity, 1);
            EXPECT_LE (notes[i].velocity, 127);
            EXPECT_GE (notes[i].length, 1);
            EXPECT_LE (notes[i].tick + notes[i].length, 4 * 960);
        }
        // Louder hits, higher velocities; the loudest at 127.
        if (c.role != zolt::BREAK && c.role != zolt::CYMBALS)
            for (size_t i = 0; i < notes.size(); ++i)
                for (size_t j = 0; j < notes.size(); ++j)
                    if (played[i].amp > 1.3f * played[j].amp)
                    {
                        EXPECT_GT (notes[i].velocity, notes[j].velocity) << "hits " << i << ", " << j;
                    }
        if (! notes.empty())
        {
            EXPECT_EQ (std::max_element (notes.begin(), notes.end(), [] (auto& a, auto& b) { return a.velocity < b.velocity; })->velocity, 127);
        }
    }
}

TEST (MidiLanes, NotesNeverOverlapThemselvesNorRunPastTheLoop)
{
    // 64ths at 100 BPM: 37.5 ms apart, shorter than a 32nd note (75 ms).
    const auto notes = notesOfLane (zolt::HAT, every (3.0, 0.0625, 15, 0.6f, Sound::hat), 100.0);
    ASSERT_EQ (notes.size(), 15u);
    for (size_t i = 0; i + 1 < notes.size(); ++i)
        EXPECT_LE (notes[i].tick + notes[i].length, notes[i + 1].tick);
    EXPECT_LE (notes.back().tick + notes.back().length, 4 * 960);
}

TEST (MidiLanes, VelocityCurveAndLaneGain)
{
    struct Row
    {
        double ratio;
        float gainDb;
        int velocity;
    };
    for (const auto& r : std::vector<Row> { { 1.0, 0.0f, 127 }, { 0.5, 0.0f, 90 }, { 0.1, 0.0f, 40 }, { 0.01, 0.0f, 13 },
                                            { 1.0e-6, 0.0f, 1 }, { 0.0, 0.0f, 1 }, { 1.0, -6.0206f, 90 }, { 1.0, 6.0f, 127 },
                                            { 1.0, -120.0f, 1 }, { std::numeric_limits<double>::quiet_NaN(), 0.0f, 1 } })
        EXPECT_EQ (MidiExport::velocityFor (r.ratio, r.gainDb), r.velocity) << r.ratio << " at " << r.gainDb << " dB";

    const auto lane = every (0, 1, 4, 1.0f, Sound::kick);
    const auto atMinus12 = notesOfLane (zolt::KICK, lane, 120.0, 1, -12.0f);
    ASSERT_EQ (atMinus12.size(), 4u);
    for (const auto& n : atMinus12)
        EXPECT_NEAR (n.velocity, 64, 1);
}

TEST (MidiLanes, HostileAudioGivesAnEmptyOrSaneLane)
{
    juce::AudioBuffer<float> nan (2, 4800);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 4800; ++i)
            nan.setSample (ch, i, i % 7 == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.0f);
    EXPECT_TRUE (MidiExport::laneHits (nan, 4800, kSr, zolt::KICK).empty());
    juce::AudioBuffer<float> none;
    EXPECT_TRUE (MidiExport::laneHits (none, 4800, kSr, zolt::KICK).empty());
    EXPECT_TRUE (MidiExport::laneHits (nan, 0, kSr, zolt::KICK).empty());
    EXPECT_TRUE (MidiExport::laneHits (nan, 4800, 0.0, zolt::KICK).empty());
    // Audio shorter than the loop: the rest is silence.
    auto shortLane = laneOf (every (0, 1, 2, 1.0f, Sound::kick), 120.0, 1);
    const auto hits = MidiExport::laneHits (shortLane, 4 * shortLane.getNumSamples(), kSr, zolt::KICK);
    EXPECT_EQ (hits.size(), 2u); // a bar's two kicks into a loop four times as long: the rest silent
    // A stretch that is no number, not above 1 or far out of range: the kicks as they are.
    for (const double stretch : { std::numeric_limits<double>::quiet_NaN(), -1.0, 0.0, 1.0e300 })
        EXPECT_EQ (MidiExport::laneHits (shortLane, 4 * shortLane.getNumSamples(), kSr, zolt::KICK, stretch).size(), 2u) << stretch;
}

namespace
{
juce::File freshFolder()
{
    auto d = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kavrin_midi", "");
    d.createDirectory();
    return d;
}

/** The exit code of a command, its output into out. */
int runCommand (const juce::StringArray& args, juce::String& out)
{
    juce::ChildProcess p;
    if (! p.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return -1;
    out = p.readAllProcessOutput();
    p.waitForProcessToFinish (60000);
    return (int) p.getExitCode();
}

juce::String notesArg (const juce::String& name, const std::vector<ReadNote>& notes)
{
    juce::StringArray parts;
    for (const auto& n : notes)
        parts.add (juce::String (n.tick) + ":" + juce::String (n.note) + ":" + juce::String (n.velocity));
    return name + "=" + parts.joinIntoString (",");
}
} // namespace

TEST (MidiFile, LoopFileReadsBackWithTempoLengthAndOneTrackPerAudibleLane)
{
    const auto set = setOf ({ { zolt::KICK, every (0, 1, 8, 1.0f, Sound::kick) },
                              { zolt::HAT, every (0, 0.5, 16, 0.6f, Sound::hat) },
                              { zolt::SNARE, every (1, 2, 4, 1.0f, Sound::snare) },
                              { zolt::PERC, {} },
                              { zolt::HAT, every (0.25, 0.5, 16, 0.6f, Sound::hat) } },
                            137.5, 2);
    const std::vector<Exporter::LaneMix> mixes { { 0.0f, false }, { -6.0f, false }, { 0.0f, true }, { 0.0f, false }, { 0.0f, false } };
    const auto dir = freshFolder();
    const auto folder = Exporter::folderFor (*set, dir);
    const auto file = MidiExport::writeLoop (*set, &mixes, folder, "ABC123", dir);
    ASSERT_TRUE (file.existsAsFile()) << Exporter::lastError;
    EXPECT_EQ (file.getFileName(), Exporter::baseName (*set, "ABC123") + ".mid");
    EXPECT_EQ (file.getParentDirectory(), folder);

    const auto f = readMidi (file);
    ASSERT_TRUE (f.ok);
    EXPECT_EQ (f.type, 1);
    EXPECT_EQ (f.division, 960);
    ASSERT_EQ (f.tracks.size(), 5u); // tempo track, KICK, HAT, PERC (silent: empty), HAT 2; the muted snare left out
    EXPECT_EQ (f.tracks[0].tempos, std::vector<int> { 436364 });
    EXPECT_EQ (f.tracks[0].meters, (std::vector<std::vector<int>> { { 4, 4 } }));
    EXPECT_EQ (f.tracks[0].name, Exporter::baseName (*set, "ABC123"));
    const std::vector<juce::String> names { "KICK - Set 1", "HAT - Set 2", "PERC - Set 4", "HAT 2 - Set 5" };
    for (size_t t = 0; t < f.tracks.size(); ++t)
    {
        EXPECT_EQ (f.tracks[t].endTick, 2 * 4 * 960) << "track " << t;
        if (t > 0)
        {
            EXPECT_EQ (f.tracks[t].name, names[t - 1]);
        }
    }
    EXPECT_EQ (f.tracks[1].notes.size(), 8u);
    EXPECT_EQ (f.tracks[2].notes.size(), 16u);
    EXPECT_TRUE (f.tracks[3].notes.empty());
    EXPECT_EQ (f.tracks[4].notes.size(), 16u);
    for (const auto& n : f.tracks[2].notes)
        EXPECT_EQ (n.velocity, 90); // even hats at -6 dB
    EXPECT_EQ (f.tracks[4].notes[0].tick, 240);

    // The same loop again: the same file, reused; a changed gain: a sibling.
    EXPECT_EQ (MidiExport::writeLoop (*set, &mixes, folder, "ABC123", dir), file);
    auto louder = mixes;
    louder[1].gainDb = 0.0f;
    const auto second = MidiExport::writeLoop (*set, &louder, folder, "ABC123", dir);
    EXPECT_EQ (second.getFileName(), Exporter::baseName (*set, "ABC123") + " (2).mid");

    // A second parser agrees: mido.
    juce::String out;
    juce::StringArray args { "/usr/bin/python3", juce::String (KAVRIN_SOURCE_DIR) + "/tests/export/midi_check.py",
                             file.getFullPathName(), "1", "137.5", "2" };
    for (size_t t = 1; t < f.tracks.size(); ++t)
        args.add (notesArg (f.tracks[t].name, f.tracks[t].notes));
    if (runCommand ({ "/usr/bin/python3", "-c", "import mido" }, out) != 0)
        GTEST_SKIP() << "python3-mido is not installed (scripts/setup.sh installs it)";
    EXPECT_EQ (runCommand (args, out), 0) << out;
    dir.deleteRecursively();
}

TEST (MidiFile, LaneFileIsOneTrackNamedAsItsStem)
{
    const auto set = setOf ({ { zolt::PERC, every (0, 1, 4, 1.0f, Sound::tom) }, { zolt::PERC, every (0.5, 1, 4, 1.0f, Sound::hat) } },
                            120.0, 1);
    const auto dir = freshFolder();
    const auto folder = Exporter::folderFor (*set, dir);
    const auto file = MidiExport::writeLane (*set, 1, nullptr, folder, {}, dir);
    ASSERT_TRUE (file.existsAsFile()) << Exporter::lastError;
    EXPECT_EQ (file.getFileName(), Exporter::baseName (*set) + " PERC 2.mid");
    const auto f = readMidi (file);
    ASSERT_TRUE (f.ok);
    EXPECT_EQ (f.type, 0);
    ASSERT_EQ (f.tracks.size(), 1u);
    EXPECT_EQ (f.tracks[0].name, "PERC 2 - Set 2");
    EXPECT_EQ (f.tracks[0].tempos, std::vector<int> { 500000 });
    EXPECT_EQ (f.tracks[0].endTick, 4 * 960);
    ASSERT_EQ (f.tracks[0].notes.size(), 4u);
    EXPECT_EQ (f.tracks[0].notes[0].tick, 480);
    EXPECT_EQ (f.tracks[0].notes[0].note, 63);
    EXPECT_EQ (f.tracks[0].notes[0].length, 120);

    juce::String out;
    if (runCommand ({ "/usr/bin/python3", "-c", "import mido" }, out) != 0)
        GTEST_SKIP() << "python3-mido is not installed (scripts/setup.sh installs it)";
    EXPECT_EQ (runCommand ({ "/usr/bin/python3", juce::String (KAVRIN_SOURCE_DIR) + "/tests/export/midi_check.py",
                             file.getFullPathName(), "0", "120", "1", notesArg ("PERC 2 - Set 2", f.tracks[0].notes) },
                           out),
               0)
        << out;

    EXPECT_EQ (MidiExport::writeLane (*set, 2, nullptr, folder, {}, dir), juce::File());
    EXPECT_EQ (MidiExport::writeLane (*set, -1, nullptr, folder, {}, dir), juce::File());
    dir.deleteRecursively();
}

TEST (MidiFile, NamesAreSafeAndLinksAreNeverWrittenThrough)
{
    const auto set = setOf ({ { zolt::KICK, every (0, 1, 4, 1.0f, Sound::kick) } }, 120.0, 1, "../../x/\x01..");
    const auto dir = freshFolder();
    const auto root = dir.getChildFile ("exports");
    const auto folder = Exporter::folderFor (*set, root);
    const auto file = MidiExport::writeLoop (*set, nullptr, folder, "../y", root);
    ASSERT_TRUE (file.existsAsFile()) << Exporter::lastError;
    EXPECT_TRUE (file.isAChildOf (root));
    EXPECT_EQ (file.getParentDirectory().getParentDirectory(), root);

    // A link at the name (to a file outside) is passed over, the file it points at untouched.
    const auto outside = dir.getChildFile ("outside.mid");
    outside.replaceWithText ("keep");
    const auto lane = folder.getChildFile (Exporter::baseName (*set, "../y") + " KICK.mid");
    ASSERT_EQ (symlink (outside.getFullPathName().toRawUTF8(), lane.getFullPathName().toRawUTF8()), 0);
    const auto written = MidiExport::writeLane (*set, 0, nullptr, folder, "../y", root);
    ASSERT_TRUE (written.existsAsFile()) << Exporter::lastError;
    EXPECT_EQ (written.getFileName(), Exporter::baseName (*set, "../y") + " KICK (2).mid");
    EXPECT_EQ (outside.loadFileAsString(), "keep");

    // A file outside the root is refused.
    EXPECT_FALSE (MidiExport::writeBytes (dir.getChildFile ("elsewhere/a.mid"), { 1, 2, 3 }, root));
    EXPECT_TRUE (Exporter::lastError.isNotEmpty());
    dir.deleteRecursively();
}

TEST (MidiFile, ALoopWithNothingAudibleIsAValidFileOfEmptyTracks)
{
    const auto set = setOf ({ { zolt::KICK, {} }, { zolt::SNARE, {} } }, 90.0, 4);
    const auto bytes = MidiExport::fileBytes ({ MidiExport::laneTrack (*set, 0, nullptr), MidiExport::laneTrack (*set, 1, nullptr) },
                                              "x", set->bpm, set->bars, false);
    const auto f = readMidi (bytes);
    ASSERT_TRUE (f.ok);
    ASSERT_EQ (f.tracks.size(), 3u);
    for (const auto& t : f.tracks)
    {
        EXPECT_TRUE (t.notes.empty());
        EXPECT_EQ (t.endTick, 4 * 4 * 960);
    }
    // No lanes at all: the tempo track alone.
    EXPECT_TRUE (readMidi (MidiExport::fileBytes ({}, "x", 120.0, 2, false)).ok);
    // A bad tempo falls back to 120 BPM rather than a broken file.
    EXPECT_EQ (readMidi (MidiExport::fileBytes ({}, "x", std::nan (""), 2, false)).tracks[0].tempos, std::vector<int> { 500000 });
}

