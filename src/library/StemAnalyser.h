#pragma once
// The stem analyser: computes every analysis field of the library's
// manifest.json from the audio itself. Both the demo library builder and the
// indexer of user stems go through this one piece of code, so the two kinds of
// library are measured the same way. The definitions of the fields are in the
// README ("Stem library").

#include "library/Manifest.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <vector>

namespace zolt
{
/** Sample sizes a decoder can mean (the framework's AIFF reader trusts the file's and stalls on others). */
bool isDecodableSampleSize (unsigned int bits);

/** One decoded stem file. */
struct StemAudio
{
    juce::AudioBuffer<float> audio; // 1 or 2 (or more) channels
    double sampleRate = 0.0;
    int bits = 0;
};

struct FileAnalysis
{
    int sr = 0;
    int ch = 0;
    int bits = 0;
    std::int64_t frames = 0;
    double bars = 0.0; // nominal bars in the set's feel
    float peak = -200.0f; // dBFS
};

struct GroupAnalysis
{
    double bars = 0.0;
    float hitRms = -100.0f;
    float density = 0.0f;
    float peak = -200.0f;
    float bb2 = 0.0f;
    float bb4 = 0.0f;
    std::array<float, 16> grid16 {};
    std::array<float, 8> beats {}; // raw onset strength on the 8 beats of two bars (for the set's beat8)
};

struct SetAnalysis
{
    std::array<float, 8> beat8 {};
    float setGain = 0.0f;
    float feelConf = 0.5f;
};

class StemAnalyser
{
public:
    /** Loudness the set mix is trimmed toward by setGain, dB. */
    static constexpr float kSetReferenceDb = -14.0f;
    /** Largest setGain in either direction, dB. */
    static constexpr float kSetGainRangeDb = 9.0f;

    /** Decodes an audio file (any format the framework reads); false when it cannot. */
    static bool read (const juce::File& file, StemAudio& out);

    /** Length of frames samples at rate sr in bars of bpm, snapped to the nearest quarter bar
        when within 3 % of it (loops a little long or short keep their nominal length). */
    static double nominalBars (std::int64_t frames, double sr, double bpm);

    static FileAnalysis analyseFile (const StemAudio& file, double bpm);

    /** Layers the files the way the renderer does (each file stretched to its share of
        the group and repeated) and measures the result. fileBars holds each file's bars. */
    static GroupAnalysis analyseGroup (const std::vector<const StemAudio*>& files,
                                       const std::vector<double>& fileBars, int feel);

    /** Set values from its groups (same order as roles). */
    static SetAnalysis analyseSet (const std::vector<GroupAnalysis>& groups, const std::vector<Role>& roles, int feel);

    /** Backbeat score of per-step onset strengths (16 steps per bar, bars of the set's
        feel setFeel), counted in feel countFeel. Exposed for tests. */
    static float backbeatScore (const std::vector<float>& steps, int setFeel, int countFeel);

    /** Onset strength per 16th step of an audio loop of the given length in bars. */
    static std::vector<float> stepOnsets (const juce::AudioBuffer<float>& audio, double sampleRate, double bars);
};
} // namespace zolt
