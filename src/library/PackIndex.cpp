#include "library/PackIndex.h"

#include "library/GenreDefaults.h"
#include "library/HitStarts.h"
#include "library/StemNames.h"
#include "library/LoopMetadata.h"
#include "library/StemFileScreen.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <thread>

namespace zolt::stems
{
namespace
{
const juce::StringArray& audioExtensions()
{
    static const juce::StringArray e { ".wav", ".wave", ".aif", ".aiff", ".flac", ".ogg" };
    return e;
}

/** Runs fn (0 … count-1) on the given number of threads; the calling thread reports progress. */
void parallelFor (int count, int threads, const std::function<void (int)>& fn, const std::function<void (int)>& tick)
{
    std::atomic<int> next { 0 }, done { 0 };
    const int n = std::max (1, std::min (threads, count));
    std::vector<std::thread> pool;
    for (int t = 0; t < n; ++t)
        pool.emplace_back ([&] {
            for (int i; (i = next.fetch_add (1)) < count;)
            {
                fn (i);
                done.fetch_add (1);
            }
        });
    while (done.load() < count)
    {
        if (tick)
            tick (done.load());
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    for (auto& th : pool)
        th.join();
    if (tick)
        tick (count);
}

/** One file of the folder and what its name and header say. */
struct Entry
{
    juce::File file;
    juce::String rel, folderRel;
    juce::StringArray folders; // from the innermost out, up to the indexed folder
    std::vector<juce::String> words;
    std::vector<bool> fieldStarts;
    juce::String skip; // why it is not used (empty: in use so far)
    RoleReading role;
    int layer = 1;
    double nameBpm = 0.0, metaBpm = 0.0;
    bool nameAmbiguous = false;
    int feel = 0;
    bool feelInvalid = false;
    bool namedOneShot = false; // the name or a folder calls it a one-shot
    juce::String genre, pack, setName, setKey;
    std::int64_t frames = 0;
    double sr = 0.0;
};

juce::String joinWords (const std::vector<juce::String>& words, const std::vector<bool>& drop)
{
    juce::StringArray kept;
    for (size_t i = 0; i < words.size(); ++i)
        if (! drop[i] && words[i] != "&" && words[i] != "+")
            kept.add (words[i]);
    return kept.joinIntoString (" ");
}

/** The folder's name without its tempo and feel words ("Dark Roll 70bpm feel2" → "Dark Roll"). */
juce::String plainFolderName (const juce::String& name)
{
    const auto words = wordsOf (name);
    std::vector<bool> drop (words.size(), false);
    for (int i : tempoOf (words).wordsUsed)
        drop[(size_t) i] = true;
    for (int i : feelOf (words).wordsUsed)
        drop[(size_t) i] = true;
    return joinWords (words, drop);
}

/** Reads the file's header and the words of its name. */
void look (Entry& e, const juce::File& root)
{
    const auto ext = e.file.getFileExtension().toLowerCase();
    if (ext == ".mid" || ext == ".midi")
    {
        e.skip = "MIDI file";
        return;
    }
    if (! audioExtensions().contains (ext))
    {
        e.skip = "not an audio file";
        return;
    }
    for (auto d = e.file.getParentDirectory(); d != root && d.isAChildOf (root); d = d.getParentDirectory())
        e.folders.add (d.getFileName());
    e.words = wordsOf (e.file.getFileNameWithoutExtension());
    e.fieldStarts = fieldStartsOf (e.file.getFileNameWithoutExtension());
    const auto header = readHeader (e.file);
    if (header.problem.isNotEmpty())
    {
        e.skip = header.problem;
        return;
    }
    e.frames = header.frames;
    e.sr = header.sampleRate;
    e.metaBpm = header.metadataBpm;
}

/** What the name and the folders' names say: role, tempo, feel, genre, pack and loop.
    Words before from are the loop's name shared by every stem of the folder. */
void understand (Entry& e, const juce::File& root, const IndexOptions& opt, int from)
{
    const auto& folders = e.folders;
    const auto& words = e.words;
    e.role = roleOf (words, e.fieldStarts, from);
    if (e.role.role == NONE && from > 0)
        if (auto all = roleOf (words, e.fieldStarts, 0); all.role != NONE && all.span.first == 0 && all.span.last < from)
            e.role = all; // "KICK 2" beside "KICK", "Kick One Shot 01" beside "Kick One Shot 02": the shared words start with the role
    if (e.role.numberWord >= 0)
        e.layer = std::max (1, words[(size_t) e.role.numberWord].getIntValue());
    std::vector<bool> drop (words.size(), false);
    for (int i = e.role.span.first; e.role.role != NONE && i <= e.role.span.last; ++i)
        drop[(size_t) i] = true;
    if (e.role.numberWord >= 0)
        drop[(size_t) e.role.numberWord] = true;
    // A stem's name is its loop's name and its role: words after a role that ends the name
    // describe the stem ("Snare Roll", "Hi Hat Open"), not the loop.
    if (e.role.role != NONE && e.role.span.first > 0)
        for (auto i = (size_t) e.role.span.last + 1; i < words.size(); ++i)
            drop[i] = true;
    // "Loop (Closed Hat)", "Loop 125 BPM Closed Hat", "Loop_ClosedHat": the hat's, not the loop's
    // (the words every stem of the folder starts with stay the loop's: "Open Road - Hat")
    if (e.role.role == HAT || e.role.role == OPENHAT)
        for (auto i = (size_t) std::max (0, from); i < words.size(); ++i)
            if (isHatQualifier (words[i]))
                drop[i] = true;
    e.namedOneShot = namesOneShot (words);
    for (int k = 0; k < folders.size() && ! e.namedOneShot; ++k)
        e.namedOneShot = namesOneShot (wordsOf (folders[k]));

    const auto t = tempoOf (words, e.role.numberWord);
    for (int i : t.wordsUsed)
        drop[(size_t) i] = true;
    e.nameBpm = t.bpm;
    e.nameAmbiguous = t.ambiguous;
    // the folders' names from the innermost out, the indexed folder's own last ("Dusk 150bpm")
    auto outwards = folders;
    outwards.add (root.getFileName());
    for (int k = 0; k < outwards.size() && ! (e.nameBpm > 0.0) && ! e.nameAmbiguous; ++k)
    {
        const auto ft = tempoOf (wordsOf (outwards[k]));
        e.nameBpm = ft.bpm;
        e.nameAmbiguous = ft.ambiguous;
    }
    const auto f = feelOf (words);
    for (int i : f.wordsUsed)
        drop[(size_t) i] = true;
    e.feel = f.feel;
    e.feelInvalid = f.invalid;
    for (int k = 0; k < outwards.size() && e.feel == 0 && ! e.feelInvalid; ++k)
    {
        const auto ff = feelOf (wordsOf (outwards[k]));
        e.feel = ff.feel;
        e.feelInvalid = ff.invalid;
    }

    e.genre = opt.genre.trim().toLowerCase();
    for (int k = 0; k < folders.size() && e.genre.isEmpty(); ++k)
        e.genre = genreOf (folders[k]);
    if (e.genre.isEmpty())
        e.genre = genreOf (root.getFileName());
    if (e.genre.isEmpty())
        e.genre = opt.fallbackGenre.trim().toLowerCase();

    e.setName = joinWords (words, drop);
    // the pack: the outermost folder that names neither a genre nor only a tempo, and is
    // not the loop's own folder
    const int loopFolder = e.setName.isEmpty() ? 1 : 0;
    for (int k = folders.size(); --k >= loopFolder && e.pack.isEmpty();)
        if (genreOf (folders[k]).isEmpty() && plainFolderName (folders[k]).isNotEmpty())
            e.pack = folders[k];
    if (e.pack.isEmpty())
        e.pack = root.getFileName();

    const auto folderName = folders.isEmpty() ? root.getFileName() : folders[0];
    if (e.setName.isEmpty())
        e.setName = plainFolderName (folderName).isNotEmpty() ? plainFolderName (folderName) : folderName;
    e.setKey = e.folderRel + "\n" + joinWords (words, drop).toLowerCase();
    // "Dusty Tapes - Cold Lane" in the pack "Dusty Tapes Vol 1" is the loop "Cold Lane"
    const auto nameWords = wordsOf (e.setName), packWords = wordsOf (e.pack);
    size_t same = 0;
    while (same < nameWords.size() && same < packWords.size() && nameWords[same].equalsIgnoreCase (packWords[same]))
        ++same;
    if (same >= 2 && same < nameWords.size())
    {
        juce::StringArray rest;
        for (auto i = same; i < nameWords.size(); ++i)
            rest.add (nameWords[i]);
        e.setName = rest.joinIntoString (" ");
    }
}

int defaultFeel (const juce::String& genre) { return defaultFeelOf (genre); }

bool wholeBars (std::int64_t frames, double sr, double bpm)
{
    if (! (sr > 0.0) || ! (bpm > 0.0))
        return false;
    const double bars = (double) frames / sr / (240.0 / bpm);
    // 3 %: the tolerance nominal bar lengths are snapped with (loops rendered a little long)
    return bars >= 0.97 && std::abs (bars / std::max (1.0, std::round (bars)) - 1.0) <= 0.03;
}

struct TempoFeel
{
    double bpm = 0.0;
    int feel = 4;
};

/** A named (or tagged) tempo n and the loop's feel, decided together: n may be counted in the
    loop's own feel or in the other one ("140 BPM Half Time" in trap is a 70 BPM loop in feel 2),
    and of the readings the one that makes the files whole bars wins, then the one inside the
    genre's range, then n as it stands, then the genre's default feel. A stated feel is kept. */
TempoFeel decideTempo (double n, const juce::String& genre, int statedFeel, int defaultFeel,
                       const std::vector<std::pair<std::int64_t, double>>& lengths)
{
    TempoFeel best;
    std::array<int, 4> bestScore { -1, -1, -1, -1 };
    std::vector<int> feels;
    if (statedFeel != 0)
        feels = { statedFeel };
    else
        feels = { defaultFeel, defaultFeel == 2 ? 4 : 2 };
    for (int feel : feels)
        for (double factor : { 1.0, feel == 2 ? 0.5 : 2.0 })
        {
            const double bpm = n * factor;
            int whole = 0;
            for (const auto& [frames, sr] : lengths)
                whole += wholeBars (frames, sr, bpm) ? 1 : 0;
            const auto [lo, hi] = tempoRange (genre, feel);
            const int range = bpm >= lo && bpm <= hi ? 2 : bpm >= lo * 0.9 && bpm <= hi * 1.1 ? 1 : 0;
            const std::array<int, 4> score { whole, range, factor == 1.0 ? 1 : 0, feel == defaultFeel ? 1 : 0 };
            if (score > bestScore)
            {
                bestScore = score;
                best = { bpm, feel };
            }
        }
    return best;
}

/** The layered files of a loop, mono, each file repeated to the longest. */
std::vector<float> mixdown (const std::vector<StemAudio>& files, std::int64_t& length, double& sr)
{
    length = 0;
    sr = files.empty() ? 0.0 : files.front().sampleRate;
    for (const auto& f : files)
        if (f.sampleRate == sr)
            length = std::max<std::int64_t> (length, f.audio.getNumSamples());
    std::vector<float> m ((size_t) length, 0.0f);
    for (const auto& f : files)
        if (f.sampleRate == sr && f.audio.getNumSamples() > 0)
            for (int c = 0; c < f.audio.getNumChannels(); ++c)
            {
                const auto* x = f.audio.getReadPointer (c);
                for (std::int64_t i = 0; i < length; ++i)
                    m[(size_t) i] += x[i % f.audio.getNumSamples()];
            }
    return m;
}

struct Estimate
{
    double bpm = 0.0;
    int feel = 4;
    juce::String problem; // when none
    bool assumed = false;
    bool oneShot = false;
};

/** One decaying hit: a sound that is loudest at its start and never attacks again, or a single
    onset that carries it (later ones, if any, below a tenth of its level) with a second half
    quieter than the first. Such a file tells no tempo by its length. */
bool decaysFromItsStart (const std::vector<float>& mono, double sr)
{
    // 25 ms blocks: longer than a period of the lowest kick (40 Hz), so a hit's own waveform
    // does not read as new attacks
    const auto block = std::max<size_t> (1, (size_t) (0.025 * sr));
    std::vector<double> db;
    for (size_t i = 0; i < mono.size(); i += block)
    {
        double e = 0.0;
        const auto end = std::min (mono.size(), i + block);
        for (auto k = i; k < end; ++k)
            e += (double) mono[k] * mono[k];
        db.push_back (10.0 * std::log10 (e / (double) (end - i) + 1e-20));
    }
    if (db.size() < 4)
        return false;
    const auto peak = (size_t) (std::max_element (db.begin(), db.end()) - db.begin());
    if (peak > 4 && peak > db.size() / 10) // the loudest moment at the start (within 125 ms or a tenth)
        return false;
    const double floor = db[peak] - 50.0; // below this the tail is silence and noise
    double lowest = db[peak];
    for (auto i = peak + 1; i < db.size(); ++i)
    {
        const double v = std::max (db[i], floor);
        if (v > lowest + 10.0) // 10 dB: a new attack; a decaying hit ripples by a few dB at most
            return false;
        lowest = std::min (lowest, v);
    }
    return true;
}

bool isOneHit (const std::vector<std::pair<double, double>>& hits, const std::vector<float>& mono, double sr)
{
    if (decaysFromItsStart (mono, sr))
        return true;
    double strongest = 0.0;
    for (const auto& h : hits)
        strongest = std::max (strongest, h.second);
    int strong = 0;
    for (const auto& h : hits)
        strong += h.second >= 0.1 * strongest ? 1 : 0; // 0.1: a tail's small bumps and a room's echo stay below it
    double first = 0.0, second = 0.0;
    for (size_t i = 0; i < mono.size(); ++i)
        (i < mono.size() / 2 ? first : second) += (double) mono[i] * mono[i];
    return strong <= 1 && second < first;
}

/** The tempo of a loop from its length and onsets: the bar count of 1, 2, 4 or 8 that gives
    a tempo in the genre's range for the feel and puts the onsets on the 16th grid. When the
    feel is not stated and no bar count fits its range, the other feel's range is tried (an
    R&B loop at 100 BPM is counted in 4). */
Estimate estimateTempo (const std::vector<StemAudio>& files, const juce::String& genre, int feel, bool feelStated,
                        int assumeBars)
{
    Estimate est;
    est.feel = feel;
    std::int64_t length = 0;
    double sr = 0.0;
    const auto mono = mixdown (files, length, sr);
    if (length < 1 || ! (sr > 0.0))
    {
        est.problem = "cannot read the audio";
        return est;
    }
    const double seconds = (double) length / sr;
    struct Cand
    {
        int bars;
        double bpm, score;
    };
    std::vector<Cand> cands;
    // Plain variables, not a structured binding: the lambda below captures them.
    double lo = tempoRange (genre, feel).first, hi = tempoRange (genre, feel).second;
    auto gather = [&] {
        for (int bars : { 1, 2, 4, 8 })
            if (const double bpm = bars * 240.0 / seconds; bpm >= lo * 0.95 && bpm <= hi * 1.05)
                cands.push_back ({ bars, bpm, 0.0 });
    };
    gather();
    if (cands.empty() && ! feelStated)
    {
        const int other = feel == 2 ? 4 : 2;
        const auto [lo2, hi2] = tempoRange (genre, other);
        const double lo1 = lo, hi1 = hi;
        lo = lo2;
        hi = hi2;
        gather();
        if (cands.empty())
        {
            lo = lo1;
            hi = hi1;
        }
        else
            est.feel = other;
    }
    if (cands.empty())
    {
        est.oneShot = true;
        est.problem = "one-shot: no tempo in the name or metadata, and no bar count of 1, 2, 4 or 8 gives a tempo of "
                      + juce::String (lo, 0) + " to " + juce::String (hi, 0) + " BPM";
        return est;
    }
    // onsets, each weighted by its level
    const auto onsets = hitStarts (mono, length, sr);
    std::vector<std::pair<double, double>> hits;
    const auto w = std::max<std::int64_t> (1, (std::int64_t) (0.01 * sr));
    for (auto o : onsets)
    {
        double e = 0.0;
        for (auto i = o; i < std::min (length, o + w); ++i)
            e += (double) mono[(size_t) i] * mono[(size_t) i];
        if (o > 0 || e > 0.0)
            hits.push_back ({ (double) o, std::sqrt (e / (double) w) });
    }
    if (isOneHit (hits, mono, sr))
    {
        est.oneShot = true;
        est.problem = "one-shot: one decaying hit, and no tempo in the name or metadata";
        return est;
    }

    double total = 0.0;
    for (auto& h : hits)
        total += h.second;
    for (auto& c : cands)
    {
        const double step = (double) length / (c.bars * 16.0);
        double on = 0.0;
        for (auto& [at, weight] : hits)
        {
            const double off = at / step - std::round (at / step);
            if (std::abs (off) <= 0.2)
                on += weight;
        }
        c.score = total > 0.0 ? on / total : 0.0;
    }
    std::sort (cands.begin(), cands.end(), [] (const Cand& a, const Cand& b) { return a.score > b.score; });
    const bool clear = cands.front().score >= 0.6 && (cands.size() == 1 || cands.front().score - cands[1].score >= 0.15);
    if (clear)
    {
        est.bpm = cands.front().bpm;
        return est;
    }
    if (assumeBars > 0)
    {
        est.bpm = assumeBars * 240.0 / seconds;
        est.assumed = true;
        return est;
    }
    juce::StringArray list;
    for (auto& c : cands)
        list.add (juce::String (c.bars) + " bars = " + juce::String (c.bpm, 1) + " BPM ("
                  + juce::String (juce::roundToInt (c.score * 100.0)) + " % of the onsets on its grid)");
    est.problem = "tempo ambiguous: " + list.joinIntoString (" or ") + "; pass --assume-bars N";
    return est;
}

/** A loop being put together: its files and where its tempo came from. */
struct Loop
{
    std::vector<int> entries;
    juce::String genre, pack, name, folderRel, keyName;
    double bpm = 0.0;
    juce::String source;
    int feel = 4;
    bool feelStated = false;
};

/** What identifies a group across re-indexing: its files' paths, and (for renamed files)
    its role with each file's length, rate, channels and peak. */
template <typename Files, typename ToStemFile>
std::pair<juce::String, juce::String> identityOf (Role role, const Files& files, ToStemFile toStemFile)
{
    juce::StringArray paths, sig;
    for (const auto& item : files)
    {
        const StemFile f = toStemFile (item);
        paths.add (f.file);
        sig.add (juce::String (f.frames) + ":" + juce::String (f.sr) + ":" + juce::String (f.ch) + ":" + juce::String (f.peak, 2));
    }
    sig.add (roleName (role));
    return { paths.joinIntoString ("\n"), sig.joinIntoString ("\n") };
}

juce::String fmtBpm (double bpm)
{
    return std::abs (bpm - std::round (bpm)) < 0.005 ? juce::String (juce::roundToInt (bpm)) : juce::String (bpm, 2);
}
} // namespace

std::pair<double, double> tempoRange (const juce::String& genre, int feel)
{
    if (genre == "trap")
        return feel == 2 ? std::pair { 60.0, 90.0 } : std::pair { 120.0, 180.0 };
    if (genre == "rnb")
        return feel == 2 ? std::pair { 55.0, 90.0 } : std::pair { 75.0, 110.0 };
    if (genre == "house")
        return feel == 2 ? std::pair { 55.0, 68.0 } : std::pair { 110.0, 135.0 };
    return feel == 2 ? std::pair { 45.0, 100.0 } : std::pair { 70.0, 180.0 };
}

FileHeader readHeader (const juce::File& file)
{
    FileHeader h;
    // The framework's readers trust a file's metadata chunks; they see the audio only, and
    // the loop metadata is read here by a reader that checks every size.
    static const auto formats = [] {
        auto fm = std::make_unique<juce::AudioFormatManager>();
        fm->registerBasicFormats();
        return fm;
    }();
    std::unique_ptr<juce::AudioFormatReader> reader;
    LoopMetadata meta;
    if (auto in = file.createInputStream(); in != nullptr)
    {
        meta = readLoopMetadata (*in);
        if (in->setPosition (0))
            if (auto screened = screenedStemStream (std::move (in)); screened != nullptr)
                reader.reset (formats->createReaderFor (std::move (screened)));
    }
    if (reader == nullptr || reader->numChannels < 1 || reader->numChannels > 64 || ! (reader->sampleRate > 0.0)
        || ! std::isfinite (reader->sampleRate) || ! isDecodableSampleSize (reader->bitsPerSample))
    {
        h.problem = "cannot read the audio";
        return h;
    }
    if (reader->lengthInSamples < 1)
    {
        h.problem = "empty audio";
        return h;
    }
    h.frames = reader->lengthInSamples;
    h.sampleRate = reader->sampleRate;
    h.metadataBpm = tempoFromMetadata (meta, h.frames, h.sampleRate);
    return h;
}

juce::String IndexReport::table() const
{
    juce::MemoryOutputStream o; // grows geometrically: the table of a big folder is written in linear time
    int groups = 0, files = 0;
    for (const auto& s : sets)
    {
        o << s.genre << " / " << s.pack << " / " << s.name << "   " << s.bpm << " BPM (" << s.bpmSource << "), feel "
          << s.feel << "\n";
        for (const auto& g : s.groups)
        {
            ++groups;
            juce::StringArray names;
            for (const auto& f : g.files)
            {
                names.add (f.first);
                ++files;
            }
            o << "    " << juce::String (roleName (g.role)).paddedRight (' ', 9) << "#" << juce::String (g.id).paddedRight (' ', 6)
              << names.joinIntoString (", ") << "\n";
        }
    }
    o << juce::String ((int) sets.size()) << " sets, " << groups << " groups, " << files << " files of " << filesSeen << "\n";
    if (! skipped.empty())
    {
        o << "skipped:\n";
        for (const auto& s : skipped)
            o << "    " << s.file << ": " << s.reason << "\n";
    }
    for (const auto& v : vanished)
        o << "vanished: " << v << "\n";
    return o.toString();
}

juce::String indexFolder (const juce::File& folder, const juce::File& out, const IndexOptions& opt, IndexReport& report)
{
    report = {};
    if (! folder.isDirectory())
        return "not a folder: " + folder.getFullPathName();
    if (opt.assumeBars != 0 && opt.assumeBars != 1 && opt.assumeBars != 2 && opt.assumeBars != 4 && opt.assumeBars != 8)
        return "--assume-bars must be 1, 2, 4 or 8";
    const int threads = opt.threads > 0 ? opt.threads : (int) std::max (1u, std::thread::hardware_concurrency());

    // Every file below the folder (hidden files and folders left out, links not followed).
    std::vector<Entry> entries;
    for (const auto& it : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles,
                                                         juce::File::FollowSymlinks::no))
    {
        const auto f = it.getFile();
        const auto rel = f.getRelativePathFrom (folder).replaceCharacter ('\\', '/');
        if (rel.startsWithChar ('.') || rel.contains ("/."))
            continue;
        if (f == out)
            continue;
        Entry e;
        e.file = f;
        e.rel = rel;
        e.folderRel = rel.containsChar ('/') ? rel.upToLastOccurrenceOf ("/", false, false) : juce::String();
        entries.push_back (std::move (e));
    }
    std::sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) { return a.rel.compareNatural (b.rel) < 0; });
    report.filesSeen = (int) entries.size();
    const int total = (int) entries.size() * 2;
    auto progress = [&] (int base) {
        return [&, base] (int done) {
            if (opt.progress)
                opt.progress (std::min (total, base + done), total);
        };
    };
    auto cancelled = [&] { return opt.cancel != nullptr && opt.cancel->load(); };
    parallelFor ((int) entries.size(), threads, [&] (int i) {
        if (! cancelled())
            look (entries[(size_t) i], folder);
    }, progress (0));
    if (cancelled())
        return "cancelled";

    // The words all audio files of a folder start with name the loop (or the pack), even
    // when one of them is a role word ("Night Ride - Kick", "Night Ride - Snare").
    std::map<juce::String, std::vector<juce::String>> shared;
    std::map<juce::String, int> audioIn;
    for (const auto& e : entries)
    {
        if (e.skip.isNotEmpty())
            continue;
        auto [it, first] = shared.try_emplace (e.folderRel, e.words);
        ++audioIn[e.folderRel];
        if (! first)
        {
            size_t n = 0;
            while (n < it->second.size() && n < e.words.size() && it->second[n].equalsIgnoreCase (e.words[n]))
                ++n;
            it->second.resize (n);
        }
    }
    for (auto& e : entries)
        if (e.skip.isEmpty())
        {
            const auto& common = shared[e.folderRel];
            const int from = audioIn[e.folderRel] > 1 && common.size() < e.words.size() ? (int) common.size() : 0;
            understand (e, folder, opt, from);
        }

    // Loops: files in one folder whose names differ only in their role (and its number).
    std::map<juce::String, std::vector<int>> byKey;
    std::vector<juce::String> keyOrder;
    for (int i = 0; i < (int) entries.size(); ++i)
    {
        auto& e = entries[(size_t) i];
        if (e.skip.isEmpty() && e.namedOneShot)
            e.skip = "one-shot: the name says so";
        if (e.skip.isEmpty() && e.role.role == NONE)
            e.skip = "role unknown: " + e.role.problem;
        if (e.skip.isEmpty() && e.feelInvalid)
            e.skip = "feel must be feel2 or feel4";
        if (e.skip.isEmpty() && e.genre.isEmpty())
            e.skip = "no genre: name a folder after one (trap, rnb, house) or pass --genre";
        if (e.skip.isNotEmpty())
            continue;
        if (byKey.find (e.setKey) == byKey.end())
            keyOrder.push_back (e.setKey);
        byKey[e.setKey].push_back (i);
    }

    // Each candidate's tempo: the names', else the metadata's, else estimated; stems that
    // name different tempos are different loops.
    std::vector<std::vector<Loop>> loopsOf (keyOrder.size());
    parallelFor ((int) keyOrder.size(), threads, [&] (int k) {
        if (cancelled())
            return;
        const auto& members = byKey.at (keyOrder[(size_t) k]);
        const auto& first = entries[(size_t) members.front()];
        int stated = 0;
        for (int i : members)
            if (stated == 0)
                stated = entries[(size_t) i].feel;
        const int defFeel = defaultFeel (first.genre);

        // Stems naming the same tempo (or tagged with it) are read together: their lengths
        // decide with the genre's ranges which feel the number is counted in.
        struct Named
        {
            std::vector<int> entries;
            double n = 0.0;
            juce::String source;
        };
        std::map<long, Named> byNumber;
        std::vector<int> unknown;
        for (int i : members)
        {
            const auto& e = entries[(size_t) i];
            double bpm = 0.0;
            juce::String src;
            if (e.nameBpm > 0.0 && ! e.nameAmbiguous)
            {
                bpm = e.nameBpm;
                src = "name";
            }
            else if (e.metaBpm > 0.0)
            {
                bpm = e.metaBpm;
                src = "metadata";
            }
            if (! (bpm > 0.0))
            {
                unknown.push_back (i);
                continue;
            }
            auto& named = byNumber[std::lround (bpm * 100.0)];
            named.entries.push_back (i);
            named.n = bpm;
            if (named.source.isEmpty() || src == "name")
                named.source = src;
        }
        std::map<long, Loop> byTempo;
        for (auto& [key, named] : byNumber)
        {
            std::vector<std::pair<std::int64_t, double>> lengths;
            for (int i : named.entries)
                lengths.push_back ({ entries[(size_t) i].frames, entries[(size_t) i].sr });
            const auto tf = decideTempo (named.n, first.genre, stated, defFeel, lengths);
            auto& loop = byTempo[std::lround (tf.bpm * 100.0)];
            loop.entries.insert (loop.entries.end(), named.entries.begin(), named.entries.end());
            loop.bpm = tf.bpm;
            loop.feel = tf.feel;
            loop.feelStated = stated != 0;
            if (loop.source.isEmpty() || named.source == "name")
                loop.source = named.source;
        }
        if (! unknown.empty() && byTempo.size() == 1)
            for (int i : unknown)
                byTempo.begin()->second.entries.push_back (i);
        else if (! unknown.empty())
        {
            Loop loop;
            loop.entries = unknown;
            std::vector<StemAudio> audio;
            for (int i : unknown)
            {
                StemAudio a;
                if (StemAnalyser::read (entries[(size_t) i].file, a))
                    audio.push_back (std::move (a));
            }
            const auto est = estimateTempo (audio, first.genre, stated != 0 ? stated : defFeel, stated != 0, opt.assumeBars);
            if (! (est.bpm > 0.0))
            {
                juce::String why = est.problem;
                if (entries[(size_t) unknown.front()].nameAmbiguous)
                    why = "the name gives several tempos; " + why;
                for (int i : unknown)
                    entries[(size_t) i].skip = why;
            }
            else
            {
                loop.bpm = est.bpm;
                loop.feel = est.feel;
                loop.feelStated = stated != 0;
                loop.source = est.assumed ? "assumed" : "estimate";
                byTempo[-1] = loop;
            }
        }
        for (auto& [t, loop] : byTempo)
        {
            loop.genre = first.genre;
            loop.pack = first.pack;
            loop.name = first.setName;
            loop.folderRel = first.folderRel;
            loop.keyName = juce::String (first.setKey).fromFirstOccurrenceOf ("\n", false, false).isEmpty() ? juce::String()
                                                                                                      : first.setName;
            if (byTempo.size() > 1)
            {
                loop.name << " " << fmtBpm (loop.bpm) << " BPM";
                loop.keyName = loop.name;
            }
            loopsOf[(size_t) k].push_back (loop);
        }
    }, {});

    // One-shots and files whose length does not fit their loop.
    std::vector<Loop> loops;
    for (auto& list : loopsOf)
        for (auto& loop : list)
        {
            // The loop's length is the one most of its stems have (the longer on a tie); a
            // stem may be a half, a quarter … of it or twice, four times … as long.
            std::map<long, int> lengths;
            for (int i : loop.entries)
            {
                auto& e = entries[(size_t) i];
                const double bars = StemAnalyser::nominalBars (e.frames, e.sr, loop.bpm);
                if (bars < 0.97)
                    e.skip = "one-shot: shorter than a bar at " + fmtBpm (loop.bpm) + " BPM";
                else
                    ++lengths[std::lround (bars * 100.0)];
            }
            double common = 0.0;
            int most = 0;
            for (auto& [len, n] : lengths)
                if (n >= most)
                {
                    most = n;
                    common = (double) len / 100.0;
                }
            std::vector<int> kept;
            for (int i : loop.entries)
            {
                auto& e = entries[(size_t) i];
                if (e.skip.isNotEmpty())
                    continue;
                const double bars = StemAnalyser::nominalBars (e.frames, e.sr, loop.bpm);
                const double ratio = common / bars;
                const double whole = std::pow (2.0, std::round (std::log2 (ratio)));
                if (std::abs (ratio / whole - 1.0) > 0.03)
                    e.skip = "its length (" + juce::String (bars, 2) + " bars) does not fit its loop ("
                             + juce::String (common, 2) + " bars)";
                else
                    kept.push_back (i);
            }
            loop.entries = kept;
            if (! loop.entries.empty())
                loops.push_back (loop);
        }
    std::sort (loops.begin(), loops.end(), [&] (const Loop& a, const Loop& b) {
        if (a.genre != b.genre)
            return a.genre < b.genre;
        if (const int c = a.folderRel.compareNatural (b.folderRel); c != 0)
            return c < 0;
        return a.name.compareNatural (b.name) < 0;
    });

    // Sets with their groups in role order, files in layer order; measured on all cores.
    report.sets.resize (loops.size());
    std::atomic<int> analysed { 0 };
    const int toAnalyse = [&] {
        int n = 0;
        for (auto& l : loops)
            n += (int) l.entries.size();
        return n;
    }();
    parallelFor ((int) loops.size(), threads, [&] (int s) {
        if (cancelled())
            return;
        const auto& loop = loops[(size_t) s];
        auto& ms = report.sets[(size_t) s];
        ms.genre = loop.genre;
        ms.pack = loop.pack;
        ms.name = loop.name;
        ms.bpm = (int) std::lround (loop.bpm);
        ms.feel = loop.feel;
        ms.bpmSource = loop.source;
        auto members = loop.entries;
        std::stable_sort (members.begin(), members.end(), [&] (int a, int b) {
            const auto& x = entries[(size_t) a];
            const auto& y = entries[(size_t) b];
            if (x.role.role != y.role.role)
                return x.role.role < y.role.role;
            if (x.layer != y.layer)
                return x.layer < y.layer;
            return x.rel.compareNatural (y.rel) < 0;
        });
        std::vector<std::vector<StemAudio>> audio;
        std::vector<std::vector<double>> bars;
        for (int i : members)
        {
            auto& e = entries[(size_t) i];
            StemAudio a;
            if (! StemAnalyser::read (e.file, a))
            {
                e.skip = "cannot read the audio";
                analysed.fetch_add (1);
                continue;
            }
            const auto fa = StemAnalyser::analyseFile (a, loop.bpm);
            if (ms.groups.empty() || ms.groups.back().role != e.role.role)
            {
                ManifestSet::Group g;
                g.role = e.role.role;
                g.key = (loop.folderRel.isEmpty() ? juce::String() : loop.folderRel + "/")
                        + (loop.keyName.isEmpty() ? juce::String() : loop.keyName + "/") + roleName (e.role.role);
                ms.groups.push_back (g);
                audio.emplace_back();
                bars.emplace_back();
            }
            ms.groups.back().files.push_back ({ e.rel, fa });
            bars.back().push_back (fa.bars);
            audio.back().push_back (std::move (a));
            analysed.fetch_add (1);
        }
        if (! ms.groups.empty())
        {
            analyseInto (ms, audio, bars);
            if (! loop.feelStated)
                ms.analysis.feelConf = std::min (ms.analysis.feelConf, 0.5f); // feel assumed, not stated
        }
    }, [&] (int) {
        if (opt.progress)
            opt.progress ((int) entries.size() + (int) ((double) analysed.load() / std::max (1, toAnalyse) * (double) entries.size()), total);
    });
    if (cancelled())
        return "cancelled";
    report.sets.erase (std::remove_if (report.sets.begin(), report.sets.end(), [] (const ManifestSet& s) { return s.groups.empty(); }),
                       report.sets.end());
    for (const auto& e : entries)
        if (e.skip.isNotEmpty())
            report.skipped.push_back ({ e.rel, e.skip });

    // Ids: from 1 in order, or kept from the manifest merged into.
    std::map<juce::String, int> byFiles, byKeyId, bySignature;
    std::set<int> oldIds;
    std::map<int, juce::String> oldKeys;
    int nextId = std::max (1, opt.firstId);
    Manifest old;
    if (opt.previous == nullptr && opt.merge && out.existsAsFile())
        if (auto err = old.load (out, true); err.isNotEmpty())
            return "cannot merge into " + out.getFullPathName() + ": " + err;
    if (const auto& oldSets = opt.previous != nullptr ? *opt.previous : old.sets; ! oldSets.empty())
    {
        std::map<juce::String, int> sigCount;
        for (const auto& s : oldSets)
            for (const auto& g : s.groups)
            {
                const auto [files, sj] = identityOf (g.role, g.files, [] (const StemFile& f) { return f; });
                byFiles[files] = g.id;
                byKeyId[g.key] = g.id;
                bySignature[sj] = g.id;
                ++sigCount[sj];
                oldIds.insert (g.id);
                oldKeys[g.id] = g.key;
                nextId = std::max (nextId, g.id + 1);
            }
        for (auto& [sj, n] : sigCount)
            if (n > 1)
                bySignature.erase (sj); // not telling which
    }
    std::set<int> taken;
    for (auto& s : report.sets)
        for (auto& g : s.groups)
        {
            const auto [files, sig] = identityOf (g.role, g.files, [] (const std::pair<juce::String, FileAnalysis>& f) {
                StemFile sf;
                sf.file = f.first;
                sf.frames = f.second.frames;
                sf.sr = f.second.sr;
                sf.ch = f.second.ch;
                sf.peak = f.second.peak;
                return sf;
            });
            int id = 0;
            for (auto* map : { &byFiles, &byKeyId, &bySignature })
            {
                const auto& k = map == &byFiles ? files : map == &byKeyId ? g.key : sig;
                if (auto it = map->find (k); id == 0 && it != map->end() && taken.count (it->second) == 0)
                    id = it->second;
            }
            if (id != 0)
                ++report.keptIds;
            else
            {
                id = nextId++;
                if (! oldIds.empty())
                    ++report.newIds;
            }
            taken.insert (id);
            g.id = id;
        }
    for (int id : oldIds)
        if (taken.count (id) == 0)
            report.vanished.add (juce::String (id) + " " + oldKeys[id]);

    if (report.sets.empty())
        return "no usable stem sets in " + folder.getFullPathName();
    if (opt.dryRun)
        return {};
    if (! out.getParentDirectory().isDirectory())
        return "the folder of " + out.getFullPathName() + " does not exist";
    juce::StringArray genreIds;
    for (const auto& s : report.sets)
        genreIds.addIfNotAlreadyThere (s.genre);
    return writeAtomically (out, manifestText ("kavrin-stems index", folder.getFullPathName(), genreIds, report.sets));
}
} // namespace zolt::stems
