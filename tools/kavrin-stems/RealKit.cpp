/*
 * Plans and renders drum loops from installed drum kits described by drumkit.xml, so stems come
 * with known notes. planWith turns each fixed Recipe into a SetPlan: Pattern writes notes on a
 * tick grid, notes for voices no kit can play are dropped, finish wraps, sorts and chokes them,
 * and makeSet groups the voices by Role. play mixes each note's velocity layer into a stereo
 * buffer whose tails wrap round the loop end; samples are read and resampled once through the
 * mutex-guarded Cache, and renderGroup applies a per-group gain cached by key and kit. findByKey
 * rebuilds a set from a group key, so renderTruth can re-render a manifest group at any tempo and
 * rate.
 */
#include "kavrin-stems/RealKit.h"

#include "library/ManifestWriter.h"
#include "library/StemAnalyser.h"
#include "render/LoopResampler.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace zolt::realkit
{
using stems::ManifestSet;

namespace
{
// Part of every group key; findByKey accepts only keys carrying this value.
const char* const kVersion = "1";
constexpr std::int64_t kBeat = kTicksPerBeat;
constexpr std::int64_t k16 = kBeat / 4;  // 240
constexpr std::int64_t kBar = 4 * kBeat; // 3840

// ---------------------------------------------------------------- randomness
std::uint64_t mix (std::uint64_t x)
{
    // A fixed 64-bit integer hash: an add, then two rounds of xor-shift and multiply, so
    // neighbouring seeds give unrelated states.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

struct Rng
{
    std::uint64_t s;
    // The "| 1" keeps the state nonzero, since xor-shifting a zero state stays zero forever.
    explicit Rng (std::uint64_t seed) : s (mix (seed) | 1) {}
    std::uint64_t next()
    {
        // Three xor-shift steps update the state; the returned value is the state times a fixed
        // odd constant.
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ULL;
    }
    // Drops the low 11 bits, keeping 53, then scales by 2^-53 into [0, 1).
    double uni() { return (double) (next() >> 11) * (1.0 / 9007199254740992.0); }
    // Gives a value in [0, n): below(4) yields 0 to 3.
    int below (int n) { return (int) (uni() * n); }
    double range (double lo, double hi) { return lo + (hi - lo) * uni(); }
};

// -------------------------------------------------------------------- kits
struct Layer
{
    juce::File file;
    // Velocity range is inclusive at both ends; layerFor picks among layers by it.
    float minVel = 0, maxVel = 1, gain = 1;
};

struct Instrument
{
    juce::String name;
    float gain = 1;
    std::vector<Layer> layers;
};

struct KitData
{
    juce::String name; // folder name
    std::vector<Instrument> instruments;
    // Filled by classify for every Voice when the kit is parsed.
    int voice[(int) Voice::count]; // index into instruments, -1 none
};

juce::StringArray words (const juce::String& s)
{
    // Splits the lowered name into runs of letters and digits: "Kick Nz-2" gives kick, nz and 2.
    juce::StringArray w;
    juce::String cur;
    for (auto c : s.toLowerCase())
    {
        if (juce::CharacterFunctions::isLetterOrDigit (c))
            cur += c;
        else if (cur.isNotEmpty())
        {
            w.add (cur);
            cur.clear();
        }
    }
    if (cur.isNotEmpty())
        w.add (cur);
    return w;
}

bool any (const juce::StringArray& w, std::initializer_list<const char*> list)
{
    for (auto* s : list)
        if (w.contains (s))
            return true;
    return false;
}

bool isHat (const juce::StringArray& w, const juce::String& lower)
{
    // "hat" may appear anywhere in the name, but the abbreviations must be whole words.
    return lower.contains ("hat") || any (w, { "hh", "chh", "ohh" });
}

// The instrument a kit plays for a voice, from its name; -1 when it has none.
int classify (const std::vector<Instrument>& ins, Voice v)
{
    // Instruments are tried in kit order and the first match wins. The three tom voices never
    // match inside the loop; they only collect toms, which are resolved after it.
    std::vector<int> toms;
    for (int i = 0; i < (int) ins.size(); ++i)
    {
        const auto lower = ins[(size_t) i].name.toLowerCase();
        const auto w = words (lower);
        const bool hat = isHat (w, lower);
        // Whole-word abbreviations plus any name containing "open".
        const bool open = any (w, { "open", "opened", "op", "ohh" }) || lower.contains ("open");
        bool match = false;
        switch (v)
        {
            // "bd" counts only as a whole word, so "BD 01" matches but the letters inside a longer
            // word do not.
            case Voice::kick: match = lower.contains ("kick") || lower.contains ("bass drum") || lower.contains ("bassdrum") || any (w, { "bd" }); break;
            case Voice::snare: match = lower.contains ("snare") && ! lower.contains ("rim") && ! lower.contains ("roll"); break;
            case Voice::rimshot: match = lower.contains ("snare") && lower.contains ("rim"); break;
            // Any "stick", or a rim that is not a snare's; a snare rim goes to rimshot instead.
            case Voice::sidestick: match = lower.contains ("stick") || (lower.contains ("rim") && ! lower.contains ("snare")); break;
            case Voice::clap: match = lower.contains ("clap"); break;
            // A closed hat is any hat that is not open and carries none of these articulation
            // words.
            case Voice::hat: match = hat && ! open && ! lower.contains ("pedal") && ! lower.contains ("semi") && ! lower.contains ("swish")
                                     && ! lower.contains ("choke") && ! lower.contains ("free") && ! lower.contains ("side"); break;
            case Voice::pedalHat: match = hat && lower.contains ("pedal"); break;
            case Voice::openHat: match = hat && open && ! lower.contains ("semi") && ! lower.contains ("side"); break;
            case Voice::crash: match = lower.contains ("crash") && ! lower.contains ("choke"); break;
            case Voice::ride: match = lower.contains ("ride") && ! lower.contains ("bell"); break;
            case Voice::perc: match = lower.contains ("conga") || lower.contains ("cowbell") || lower.contains ("bongo") || lower.contains ("agogo"); break;
            case Voice::tomHigh:
            case Voice::tomMid:
            case Voice::tomLow:
                if (lower.contains ("tom"))
                    toms.push_back (i);
                break;
            case Voice::count: break;
        }
        if (match)
            return i;
    }
    if (toms.empty())
        return -1;
    // Toms are the outer loop, so the first tom in kit order containing any key wins. With "Tom
    // 1", "Tom 2" and "Floor Tom", high gets "Tom 1" by "1", mid gets "Tom 2" by "2" and low gets
    // "Floor Tom".
    auto find = [&] (std::initializer_list<const char*> keys) {
        for (int i : toms)
            for (auto* k : keys)
                if (ins[(size_t) i].name.toLowerCase().contains (k))
                    return i;
        return -1;
    };
    int t = -1;
    if (v == Voice::tomLow)
        t = find ({ "floor", "low" });
    else if (v == Voice::tomHigh)
        t = find ({ "high", "hi", "rack", "1" });
    else
        t = find ({ "mid", "2" });
    // With four unnamed toms, high takes toms[0], mid toms[2] and low toms[3].
    if (t < 0) // by order: first, middle, last
        t = v == Voice::tomHigh ? toms.front() : (v == Voice::tomLow ? toms.back() : toms[toms.size() / 2]);
    return t;
}

float childFloat (const juce::XmlElement& e, const char* tag, float def)
{
    // A missing child gives def; a present child whose text is not a number reads as 0.
    if (auto* c = e.getChildByName (tag))
        return (float) c->getAllSubText().trim().getDoubleValue();
    return def;
}

void collectLayers (const juce::XmlElement& e, const juce::File& folder, std::vector<Layer>& out)
{
    // Layers may sit directly under the element or nested in instrumentComponent elements, which
    // are searched recursively.
    for (auto* c : e.getChildIterator())
    {
        if (c->hasTagName ("layer"))
        {
            Layer l;
            if (auto* f = c->getChildByName ("filename"))
                l.file = folder.getChildFile (f->getAllSubText().trim());
            l.minVel = childFloat (*c, "min", 0.0f);
            l.maxVel = childFloat (*c, "max", 1.0f);
            l.gain = childFloat (*c, "gain", 1.0f);
            // Layers whose file is absent or named with "empty" are left out, so every kept layer
            // has a readable path.
            if (l.file != juce::File() && l.file.existsAsFile() && ! l.file.getFileName().containsIgnoreCase ("empty"))
                out.push_back (l);
        }
        else if (c->hasTagName ("instrumentComponent"))
            collectLayers (*c, folder, out);
    }
}

std::unique_ptr<KitData> parseKit (const juce::File& folder)
{
    // Returns nullptr when the file does not parse or lacks instrumentList; kitNamed caches that
    // null, so the folder is not parsed again.
    auto xml = juce::XmlDocument::parse (folder.getChildFile ("drumkit.xml"));
    if (xml == nullptr)
        return nullptr;
    auto kit = std::make_unique<KitData>();
    kit->name = folder.getFileName();
    auto* list = xml->getChildByName ("instrumentList");
    if (list == nullptr)
        return nullptr;
    for (auto* e : list->getChildIterator())
    {
        if (! e->hasTagName ("instrument"))
            continue;
        Instrument in;
        if (auto* n = e->getChildByName ("name"))
            in.name = n->getAllSubText().trim();
        // Both gain and volume default to 1 and are multiplied together.
        in.gain = childFloat (*e, "gain", 1.0f) * childFloat (*e, "volume", 1.0f);
        collectLayers (*e, folder, in.layers);
        if (in.layers.empty())
            if (auto* f = e->getChildByName ("filename")) // the old format: one sample, no layers
            {
                Layer l;
                l.file = folder.getChildFile (f->getAllSubText().trim());
                if (l.file.existsAsFile())
                    in.layers.push_back (l);
            }
        // Instruments kept in the kit always have at least one layer, which layerFor relies on.
        if (! in.layers.empty() && in.gain > 0.0f)
            kit->instruments.push_back (std::move (in));
    }
    // Voices are mapped only after all instruments are known, since tom choice depends on the full
    // list.
    for (int v = 0; v < (int) Voice::count; ++v)
        kit->voice[v] = classify (kit->instruments, (Voice) v);
    return kit;
}

// Parsed kits and their samples at each rate, loaded once per process.
struct Cache
{
    // This one mutex guards all three maps.
    std::mutex lock;
    // A null entry marks a folder that is not a kit, so it is not parsed again.
    std::map<juce::String, std::unique_ptr<KitData>> kits; // by folder path; null: not a kit
    // Keyed by file path and integer rate. Callers hold a shared_ptr, so a buffer outlives the
    // lock.
    std::map<std::pair<juce::String, int>, std::shared_ptr<const juce::AudioBuffer<float>>> samples;
    std::map<juce::String, float> groupGains; // by key + kit
    juce::AudioFormatManager formats;
    Cache() { formats.registerBasicFormats(); }
};

Cache& cache()
{
    // Built on first use, which also registers the audio formats.
    static Cache c;
    return c;
}

const KitData* kitNamed (const juce::String& name)
{
    auto& c = cache();
    // The lock is held while a kit is parsed, so concurrent callers wait for it. Nothing here
    // erases entries, which keeps returned pointers valid.
    std::lock_guard<std::mutex> g (c.lock);
    const auto folder = kitsFolder().getChildFile (name);
    auto it = c.kits.find (folder.getFullPathName());
    if (it == c.kits.end())
        it = c.kits.emplace (folder.getFullPathName(), parseKit (folder)).first;
    return it->second.get();
}

// A sample as read (mono or stereo), brought to rate sr: zeros after it, so the loop
// resampler's wrap meets silence, and the attack stays where it was.
std::shared_ptr<const juce::AudioBuffer<float>> sampleAt (const juce::File& file, int sr)
{
    auto& c = cache();
    // The lock stays held through reading and resampling, so each (file, rate) is decoded once.
    std::lock_guard<std::mutex> g (c.lock);
    const auto key = std::make_pair (file.getFullPathName(), sr);
    if (auto it = c.samples.find (key); it != c.samples.end())
        return it->second;
    // An unreadable file caches an empty buffer, which callers must check with getNumSamples.
    auto out = std::make_shared<juce::AudioBuffer<float>>();
    std::unique_ptr<juce::AudioFormatReader> r (c.formats.createReaderFor (file));
    // Files of 2^24 samples or more, or with no length or rate, stay empty.
    if (r != nullptr && r->lengthInSamples > 0 && r->lengthInSamples < (1 << 24) && r->sampleRate > 0)
    {
        // At most two channels are read; a mono file gives a one-channel buffer.
        const int ch = std::min<int> (2, (int) r->numChannels);
        const int n = (int) r->lengthInSamples;
        juce::AudioBuffer<float> raw (ch, n);
        r->read (&raw, 0, n, 0, true, ch > 1);
        // Rates are compared after rounding, so a 44100.0 Hz file at sr 44100 is kept unchanged.
        if ((int) std::lround (r->sampleRate) == sr)
            *out = std::move (raw);
        else
        {
            // 256 zero samples follow the sample before resampling.
            const int pad = 256;
            const auto inLen = (std::int64_t) n + pad;
            // Example: 1000 samples at 44100 Hz to 48000 Hz make inLen 1256 and outLen round(1256
            // × 48000 / 44100) = 1367.
            const auto outLen = std::llround ((double) inLen * sr / r->sampleRate);
            out->setSize (ch, (int) outLen);
            std::vector<float> in ((size_t) inLen);
            const LoopResampler rs { 32 };
            for (int k = 0; k < ch; ++k)
            {
                // The input is refilled with zeros for each channel, so the padding holds silence
                // for the second channel too.
                std::fill (in.begin(), in.end(), 0.0f);
                std::copy (raw.getReadPointer (k), raw.getReadPointer (k) + n, in.begin());
                rs.process (in.data(), inLen, out->getWritePointer (k), outLen);
            }
        }
    }
    c.samples.emplace (key, out);
    return out;
}

// The instrument of a voice: the main kit's, else the first fallback kit's that has one.
const Instrument* instrumentFor (const SetPlan& set, Voice v)
{
    // A named kick kit overrides the kick only when it has an instrument with that name, ignoring
    // case. Otherwise the kick comes from the normal kit order below.
    if (v == Voice::kick && set.kickKit.isNotEmpty())
        if (const auto* k = kitNamed (set.kickKit))
            for (const auto& in : k->instruments)
                if (in.name.equalsIgnoreCase (set.kickName))
                    return &in;
    // The main kit is tried first, then the fallbacks in their order. The main kit may appear
    // again among them, which changes nothing.
    juce::StringArray order (set.kit);
    order.addArray (set.fallbackKits);
    for (const auto& name : order)
        if (const auto* k = kitNamed (name); k != nullptr && k->voice[(int) v] >= 0)
            return &k->instruments[(size_t) k->voice[(int) v]];
    return nullptr;
}

const Layer& layerFor (const Instrument& in, float vel)
{
    // Returns the first layer whose inclusive range holds vel.
    for (const auto& l : in.layers)
        if (vel >= l.minVel && vel <= l.maxVel)
            return l;
    // none covers it: the nearest range
    const Layer* best = &in.layers.front();
    // Falls back to the nearest range edge, with the first layer kept on ties. With ranges [0,
    // 0.3] and [0.6, 1], vel 0.5 is 0.2 from the first and 0.1 from the second, so it takes the
    // second.
    float bestD = 1e9f;
    for (const auto& l : in.layers)
        if (const float d = std::min (std::abs (vel - l.minVel), std::abs (vel - l.maxVel)); d < bestD)
        {
            bestD = d;
            best = &l;
        }
    return *best;
}

Role roleOf (Voice v)
{
    // Several voices share a role, so one group stem can mix them: hat and pedal hat are both HAT,
    // and rimshot joins SNARE.
    switch (v)
    {
        case Voice::kick: return KICK;
        case Voice::snare:
        case Voice::rimshot: return SNARE;
        case Voice::sidestick: return RIM;
        case Voice::clap: return CLAP;
        case Voice::hat:
        case Voice::pedalHat: return HAT;
        case Voice::openHat: return OPENHAT;
        case Voice::crash:
        case Voice::ride: return CYMBALS;
        case Voice::tomHigh:
        case Voice::tomMid:
        case Voice::tomLow: return TOM;
        case Voice::perc: return PERC;
        case Voice::count: break;
    }
    // Voice::count falls through here and gets NONE.
    return NONE;
}

// Where each voice sits in the stereo field (-1 left … 1 right): hats and cymbals apart,
// so the cymbal, hat and break stems have a side signal to keep.
float panOf (Voice v)
{
    switch (v)
    {
        case Voice::hat:
        case Voice::pedalHat:
        case Voice::openHat: return 0.35f;
        case Voice::crash: return -0.45f;
        case Voice::ride: return 0.5f;
        case Voice::tomHigh: return 0.3f;
        case Voice::tomLow: return -0.35f;
        case Voice::perc: return -0.3f;
        case Voice::sidestick: return -0.1f;
        case Voice::kick:
        case Voice::snare:
        case Voice::rimshot:
        case Voice::clap:
        case Voice::tomMid:
        case Voice::count: break;
    }
    // Kick, snare, rimshot, clap and mid tom stay centred.
    return 0.0f;
}

// ---------------------------------------------------------------- patterns
enum : unsigned
{
    kPlayed = 1u << 0,    // notes off the grid by 3-5 ms (at the set's tempo, in ticks)
    kLateHats = 1u << 1,  // the hat part 3 ms behind the beat throughout
    kSwing = 1u << 2,     // odd 16ths late
    kToms = 1u << 3,      // a tom fill on the last beat
    kFlams = 1u << 4,     // flammed backbeats
    kGhosts = 1u << 5,    // ghost notes on the snare
    kRide = 1u << 6,
    kCrash = 1u << 7,     // a crash on the one, its tail round the loop end
    kOpen = 1u << 8,      // open hats, choked by the next closed hat
    kPerc = 1u << 9,
    kClap = 1u << 10,
    kRim = 1u << 11,
    kSnareRoll = 1u << 12,
    kHatRolls = 1u << 13, // 32nd, 16th-triplet and 32nd-triplet hat rolls
};

struct Recipe
{
    const char* genre;
    const char* name;
    // Feel 2 means half-time in trap and rnb; in house, Pattern squeezes two feel-4 bars into each
    // bar.
    int bpm, feel, rate;
    const char* kit;
    unsigned flags;
    const char* kickKit = nullptr; // with the recipe's own kit: the kick from this kit's instrument named kickName
    const char* kickName = nullptr;
};

// The pack: four loops per genre, acoustic and electronic kits, both feels and rates.
const std::vector<Recipe>& recipes()
{
    // The index in this list is the set number, which goes into the group keys and the pattern
    // seed, so reordering it changes both.
    static const std::vector<Recipe> r {
        { "trap", "Glass Steps", 72, 2, 44100, "The Black Pearl 1.0", kPlayed | kLateHats | kFlams | kGhosts | kCrash | kOpen | kHatRolls | kSnareRoll | kToms },
        // a kick whose tail swells again 300 ms in (a beating tail is no new hit)
        { "trap", "Wire Run", 145, 4, 48000, "ElectricEmpireKit", kHatRolls | kSnareRoll | kClap | kOpen | kCrash, "ElectricEmpireKit", "Kick Nz" },
        { "trap", "Low Ember", 68, 2, 48000, "BJA_Pacific", kPlayed | kToms | kCrash | kRide | kHatRolls | kFlams | kGhosts },
        // a kick ringing for most of a second
        { "trap", "Steel Yard", 150, 4, 44100, "HardElectro1", kHatRolls | kOpen | kClap | kCrash | kSnareRoll, "Millo-Drums_v.1", "Kick" },
        { "rnb", "Slow Honey", 76, 2, 44100, "The Black Pearl 1.0", kPlayed | kLateHats | kSwing | kGhosts | kFlams | kRim | kRide | kToms | kCrash },
        { "rnb", "Velvet Hour", 92, 4, 48000, "ForzeeStereo", kPlayed | kSwing | kFlams | kGhosts | kHatRolls | kCrash | kOpen | kToms },
        { "rnb", "Amber Line", 64, 2, 44100, "Millo_MultiLayered2", kPlayed | kSwing | kRide | kRim | kToms | kCrash | kGhosts },
        { "rnb", "Night Bloom", 86, 4, 48000, "ElectricEmpireKit", kSwing | kClap | kHatRolls | kOpen | kPerc, "ElectricEmpireKit", "Kick Low 2" },
        { "house", "Dock Lights", 124, 4, 44100, "HardElectro1", kOpen | kClap | kRide | kCrash | kHatRolls },
        { "house", "Brass Hall", 122, 4, 48000, "ForzeeStereo", kPlayed | kSwing | kRide | kCrash | kToms | kOpen | kPerc | kRim },
        { "house", "Tin Roof", 126, 4, 48000, "ElectricEmpireKit", kPerc | kOpen | kClap | kHatRolls | kSwing | kCrash },
        { "house", "Slow Tide", 62, 2, 44100, "BJA_Pacific", kPlayed | kLateHats | kRide | kCrash | kOpen | kToms },
    };
    return r;
}

// Kits in the order their voices are borrowed when the main kit lacks one.
const char* const kPreferred[] = { "The Black Pearl 1.0", "BJA_Pacific", "ForzeeStereo", "Millo_MultiLayered2",
                                   "ElectricEmpireKit", "HardElectro1" };

// Preferred kits that are installed come first, then the remaining installed kits in the order
// given. planWith uses the first entry when a kit is missing.
juce::StringArray fallbackOrder (const juce::StringArray& installed)
{
    juce::StringArray order;
    for (auto* k : kPreferred)
        if (installed.contains (k))
            order.add (k);
    for (const auto& k : installed)
        order.addIfNotAlreadyThere (k);
    return order;
}

// Writes a set's notes. Patterns are laid out on a 16th grid of the pattern's own bar
// (house in feel 2: two feel-4 bars squeezed into one, so every grid tick is halved).
struct Pattern
{
    // Writes straight into set.notes.
    SetPlan& set;
    const Recipe& rc;
    Rng r;
    // Also doubles the number of pattern bars in build, so the loop length in own ticks stays the
    // same.
    int scaleDiv = 1;             // 2 for house in feel 2
    std::int64_t swingTicks = 0;  // of the pattern grid
    std::int64_t flamTicks = 0;   // own ticks
    std::int64_t lateTicks = 0;   // own ticks

    // One tick lasts 60000 / bpm / kTicksPerBeat ms. At 120 BPM with 960 ticks a beat that is
    // about 0.52 ms, so 3 ms is round(5.76) = 6 ticks.
    std::int64_t msTicks (double ms) const { return std::llround (ms / (60000.0 / set.bpm / kTicksPerBeat)); }

    /** Adds a note at grid tick g of the pattern grid (before swing and played timing). */
    Note& add (std::int64_t g, Voice v, float vel, NoteKind kind = NoteKind::hit)
    {
        Note n;
        // A modulo that stays positive for negative g. It is true only on the second 16th of each
        // 8th (g mod 480 = 240).
        const bool odd16 = ((g % (2 * k16)) + 2 * k16) % (2 * k16) == k16;
        // gridTick keeps the position before swing and timing offsets, in own ticks.
        n.gridTick = g / scaleDiv;
        // Swing is added on the pattern grid before dividing and is never applied to rolls.
        std::int64_t t = g + ((rc.flags & kSwing) && odd16 && kind != NoteKind::roll ? swingTicks : 0);
        t /= scaleDiv;
        const bool hatPart = v == Voice::hat || v == Voice::pedalHat || v == Voice::openHat;
        // In sets with late hats, hat notes get the fixed delay and no random offset. Grace notes
        // get no offset, because flam places them from the main hit.
        if ((rc.flags & kLateHats) && hatPart)
            t += lateTicks;
        else if ((rc.flags & kPlayed) && kind != NoteKind::grace && r.uni() < 0.6)
            t += (r.uni() < 0.5 ? -1 : 1) * msTicks (r.range (3.0, 5.0));
        n.tick = t;
        n.vel = std::clamp (vel, 0.05f, 1.0f);
        n.voice = v;
        n.kind = kind;
        set.notes.push_back (n);
        // The reference stays valid only until the next push_back, so flam copies it at once.
        return set.notes.back();
    }

    /** A flammed hit: the grace note a fixed number of ticks before the played main hit. */
    void flam (std::int64_t g, Voice v, float vel)
    {
        // The grace note follows the main hit's final tick, including any played offset, and is
        // stepped back in own ticks.
        const auto main = add (g, v, vel);
        Note grace = main;
        grace.tick = main.tick - flamTicks;
        grace.gridTick = main.gridTick - flamTicks;
        grace.vel = (float) r.range (0.3, 0.45);
        grace.kind = NoteKind::grace;
        set.notes.push_back (grace);
    }

    void build()
    {
        const juce::String genre = rc.genre;
        const bool house = genre == "house";
        // Half-time moves the backbeat to beat 3 and puts the hats on 16ths.
        const bool half = set.feel == 2 && ! house;
        scaleDiv = house && set.feel == 2 ? 2 : 1;
        // House in feel 2 with 2 set bars runs over 4 pattern bars, and add halves each tick.
        const int bars = set.bars * scaleDiv; // bars of the pattern grid
        // Swing is 12 to 20% of a 16th: 29 to 48 ticks once rounded.
        swingTicks = std::llround (k16 * r.range (0.12, 0.2));
        flamTicks = msTicks (r.range (14.0, 22.0));
        lateTicks = msTicks (3.0);
        const std::int64_t last = (std::int64_t) bars * kBar; // end of the pattern grid
        const bool tomFill = (rc.flags & kToms) != 0;
        const std::int64_t fillAt = last - kBeat;               // the fill's beat: the last
        // With a tom fill on the last beat, the snare roll moves to the last beat of bar 1 so the
        // two never overlap.
        const std::int64_t snareRollAt = tomFill ? kBar - kBeat : last - kBeat;
        auto v = [&] (double lo, double hi) { return (float) r.range (lo, hi); };

        // kick
        static const int trapKicks[][4] = { { 0, 10, -1, -1 }, { 0, 7, 10, -1 }, { 0, 3, 11, -1 }, { 0, 6, 14, -1 } };
        static const int rnbKicks[][4] = { { 0, 7, 10, -1 }, { 0, 3, 9, 14 }, { 0, 10, 13, -1 }, { 0, 6, 11, -1 } };
        for (int b = 0; b < bars; ++b)
        {
            const std::int64_t bar = (std::int64_t) b * kBar;
            if (house)
                for (int q = 0; q < 4; ++q)
                    add (bar + q * kBeat, Voice::kick, v (0.88, 1.0));
            else
            {
                // Each bar draws one of four kick rows, given in 16th steps, with -1 marking an
                // unused slot.
                const auto& t = genre == "trap" ? trapKicks[r.below (4)] : rnbKicks[r.below (4)];
                for (int k : t)
                    if (k >= 0 && ! (tomFill && bar + k * k16 >= fillAt))
                        add (bar + k * k16, Voice::kick, v (0.8, 1.0));
            }
        }

        // backbeat: snare (or rimshot), clap, flams, ghosts and the snare roll
        for (int b = 0; b < bars; ++b)
        {
            const std::int64_t bar = (std::int64_t) b * kBar;
            std::vector<std::int64_t> beats;
            if (half)
                beats = { bar + 2 * kBeat };
            else
                beats = { bar + kBeat, bar + 3 * kBeat };
            for (auto at : beats)
            {
                const bool lastBeat = at == beats.back() && b == bars - 1;
                if ((rc.flags & kClap))
                    add (at, Voice::clap, v (0.85, 1.0));
                // A house set with claps lets the clap replace the snare; elsewhere the clap
                // doubles it.
                if (! (rc.flags & kClap) || ! house)
                {
                    // Only the first backbeat of bar 0 and the last backbeat of the last bar are
                    // flammed.
                    if ((rc.flags & kFlams) && (lastBeat || (b == 0 && at == beats.front())))
                        flam (at, Voice::snare, v (0.9, 1.0));
                    else
                        add (at, house && (rc.flags & kRim) ? Voice::rimshot : Voice::snare, v (0.85, 1.0));
                }
            }
            if (rc.flags & kGhosts)
                for (int gidx = 0; gidx < 3; ++gidx)
                {
                    // Draws steps 1 to 15; the same step can come up twice in a bar.
                    const int step = 1 + 2 * r.below (8); // odd 16ths
                    const auto at = bar + step * k16;
                    // Ghosts touching the snare roll's beat are left out.
                    if (at + k16 < snareRollAt || at >= snareRollAt + kBeat)
                        add (at, Voice::snare, v (0.12, 0.28), NoteKind::ghost);
                }
            if ((rc.flags & kRim) && ! house)
                for (int step : { 6, 14 })
                    add (bar + step * k16, Voice::sidestick, v (0.5, 0.8));
        }
        if (rc.flags & kSnareRoll)
        {
            // over the second half of the beat: four 32nds, or (odd sets) six 32nd triplets
            const bool triplets = (set.setNo % 2) == 1;
            const int n = triplets ? 6 : 4;
            const std::int64_t spacing = triplets ? kBeat / 12 : kBeat / 8;
            for (int i = 0; i < n; ++i)
                add (snareRollAt + kBeat / 2 + i * spacing, Voice::snare, 0.35f + 0.5f * (float) i / (float) n, NoteKind::roll);
        }

        // hats: the part, its rolls and the open hats
        const std::int64_t hatStep = house || half ? k16 : 2 * k16;
        // roll beats (pattern-grid beat index from the start) and their spacing
        struct Roll
        {
            int beat;
            std::int64_t spacing;
        };
        std::vector<Roll> rolls;
        if (rc.flags & kHatRolls)
        {
            // Beat indices count across bars. With 2 bars the rolls fill beats 3, 5 and 6, giving
            // 8, 6 and 12 hits.
            rolls.push_back ({ 3, kBeat / 8 });                  // 32nds, end of bar 1
            rolls.push_back ({ 4 + 1, kBeat / 6 });              // 16th triplets
            rolls.push_back ({ 4 * (bars - 1) + 2, kBeat / 12 }); // 32nd triplets
        }
        std::vector<std::int64_t> opens;
        if (rc.flags & kOpen)
        {
            if (house)
                for (int b = 0; b < bars; ++b)
                    for (int q = 0; q < 4; ++q)
                        opens.push_back ((std::int64_t) b * kBar + q * kBeat + 2 * k16);
            else
                opens = { 6 * k16, kBar + 14 * k16 };
        }
        // The regular part skips beats taken by rolls and open-hat ticks, and in house also the
        // fill beat.
        for (std::int64_t t = 0; t < last; t += hatStep)
        {
            const int beat = (int) (t / kBeat);
            if (std::any_of (rolls.begin(), rolls.end(), [&] (const Roll& rl) { return rl.beat == beat; }))
                continue;
            if (std::find (opens.begin(), opens.end(), t) != opens.end())
                continue;
            if (tomFill && t >= fillAt && house)
                continue;
            const bool onBeat = t % kBeat == 0, on8 = t % (2 * k16) == 0;
            const float vel = onBeat ? v (0.72, 0.85) : (on8 ? v (0.55, 0.7) : v (0.35, 0.5));
            // With a ride outside house, the off-beat 8ths of the last bar become pedal hats.
            add (t, (rc.flags & kRide) && ! house && t >= (std::int64_t) (bars - 1) * kBar && on8 && ! onBeat ? Voice::pedalHat : Voice::hat, vel);
        }
        for (const auto& rl : rolls)
        {
            // The beat divided by the spacing: kBeat/12 gives 12 hits.
            const int n = (int) (kBeat / rl.spacing);
            for (int i = 0; i < n; ++i)
                add ((std::int64_t) rl.beat * kBeat + i * rl.spacing, Voice::hat, 0.4f + 0.45f * (float) i / (float) n,
                     NoteKind::roll);
        }
        for (auto at : opens)
            add (at, Voice::openHat, v (0.6, 0.85));

        // cymbals
        if (rc.flags & kCrash)
        {
            add (0, Voice::crash, v (0.8, 0.95));
            // A second crash falls two beats before the end.
            add (last - 2 * kBeat, Voice::crash, v (0.6, 0.75)); // its tail runs round the loop end
        }
        if (rc.flags & kRide)
            for (std::int64_t t = house ? 0 : (std::int64_t) (bars / 2) * kBar; t < last; t += kBeat)
                if (! (tomFill && t >= fillAt) && ! ((rc.flags & kCrash) && t == 0))
                    add (t, Voice::ride, t % kBar == 0 ? v (0.75, 0.9) : v (0.5, 0.7));

        // percussion
        if (rc.flags & kPerc)
            for (int b = 0; b < bars; ++b)
                for (int step : { 3, 6, 10, 13 })
                    if (r.uni() < 0.8)
                        add ((std::int64_t) b * kBar + step * k16, Voice::perc, v (0.5, 0.9));

        // tom fill: the last beat in 16th triplets, high to low
        if (tomFill)
        {
            // Six hits kBeat/6 apart fill the last beat, two per tom.
            const Voice seq[] = { Voice::tomHigh, Voice::tomHigh, Voice::tomMid, Voice::tomMid, Voice::tomLow, Voice::tomLow };
            for (int i = 0; i < 6; ++i)
                add (fillAt + i * (kBeat / 6), seq[i], v (0.7, 0.95), NoteKind::fill);
        }
    }
};

// Notes into [0, loop ticks), sorted; every open hat choked by the next closed or pedal hat.
void finish (SetPlan& set)
{
    // Positive modulo wraps early notes to the end: a grace note at tick -10 lands at len - 10.
    const auto len = set.loopTicks();
    for (auto& n : set.notes)
        n.tick = ((n.tick % len) + len) % len;
    // Ties on tick are ordered by voice, and the stable sort keeps insertion order within a voice.
    std::stable_sort (set.notes.begin(), set.notes.end(), [] (const Note& a, const Note& b) {
        return a.tick != b.tick ? a.tick < b.tick : (int) a.voice < (int) b.voice;
    });
    // The list comes out sorted, because the notes already are.
    std::vector<std::int64_t> closed;
    for (const auto& n : set.notes)
        if (n.voice == Voice::hat || n.voice == Voice::pedalHat)
            closed.push_back (n.tick);
    for (auto& n : set.notes)
        if (n.voice == Voice::openHat && ! closed.empty())
        {
            const auto it = std::upper_bound (closed.begin(), closed.end(), n.tick);
            // The choke is the first closed or pedal hat strictly after the open hat. With none
            // after it, it is the first one in the next pass, front + len.
            n.chokeTick = it != closed.end() ? *it : closed.front() + len;
        }
}

SetPlan makeSet (int setNo, const juce::String& kit, const juce::StringArray& fallbacks, int& nextId)
{
    // setNo must be a valid recipe index.
    const auto& rc = recipes()[(size_t) setNo];
    SetPlan set;
    set.genre = rc.genre;
    set.name = rc.name;
    set.kit = kit;
    set.fallbackKits = fallbacks;
    set.setNo = setNo;
    set.bpm = rc.bpm;
    set.feel = rc.feel;
    set.sampleRate = rc.rate;
    set.bars = 2;
    // The kick override applies only when the set uses the recipe's own kit.
    if (rc.kickKit != nullptr && kit == rc.kit)
    {
        set.kickKit = rc.kickKit;
        set.kickName = rc.kickName;
    }
    // The seed depends only on setNo, so rebuilding a set with the same kits gives the same notes.
    Pattern p { set, rc, Rng (0x7ea1u + (std::uint64_t) setNo * 7919u) };
    p.build();
    // notes of voices no kit has are dropped
    set.notes.erase (std::remove_if (set.notes.begin(), set.notes.end(),
                                     [&] (const Note& n) { return instrumentFor (set, n.voice) == nullptr; }),
                     set.notes.end());
    finish (set);
    // BREAK collects every voice that still has notes.
    for (Role role : { KICK, SNARE, CLAP, RIM, HAT, OPENHAT, PERC, TOM, CYMBALS, BREAK })
    {
        GroupPlan g;
        g.role = role;
        for (int vi = 0; vi < (int) Voice::count; ++vi)
            if (role == BREAK || roleOf ((Voice) vi) == role)
                if (std::any_of (set.notes.begin(), set.notes.end(), [vi] (const Note& n) { return (int) n.voice == vi; }))
                    g.voices.push_back ((Voice) vi);
        // Roles with no notes get no group and use up no id.
        if (g.voices.empty())
            continue;
        // Ids keep counting across all sets built with the same counter.
        g.id = nextId++;
        set.groups.push_back (std::move (g));
    }
    return set;
}

bool plays (const GroupPlan& g, Voice v)
{
    return std::find (g.voices.begin(), g.voices.end(), v) != g.voices.end();
}

double samplesPerTick (double bpm, double sr)
{
    return 60.0 * sr / (bpm * kTicksPerBeat);
}

// The group played at bpm and sr with no gain applied.
juce::AudioBuffer<float> play (const SetPlan& set, const GroupPlan& group, double bpm, double sr)
{
    // 2 bars at 145 BPM and 48000 Hz: 480 / 145 × 48000 ≈ 158896.6, rounded to 158897 samples.
    const auto len = std::llround (set.bars * 240.0 / bpm * sr);
    // At least one sample, so a non-positive length returns a silent one-sample buffer.
    juce::AudioBuffer<float> out (2, (int) std::max<std::int64_t> (1, len));
    out.clear();
    if (len <= 0)
        return out;
    const double spt = samplesPerTick (bpm, sr);
    // At 48000 Hz the choke fade is 384 samples.
    const auto fade = std::max<std::int64_t> (1, std::llround (0.008 * sr)); // a choke's damping
    for (const auto& n : set.notes)
    {
        if (! plays (group, n.voice))
            continue;
        const auto* ins = instrumentFor (set, n.voice);
        if (ins == nullptr)
            continue;
        const auto& layer = layerFor (*ins, n.vel);
        const auto smp = sampleAt (layer.file, (int) std::lround (sr));
        if (smp->getNumSamples() == 0)
            continue;
        const auto start = std::llround ((double) n.tick * spt);
        auto length = (std::int64_t) smp->getNumSamples();
        std::int64_t chokeAt = -1;
        if (n.chokeTick >= 0)
        {
            // Measured from the note's start; the sample is cut fade samples after the choke.
            chokeAt = std::llround ((double) n.chokeTick * spt) - start;
            length = std::min (length, chokeAt + fade);
        }
        const float pan = panOf (n.voice);
        // Maps pan -1…1 to 0…π/2. Centre gives √2·cos(π/4) = 1 on both channels; pan 0.35 gives
        // about 0.69 left and 1.23 right.
        const float angle = (pan + 1.0f) * juce::MathConstants<float>::pi * 0.25f;
        const float gains[2] = { std::cos (angle) * juce::MathConstants<float>::sqrt2,
                                 std::sin (angle) * juce::MathConstants<float>::sqrt2 };
        const float g = n.vel * layer.gain * ins->gain;
        for (int c = 0; c < 2; ++c)
        {
            // A mono sample feeds both channels from its only channel.
            const float* src = smp->getReadPointer (std::min (c, smp->getNumChannels() - 1));
            float* dst = out.getWritePointer (c);
            // Notes near the end start inside the loop and run over its end, wrapping to the
            // start.
            auto idx = start % len;
            for (std::int64_t i = 0; i < length; ++i)
            {
                float s = src[i] * g * gains[c];
                // The choked part fades linearly to zero over fade samples.
                if (chokeAt >= 0 && i >= chokeAt)
                    s *= 1.0f - (float) (i - chokeAt) / (float) fade;
                dst[idx] += s; // tails wrap round the loop end
                if (++idx == len)
                    idx = 0;
            }
        }
    }
    return out;
}

// The gain that brings the group as installed to a peak of -1 dBFS (the same at every tempo).
float groupGain (const SetPlan& set, const GroupPlan& group)
{
    // The kit is part of the key because the group key holds no kit.
    const auto key = groupKey (set, group) + "|" + set.kit;
    {
        auto& c = cache();
        std::lock_guard<std::mutex> g (c.lock);
        if (auto it = c.groupGains.find (key); it != c.groupGains.end())
            return it->second;
    }
    // Rendered at the set's own tempo and rate; the same gain is then used at every tempo. The
    // lock is not held here, so two callers may render one key at once and store the same value.
    const auto native = play (set, group, set.bpm, set.sampleRate);
    float peak = 0.0f;
    for (int c = 0; c < native.getNumChannels(); ++c)
        peak = std::max (peak, native.getMagnitude (c, 0, native.getNumSamples()));
    // -1 dBFS is about 0.891, so a peak of 2.0 gets a gain near 0.446. A silent group keeps gain
    // 1.
    const float gain = peak > 0.0f ? juce::Decibels::decibelsToGain (-1.0f) / peak : 1.0f;
    auto& c = cache();
    std::lock_guard<std::mutex> g (c.lock);
    c.groupGains[key] = gain;
    return gain;
}

std::vector<SetPlan> planWith (const juce::StringArray& kits, const juce::StringArray& installed)
{
    const auto fallbacks = fallbackOrder (installed);
    std::vector<SetPlan> sets;
    int nextId = 1;
    for (int s = 0; s < (int) recipes().size(); ++s)
    {
        // Requested kits are given out in turn: two kits alternate over the twelve recipes.
        juce::String kit = kits.isEmpty() ? juce::String (recipes()[(size_t) s].kit) : kits[s % kits.size()];
        // Reached when a recipe's default kit is not installed; plan has already rejected
        // requested kits that are missing.
        if (! installed.contains (kit))
            kit = fallbacks[0];
        sets.push_back (makeSet (s, kit, fallbacks, nextId));
    }
    return sets;
}
} // namespace

// ===================================================================== API

const char* voiceName (Voice v) noexcept
{
    static const char* names[] = { "kick", "snare", "rimshot", "sidestick", "clap", "hat", "pedal hat", "open hat",
                                   "crash", "ride", "high tom", "mid tom", "low tom", "perc" };
    // Out-of-range values give "?".
    return (int) v >= 0 && (int) v < (int) Voice::count ? names[(int) v] : "?";
}

const char* noteKindName (NoteKind k) noexcept
{
    static const char* names[] = { "hit", "ghost", "grace", "roll", "fill" };
    return (int) k >= 0 && (int) k <= (int) NoteKind::fill ? names[(int) k] : "?";
}

juce::File kitsFolder()
{
    // The environment variable, when set, replaces the default folder.
    const auto env = juce::SystemStats::getEnvironmentVariable ("KAVRIN_DRUMKITS", {});
    return env.isNotEmpty() ? juce::File (env) : juce::File ("/usr/share/hydrogen/data/drumkits");
}

juce::StringArray installedKits()
{
    juce::StringArray names;
    // Only folders with a drumkit.xml that parses count as kits; parsing also fills the cache.
    for (const auto& d : kitsFolder().findChildFiles (juce::File::findDirectories, false))
        if (d.getChildFile ("drumkit.xml").existsAsFile() && kitNamed (d.getFileName()) != nullptr)
            names.add (d.getFileName());
    // Sorted ascending, case-sensitive.
    names.sort (false);
    return names;
}

std::vector<SetPlan> plan (const juce::StringArray& kits, juce::String* error)
{
    const auto installed = installedKits();
    auto fail = [&] (const juce::String& e) {
        if (error != nullptr)
            *error = e;
        return std::vector<SetPlan>();
    };
    // An empty kit list means nothing can be planned, so this fails before planWith runs.
    if (installed.isEmpty())
        return fail ("no drum kits in " + kitsFolder().getFullPathName() + " (install the package hydrogen-drumkits)");
    for (const auto& k : kits)
        if (! installed.contains (k))
            return fail ("no drum kit \"" + k + "\" in " + kitsFolder().getFullPathName());
    return planWith (kits, installed);
}

juce::String groupKey (const SetPlan& set, const GroupPlan& group)
{
    // The key holds genre, set number, role and variant, but no kit and no id.
    return "realkit" + juce::String (kVersion) + "/" + set.genre + "/" + juce::String (set.setNo) + "/"
           + roleName (group.role) + "/v" + juce::String (group.variant);
}

juce::String setFolder (const SetPlan& set)
{
    // With its recipe's kit, the first set lands in "trap/The Black Pearl 1.0/Glass Steps 72bpm
    // feel2".
    return set.genre + "/" + set.kit + "/" + set.name + " " + juce::String (set.bpm) + "bpm feel" + juce::String (set.feel);
}

bool findByKey (const juce::String& key, const juce::String& pack, SetPlan& set, int& groupIndex)
{
    const auto parts = juce::StringArray::fromTokens (key, "/", {});
    // Accepts only five parts with this version's prefix and a nonempty, all-digit set number.
    if (parts.size() != 5 || parts[0] != "realkit" + juce::String (kVersion) || ! parts[2].containsOnly ("0123456789")
        || parts[2].isEmpty())
        return false;
    const int setNo = parts[2].getIntValue();
    // The genre must also match the recipe at that number.
    if (setNo < 0 || setNo >= (int) recipes().size() || parts[1] != recipes()[(size_t) setNo].genre)
        return false;
    const auto installed = installedKits();
    if (! installed.contains (pack))
        return false;
    int nextId = 1;
    // The set is rebuilt with pack as its main kit. Ids restart at 1, so the group is found by
    // key, which holds no id.
    set = makeSet (setNo, pack, fallbackOrder (installed), nextId);
    for (int i = 0; i < (int) set.groups.size(); ++i)
        if (groupKey (set, set.groups[(size_t) i]) == key)
        {
            groupIndex = i;
            return true;
        }
    return false;
}

juce::AudioBuffer<float> renderGroup (const SetPlan& set, const GroupPlan& group, double bpm, double sr)
{
    auto out = play (set, group, bpm, sr);
    // The gain comes from the native render, so loudness stays the same at any tempo or rate.
    out.applyGain (groupGain (set, group));
    return out;
}

std::vector<PlannedHit> plannedHits (const SetPlan& set, const GroupPlan& group, double bpm, double sr)
{
    std::vector<PlannedHit> hits;
    const double spt = samplesPerTick (bpm, sr);
    for (const auto& n : set.notes)
        if (plays (group, n.voice))
        {
            PlannedHit h;
            // The onset in samples at the given tempo and rate, before the wrap applied in play.
            h.sample = std::llround ((double) n.tick * spt);
            if (const auto* ins = instrumentFor (set, n.voice))
            {
                const auto smp = sampleAt (layerFor (*ins, n.vel).file, (int) std::lround (sr));
                const int chs = smp->getNumChannels();
                // A mono sample uses its one channel for both sides, so the mid signal is twice
                // it.
                const float* l = chs > 0 ? smp->getReadPointer (0) : nullptr;
                const float* r = chs > 0 ? smp->getReadPointer (chs - 1) : nullptr;
                float peak = 0.0f; // of the mid signal
                for (int t = 0; chs > 0 && t < smp->getNumSamples(); ++t)
                    peak = std::max (peak, std::abs (l[t] + r[t]));
                // The attack is the first sample where the mid signal reaches 10% of its peak. It
                // keeps its default when the voice has no instrument or the sample is silent.
                for (int t = 0; t < smp->getNumSamples() && peak > 0.0f; ++t)
                    if (std::abs (l[t] + r[t]) >= 0.1f * peak)
                    {
                        h.attack = t;
                        break;
                    }
            }
            h.seconds = (double) h.sample / sr;
            h.tick = n.tick;
            h.gridTick = n.gridTick;
            h.vel = n.vel;
            h.voice = n.voice;
            h.kind = n.kind;
            hits.push_back (h);
        }
    // Sorted by onset, with notes at the same sample kept in note order.
    std::stable_sort (hits.begin(), hits.end(), [] (const PlannedHit& a, const PlannedHit& b) { return a.sample < b.sample; });
    return hits;
}

juce::String install (const juce::File& dest, const juce::StringArray& kits, demo::InstallReport* report)
{
    if (dest == juce::File())
        return "no destination folder";
    juce::String err;
    const auto sets = plan (kits, &err);
    if (sets.empty())
        return err;
    juce::StringArray folders;
    for (const auto& set : sets)
        folders.add (setFolder (set));
    // Builds one set: each group is rendered to a 24-bit WAV, read back, analysed at the set's
    // tempo and added to the manifest. The first write or read failure sets r.error and ends that
    // set.
    auto buildSet = [&sets] (size_t index, const juce::File& drums, demo::BuiltSet& r) {
        const auto& set = sets[index];
        auto& ms = r.ms;
        ms.genre = set.genre;
        ms.pack = set.kit;
        ms.name = set.name;
        ms.bpm = set.bpm;
        ms.feel = set.feel;
        std::vector<std::vector<StemAudio>> audio;
        std::vector<std::vector<double>> bars;
        for (const auto& g : set.groups)
        {
            ManifestSet::Group mg;
            mg.id = g.id;
            mg.key = groupKey (set, g);
            mg.role = g.role;
            const auto rel = setFolder (set) + "/" + demo::fileName (g.role, 0);
            const auto file = drums.getChildFile (rel);
            if (! demo::writeWav (file, renderGroup (set, g, set.bpm, set.sampleRate), set.sampleRate, 24))
            {
                r.error = "cannot write " + file.getFullPathName();
                return;
            }
            StemAudio a;
            if (! StemAnalyser::read (file, a))
            {
                r.error = "cannot read back " + file.getFullPathName();
                return;
            }
            auto fa = StemAnalyser::analyseFile (a, set.bpm);
            // The plan's bar count replaces the one the analysis found.
            fa.bars = set.bars;
            audio.emplace_back();
            bars.emplace_back();
            bars.back().push_back (fa.bars);
            audio.back().push_back (std::move (a));
            mg.files.push_back ({ rel, fa });
            r.bytes += file.getSize();
            ++r.files;
            ms.groups.push_back (std::move (mg));
        }
        stems::analyseInto (ms, audio, bars);
    };
    return demo::writeLibrary (dest.getChildFile ("Brenwick").getChildFile ("Kavrin"), folders, buildSet,
                               "kavrin-stems realkit " + juce::String (kVersion), juce::StringArray { "trap", "rnb", "house" },
                               "the pack could not be written", report);
}

juce::String renderTruth (const juce::File& manifestFile, int groupId, double bpm, double sr, const juce::File& out)
{
    // The negated ranges also reject NaN.
    if (! (bpm >= 20.0 && bpm <= 400.0))
        return "tempo must lie between 20 and 400 BPM";
    if (! (sr >= 8000.0 && sr <= 384000.0))
        return "sample rate must lie between 8000 and 384000 Hz";
    Manifest m;
    if (auto err = m.load (manifestFile); err.isNotEmpty())
        return err;
    const auto* g = m.group (groupId);
    if (g == nullptr)
        return "no group " + juce::String (groupId) + " in " + manifestFile.getFullPathName();
    // A group whose set index is out of range is refused before the set is used.
    if (g->setIndex < 0 || g->setIndex >= (int) m.sets.size())
        return "group " + juce::String (groupId) + " has no set";
    SetPlan set;
    int gi = 0;
    if (! findByKey (g->key, m.sets[(size_t) g->setIndex].pack, set, gi))
        return "group " + juce::String (groupId) + " is not a real-kit group of this tool version with its kit installed (key \""
               + g->key + "\", kit \"" + m.sets[(size_t) g->setIndex].pack + "\")";
    // The result is written as 32-bit audio.
    if (! demo::writeWav (out, renderGroup (set, set.groups[(size_t) gi], bpm, sr), sr, 32))
        return "cannot write " + out.getFullPathName();
    return {};
}
} // namespace zolt::realkit
