/*
 * Defines the renderer's settings and exit codes, plus a parser that fills an Options from the
 * argument list. parseOptions walks the arguments once. It accepts both --name=value and --name
 * value, and checks each value against a fixed range through detail::parseNumber or
 * detail::parseInt. The first problem is returned as text and parsing stops there; no exception is
 * thrown. Fields keep their defaults unless an option sets them, a later repeat of an option
 * overwrites an earlier one, and outDir is reset at the start of every parse.
 */
#pragma once
// Command-line options of kavrin-render and their parser.

#include <juce_core/juce_core.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace kavrinrender
{
// The values main returns; run also uses exitBadOptions for a genre the library lacks and for
// renders too long to hold in memory.
enum ExitCode
{
    exitOk = 0,
    exitRenderFailed = 1,
    exitBadOptions = 2,
    exitNoLibrary = 3,
    exitUnwritable = 4
};

struct Options
{
    juce::String genre = "trap";
    double tempo = 140.0;
    int bars = 0;               // bars to play; 0 = one pass of the loop
    // When empty, run draws a fresh seed from the system random generator and prints it.
    std::optional<std::uint32_t> seed;
    int feel = 0;               // 0 automatic, 2 or 4
    double sampleRate = 48000.0;
    int blockSize = 512;
    // In dB, passed through unchanged to the "master" parameter.
    float masterDb = 0.0f;
    // Indices follow kFxOptionNames and the processor's fx0on…fx3on parameter ids set in run.
    std::array<bool, 4> fxOn { false, false, false, false };         // COMP, ROOM, TRANSIENT, TAPE
    // Filled only by --name=AMOUNT; when empty, the processor's own amount is left as it is.
    std::array<std::optional<float>, 4> fxAmount {};
    // Left empty here; parseOptions always sets it, by default to kavrin-out under the working
    // directory.
    juce::File outDir;
    juce::File library;         // manifest.json or the folder holding it; empty = the usual places
    bool stems = false;
    bool aux = false;
    bool midi = false;
    bool quiet = false;
    bool help = false;
};

/** Effect names as the options spell them, by effect index. */
inline const std::array<const char*, 4> kFxOptionNames { "comp", "room", "transient", "tape" };

// The ranges printed here are separate literals from the limits checked in parseOptions, so the
// two must be changed together.
inline juce::String usageText()
{
    return "Usage: kavrin-render [options]\n"
           "Generates one loop with the Kavrin engine, plays it through the instrument and writes WAV files.\n"
           "\n"
           "  --genre NAME        genre to generate (trap, rnb, house; default trap)\n"
           "  --tempo BPM         tempo, 40 to 300 (default 140)\n"
           "  --bars N            bars to play and write, 1 to 256 (default: one pass of the loop)\n"
           "  --seed N            random seed, 0 to 4294967295; the same seed, library and options give\n"
           "                      the same files (default: a fresh seed, printed)\n"
           "  --feel auto|2|4     feel of the loop (default auto)\n"
           "  --rate HZ           sample rate, 8000 to 192000 (default 48000)\n"
           "  --block N           audio block size, 16 to 8192 (default 512)\n"
           "  --master DB         master level, -24 to 12 (default 0)\n"
           "  --comp[=AMOUNT]     switch the compressor on (amount 0 to 1, default 0.45)\n"
           "  --room[=AMOUNT]     switch the room on\n"
           "  --transient[=AMOUNT] switch the transient shaper on\n"
           "  --tape[=AMOUNT]     switch the tape saturation on\n"
           "  --out DIR           output folder (default ./kavrin-out)\n"
           "  --stems             also write the stems and the mix of the loop\n"
           "  --aux               also write the eight role outputs\n"
           "  --midi              also write the loop's hits as a MIDI file (a track per audible lane);\n"
           "                      with --stems also one MIDI file per stem\n"
           "  --library PATH      manifest.json, or the folder that holds it\n"
           "  --quiet             print only the summary\n"
           "  --help              this text\n";
}

namespace detail
{
// Three checks in turn: allowed characters, range, then strtod consuming the whole text. "1.2.3"
// passes the character set but strtod stops at the second '.', so it is rejected. out is left
// unchanged on failure.
inline bool parseNumber (const juce::String& text, double lo, double hi, double& out)
{
    const auto t = text.trim();
    if (t.isEmpty() || ! t.containsOnly ("0123456789.-+eE"))
        return false;
    const double v = t.getDoubleValue();
    // Both bounds are inclusive; infinities and NaN are rejected.
    if (! std::isfinite (v) || v < lo || v > hi)
        return false;
    // getDoubleValue accepts prefixes ("12abc"); require the whole text to be a number.
    char* end = nullptr;
    std::strtod (t.toRawUTF8(), &end);
    if (end == nullptr || *end != '\0')
        return false;
    out = v;
    return true;
}

inline bool parseInt (const juce::String& text, long long lo, long long hi, long long& out)
{
    const auto t = text.trim();
    // Digits only, so signs and negative numbers fail; the 12-digit cap keeps getLargeIntValue
    // well inside long long, while the largest accepted seed, 4294967295, needs only 10 digits.
    if (t.isEmpty() || ! t.containsOnly ("0123456789") || t.length() > 12)
        return false;
    const long long v = t.getLargeIntValue();
    if (v < lo || v > hi)
        return false;
    out = v;
    return true;
}
} // namespace detail

/** Parses argv (without the program name). Returns an error text, empty on success. */
inline juce::String parseOptions (const juce::StringArray& args, Options& o)
{
    // Reset on every call, so a parse that never sees --out still ends with the default folder.
    o.outDir = juce::File::getCurrentWorkingDirectory().getChildFile ("kavrin-out");

    for (int i = 0; i < args.size(); ++i)
    {
        auto arg = args[i];
        juce::String value;
        bool hasValue = false;
        // Only arguments starting with "--" are split at '='; "--tempo=" leaves an empty value
        // with hasValue set, which then fails validation.
        if (arg.startsWith ("--") && arg.containsChar ('='))
        {
            // Splits at the first '=' only, so the value may itself contain '='.
            value = arg.fromFirstOccurrenceOf ("=", false, false);
            arg = arg.upToFirstOccurrenceOf ("=", false, false);
            hasValue = true;
        }
        // Uses the attached value when there is one; otherwise it takes the following argument and
        // advances i, so that argument is not read as an option. Returns false when no arguments
        // are left.
        auto next = [&] (juce::String& v) -> bool {
            if (hasValue)
            {
                v = value;
                return true;
            }
            if (i + 1 >= args.size())
                return false;
            v = args[++i];
            return true;
        };
        // Names the option without its "=value" part.
        auto bad = [&] (const juce::String& what) { return "bad value for " + arg + ": " + what; };

        juce::String v;
        double d = 0.0;
        long long n = 0;

        if (arg == "--help" || arg == "-h")
            o.help = true;
        else if (arg == "--quiet" || arg == "-q")
            o.quiet = true;
        else if (arg == "--stems")
            o.stems = true;
        else if (arg == "--aux")
            o.aux = true;
        else if (arg == "--midi")
            o.midi = true;
        else if (arg == "--genre")
        {
            // Only the key's form is checked here; run checks that the library actually has the
            // genre.
            if (! next (v) || v.trim().isEmpty() || ! v.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789_-"))
                return bad ("'" + v + "' (a genre key such as trap, rnb, house)");
            o.genre = v;
        }
        else if (arg == "--tempo" || arg == "--bpm")
        {
            // --bpm is an alias with the same 40 to 300 range.
            if (! next (v) || ! detail::parseNumber (v, 40.0, 300.0, d))
                return bad ("'" + v + "' (40 to 300)");
            o.tempo = d;
        }
        else if (arg == "--bars")
        {
            if (! next (v) || ! detail::parseInt (v, 1, 256, n))
                return bad ("'" + v + "' (1 to 256)");
            o.bars = (int) n;
        }
        else if (arg == "--seed")
        {
            if (! next (v) || ! detail::parseInt (v, 0, 4294967295LL, n))
                return bad ("'" + v + "' (0 to 4294967295)");
            // The accepted range is exactly that of std::uint32_t, so the cast keeps the value.
            o.seed = (std::uint32_t) n;
        }
        else if (arg == "--feel")
        {
            if (! next (v))
                return bad ("missing (auto, 2 or 4)");
            // "0" is taken as auto as well, although the help text lists only auto, 2 and 4.
            if (v == "auto" || v == "0")
                o.feel = 0;
            else if (v == "2" || v == "4")
                o.feel = v.getIntValue();
            else
                return bad ("'" + v + "' (auto, 2 or 4)");
        }
        else if (arg == "--rate" || arg == "--sample-rate")
        {
            // Non-integer rates such as 44100.5 are accepted.
            if (! next (v) || ! detail::parseNumber (v, 8000.0, 192000.0, d))
                return bad ("'" + v + "' (8000 to 192000)");
            o.sampleRate = d;
        }
        else if (arg == "--block")
        {
            if (! next (v) || ! detail::parseInt (v, 16, 8192, n))
                return bad ("'" + v + "' (16 to 8192)");
            o.blockSize = (int) n;
        }
        else if (arg == "--master")
        {
            if (! next (v) || ! detail::parseNumber (v, -24.0, 12.0, d))
                return bad ("'" + v + "' (-24 to 12 dB)");
            o.masterDb = (float) d;
        }
        else if (arg == "--out" || arg == "-o")
        {
            if (! next (v) || v.trim().isEmpty())
                return bad ("missing folder");
            // A relative path resolves against the working directory at parse time.
            o.outDir = juce::File::getCurrentWorkingDirectory().getChildFile (v);
        }
        else if (arg == "--library" || arg == "--manifest")
        {
            if (! next (v) || v.trim().isEmpty())
                return bad ("missing path");
            o.library = juce::File::getCurrentWorkingDirectory().getChildFile (v);
        }
        else
        {
            // Any other name matches no effect and is reported as unknown, with the original
            // argument including its "=value".
            int fx = -1;
            for (int k = 0; k < 4; ++k)
                if (arg == juce::String ("--") + kFxOptionNames[(size_t) k])
                    fx = k;
            if (fx < 0)
                return "unknown option: " + args[i];
            // The effect is switched on even without an amount.
            o.fxOn[(size_t) fx] = true;
            if (hasValue)
            {
                if (! detail::parseNumber (value, 0.0, 1.0, d))
                    return bad ("'" + value + "' (0 to 1)");
                o.fxAmount[(size_t) fx] = (float) d;
            }
        }
    }
    // An empty string means success.
    return {};
}
} // namespace kavrinrender
