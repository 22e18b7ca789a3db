/*
 * Splits file and folder names into words, then reads a drum role, a tempo, a feel, a one-shot
 * marker or a genre out of those words. roleOf matches the words greedily against a fixed phrase
 * vocabulary, built once on first use. It takes the field starts from fieldStartsOf for the same
 * name, so the two lists must come from one name. tempoOf and feelOf scan the same words for
 * markers and also report which words they used.
 */
#include "library/StemNames.h"

#include <algorithm>
#include <cmath>

namespace zolt::stems
{
namespace
{
struct Phrase
{
    const char* words; // lower case, separated by single spaces
    Role role;
};

// The role vocabulary: every phrase as whole words, matched without regard to case.
const std::vector<Phrase>& vocabulary()
{
    // When two phrases of the same length match at one word, the earlier entry in this list wins,
    // because roleOf replaces a match only with a longer one.
    static const std::vector<Phrase> v {
        { "kick", KICK }, { "kicks", KICK }, { "kck", KICK }, { "kik", KICK }, { "bd", KICK },
        { "bassdrum", KICK }, { "bass drum", KICK }, { "kickdrum", KICK }, { "kick drum", KICK },
        { "snare", SNARE }, { "snares", SNARE }, { "snr", SNARE }, { "sn", SNARE }, { "sd", SNARE },
        { "snare drum", SNARE },
        { "offsnare", OFFSNARE }, { "off snare", OFFSNARE },
        { "clap", CLAP }, { "claps", CLAP }, { "clp", CLAP }, { "cp", CLAP }, { "handclap", CLAP },
        { "handclaps", CLAP }, { "hand clap", CLAP },
        { "rim", RIM }, { "rims", RIM }, { "rimshot", RIM }, { "rim shot", RIM }, { "sidestick", RIM },
        { "side stick", RIM },
        { "hat", HAT }, { "hats", HAT }, { "hh", HAT }, { "hihat", HAT }, { "hihats", HAT }, { "hi hat", HAT },
        { "hi hats", HAT }, { "chh", HAT }, { "ch", HAT },
        { "openhat", OPENHAT }, { "ohh", OPENHAT }, { "oh", OPENHAT }, { "open hat", OPENHAT },
        { "open hh", OPENHAT }, { "open hihat", OPENHAT }, { "open hi hat", OPENHAT },
        { "perc", PERC }, { "percs", PERC }, { "percussion", PERC }, { "conga", PERC }, { "congas", PERC },
        { "bongo", PERC }, { "bongos", PERC }, { "cowbell", PERC }, { "woodblock", PERC }, { "top", PERC },
        { "tops", PERC }, { "top loop", PERC },
        { "shaker", SHAKER }, { "shakers", SHAKER }, { "shkr", SHAKER }, { "shk", SHAKER }, { "tamb", SHAKER },
        { "tambourine", SHAKER }, { "maraca", SHAKER }, { "maracas", SHAKER },
        { "tom", TOM }, { "toms", TOM }, { "floor tom", TOM }, { "rack tom", TOM },
        { "impact", IMPACT }, { "impacts", IMPACT },
        { "cymbal", CYMBALS }, { "cymbals", CYMBALS }, { "cym", CYMBALS }, { "cyms", CYMBALS },
        { "crash", CYMBALS }, { "ride", CYMBALS }, { "rides", CYMBALS }, { "china", CYMBALS },
        { "splash", CYMBALS }, { "overhead", CYMBALS }, { "overheads", CYMBALS },
        { "break", BREAK }, { "breaks", BREAK }, { "breakbeat", BREAK }, { "full", BREAK },
        { "full loop", BREAK }, { "full mix", BREAK }, { "fullmix", BREAK },
    };
    return v;
}

bool isNumber (const juce::String& w)
{
    // The word must start with a digit and contain at most one point: "140" and "92.5" pass, while
    // ".5" and "1.2.3" do not.
    return w.isNotEmpty() && w.containsOnly ("0123456789.") && juce::CharacterFunctions::isDigit (w[0])
           && w.indexOfChar ('.') == w.lastIndexOfChar ('.');
}

bool isDigits (const juce::String& w) { return w.isNotEmpty() && w.containsOnly ("0123456789"); }

constexpr double kMarkedLo = 40.0, kMarkedHi = 300.0; // a tempo marked "bpm"
constexpr double kBareLo = 60.0, kBareHi = 200.0;     // a number standing alone
} // namespace

namespace
{
/** The words of a name and, for each, whether a field separator came before it. */
std::vector<juce::String> split (const juce::String& name, std::vector<bool>* fieldStarts)
{
    std::vector<juce::String> out;
    bool separated = false;
    juce::String cur;
    auto flush = [&] {
        if (cur.isNotEmpty())
        {
            out.push_back (cur);
            if (fieldStarts != nullptr)
                fieldStarts->push_back (separated);
            separated = false;
        }
        cur.clear();
    };
    const auto n = name.length();
    for (int i = 0; i < n; ++i)
    {
        const auto c = name[i];
        const bool letter = juce::CharacterFunctions::isLetter (c), digit = juce::CharacterFunctions::isDigit (c);
        // A point stays inside a number only between digits. "92.5bpm" becomes "92.5" and "bpm":
        // the point counts as a digit, so the flush comes at 'b'.
        if (c == '.' && cur.isNotEmpty() && isDigits (cur) && i + 1 < n && juce::CharacterFunctions::isDigit (name[i + 1]))
        {
            cur << c;
            continue;
        }
        if (! letter && ! digit)
        {
            flush();
            // "&" and "+" become words of their own, so roleOf can see them between two roles.
            // They never count as the start of a field.
            if (c == '&' || c == '+')
            {
                out.push_back (juce::String::charToString (c));
                if (fieldStarts != nullptr)
                    fieldStarts->push_back (false);
            }
            // Only these characters set the flag, and the next non-empty word inherits it. Spaces
            // do not set it: "Night Ride - Kick" gives the starts false, false, true.
            if (juce::String ("-_([{,;").containsChar (c))
                separated = true;
            continue;
        }
        if (cur.isNotEmpty())
        {
            const auto prev = cur.getLastCharacter();
            const bool prevDigit = juce::CharacterFunctions::isDigit (prev) || prev == '.';
            // A capital after a lower-case letter splits "HiHat" into "Hi" and "Hat" but leaves
            // "BPM" whole. A change between digits and letters splits "Kick2" into "Kick" and "2".
            const bool camel = letter && juce::CharacterFunctions::isUpperCase (c) && juce::CharacterFunctions::isLowerCase (prev);
            if (prevDigit != digit || camel)
                flush();
        }
        cur << c;
    }
    flush();
    return out;
}
} // namespace

std::vector<juce::String> wordsOf (const juce::String& name) { return split (name, nullptr); }

std::vector<bool> fieldStartsOf (const juce::String& name)
{
    std::vector<bool> starts;
    split (name, &starts);
    return starts;
}

RoleReading roleOf (const std::vector<juce::String>& words, const std::vector<bool>& fieldStarts, int from)
{
    struct Match
    {
        Role role;
        WordSpan span;
    };
    std::vector<juce::String> lower;
    for (const auto& w : words)
        lower.push_back (w.toLowerCase());

    std::vector<Match> found;
    // Each word is matched greedily to the longest phrase starting there, and the scan then jumps
    // past that phrase. "open hi hat" is taken as one OPENHAT match rather than "hi hat" alone.
    for (int i = std::max (0, from); i < (int) lower.size();)
    {
        // the longest phrase starting here
        int bestLen = 0;
        Role bestRole = NONE;
        for (const auto& p : vocabulary())
        {
            const auto pw = juce::StringArray::fromTokens (p.words, " ", "");
            if (pw.size() <= bestLen || i + pw.size() > (int) lower.size())
                continue;
            bool all = true;
            for (int k = 0; k < pw.size() && all; ++k)
                all = lower[(size_t) (i + k)] == pw[k];
            if (all)
            {
                bestLen = pw.size();
                bestRole = p.role;
            }
        }
        if (bestLen > 0)
        {
            found.push_back ({ bestRole, { i, i + bestLen - 1 } });
            i += bestLen;
        }
        else
            ++i;
    }

    RoleReading r;
    if (found.empty())
    {
        r.problem = "no role word in the name";
        return r;
    }
    // "Open" or "closed" anywhere decides between the two hats.
    const auto start = lower.begin() + std::min<std::ptrdiff_t> (std::max (0, from), (std::ptrdiff_t) lower.size());
    const bool open = std::find (start, lower.end(), "open") != lower.end() || std::find (start, lower.end(), "opened") != lower.end();
    const bool closed = std::find (start, lower.end(), "closed") != lower.end();
    // Only when exactly one of open or closed appears is every hat match forced to that kind. "OH
    // Closed" becomes HAT; with both words, or neither, each match keeps its own role.
    for (auto& m : found)
        if ((m.role == HAT || m.role == OPENHAT) && (open != closed))
            m.role = open ? OPENHAT : HAT;

    // Only neighbouring matches are compared, and matches sharing the last match's role are
    // skipped. "Kick - Snare" gives SNARE because of the new field, while "Kick Snare" and "Kick &
    // Snare" are reported as ambiguous.
    const auto& last = found.back();
    for (size_t k = 0; k + 1 < found.size(); ++k)
    {
        if (found[k].role == last.role)
            continue;
        // two roles side by side, or joined by "and", "&", "+", "with": a stem of both
        const auto& a = found[k];
        const auto& b = found[k + 1];
        // The default empty fieldStarts is treated as "no new field" for every word.
        const bool newField = (size_t) b.span.first < fieldStarts.size() && fieldStarts[(size_t) b.span.first];
        bool joined = b.span.first == a.span.last + 1 && ! newField;
        // With exactly one word between the two roles, only that word decides, whatever the field
        // separators are.
        if (b.span.first == a.span.last + 2)
        {
            const auto& mid = lower[(size_t) a.span.last + 1];
            joined = mid == "and" || mid == "&" || mid == "+" || mid == "with" || mid == "n";
        }
        if (joined && a.role != b.role)
        {
            r.problem = juce::String ("names two roles (") + roleName (a.role) + ", " + roleName (b.role) + ")";
            return r;
        }
    }
    r.role = last.role;
    r.span = last.span;
    // A layer number has one or two digits: "Kick 2" sets numberWord, but "Kick 140" does not.
    if (const auto after = last.span.last + 1; after < (int) words.size() && isDigits (words[(size_t) after])
                                                && words[(size_t) after].length() <= 2)
        r.numberWord = after;
    return r;
}

TempoReading tempoOf (const std::vector<juce::String>& words, int roleNumber)
{
    TempoReading t;
    std::vector<double> marked, bare;
    std::vector<int> markedWords, bareWords;
    const auto n = (int) words.size();
    // For each "bpm", the word before is tried first and then the word after; the first value in
    // 40–300 is taken. The "bpm" word itself is always recorded, so a lone "bpm" still counts as
    // used.
    for (int i = 0; i < n; ++i)
    {
        if (! words[(size_t) i].equalsIgnoreCase ("bpm"))
            continue;
        // "<n> bpm" before "bpm <n>"
        for (const int j : { i - 1, i + 1 })
            if (j >= 0 && j < n && isNumber (words[(size_t) j]))
            {
                const double v = words[(size_t) j].getDoubleValue();
                if (v >= kMarkedLo && v <= kMarkedHi)
                {
                    marked.push_back (v);
                    markedWords.insert (markedWords.end(), { i, j });
                    break;
                }
            }
        markedWords.push_back (i);
    }
    static const juce::StringArray notTempo { "bar", "bars", "beat", "beats", "vol", "volume", "pt", "part", "no",
                                              "x", "hz", "khz", "bit", "k", "take", "version", "v" };
    for (int i = 0; i < n; ++i)
    {
        const auto& w = words[(size_t) i];
        // A bare candidate has at most six characters and an integer part of two or three digits.
        // It must not be the layer number, a word already used by a marked tempo, or a word
        // standing next to a unit or counter such as "bars" or "hz".
        if (i == roleNumber || ! isNumber (w) || w.length() > 6 || w.upToFirstOccurrenceOf (".", false, false).length() < 2
            || w.upToFirstOccurrenceOf (".", false, false).length() > 3)
            continue;
        if (std::find (markedWords.begin(), markedWords.end(), i) != markedWords.end())
            continue;
        if ((i > 0 && notTempo.contains (words[(size_t) i - 1], true)) || (i + 1 < n && notTempo.contains (words[(size_t) i + 1], true)))
            continue;
        const double v = w.getDoubleValue();
        if (v >= kBareLo && v <= kBareHi)
        {
            bare.push_back (v);
            bareWords.push_back (i);
        }
    }
    // Any marked tempo overrides every bare number: "Loop 90 140bpm" gives 140 and is not
    // ambiguous.
    const auto& use = marked.empty() ? bare : marked;
    t.wordsUsed = marked.empty() ? bareWords : markedWords;
    if (marked.empty())
        t.wordsUsed.insert (t.wordsUsed.end(), markedWords.begin(), markedWords.end()); // a lone "bpm"
    if (use.empty())
        return t;
    // All candidates must agree. A repeated 140 gives 140, but 90 and 140 give ambiguous with bpm
    // left at 0.
    for (double v : use)
        if (std::abs (v - use.front()) > 1e-9)
        {
            t.ambiguous = true;
            return t;
        }
    t.bpm = use.front();
    return t;
}

FeelReading feelOf (const std::vector<juce::String>& words)
{
    FeelReading f;
    const auto n = (int) words.size();
    // The first feel found is kept, though later feel words are still added to wordsUsed. A "feel"
    // followed by any number other than 2 or 4 sets invalid and returns at once; "feel3" splits
    // into "feel" and "3".
    for (int i = 0; i < n; ++i)
    {
        const auto w = words[(size_t) i].toLowerCase();
        int feel = 0;
        std::vector<int> used { i };
        if (w == "halftime" || w == "ht")
            feel = 2;
        else if (w == "half" && i + 1 < n && words[(size_t) i + 1].equalsIgnoreCase ("time"))
        {
            feel = 2;
            used.push_back (i + 1);
        }
        else if (w == "feel" && i + 1 < n && isDigits (words[(size_t) i + 1]))
        {
            const auto v = words[(size_t) i + 1].getIntValue();
            used.push_back (i + 1);
            if (v == 2 || v == 4)
                feel = v;
            else
                f.invalid = true;
        }
        if (feel != 0 || f.invalid)
        {
            if (f.feel == 0)
                f.feel = feel;
            f.wordsUsed.insert (f.wordsUsed.end(), used.begin(), used.end());
            if (f.invalid)
                return f;
        }
    }
    return f;
}

bool namesOneShot (const std::vector<juce::String>& words)
{
    for (size_t i = 0; i < words.size(); ++i)
    {
        const auto w = words[i].toLowerCase();
        // "one-shot" arrives as the two words "one" and "shot", so the two-word form also covers
        // hyphenated and spaced spellings.
        if (w == "oneshot" || w == "oneshots")
            return true;
        if (w == "one" && i + 1 < words.size()
            && (words[i + 1].equalsIgnoreCase ("shot") || words[i + 1].equalsIgnoreCase ("shots")))
            return true;
    }
    return false;
}

bool isHatQualifier (const juce::String& word)
{
    static const juce::StringArray q { "closed", "close", "open", "opened" };
    // The match ignores case.
    return q.contains (word, true);
}

juce::String genreOf (const juce::String& folderName)
{
    const auto lower = folderName.toLowerCase();
    const auto words = wordsOf (lower);
    auto has = [&] (const char* w) { return std::find (words.begin(), words.end(), juce::String (w)) != words.end(); };
    // The checks run in a fixed order, so a folder naming several genres gets the first one
    // tested. "R&B" is searched in the raw lower-case text because wordsOf would split it into
    // "r", "&" and "b".
    if (has ("trap"))
        return "trap";
    if (has ("rnb") || lower.contains ("r&b") || lower.contains ("r & b") || lower.contains ("r and b"))
        return "rnb";
    if (has ("house"))
        return "house";
    return {};
}
} // namespace zolt::stems
