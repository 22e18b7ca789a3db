/*
 * Decodes stem files and measures them, one level feeding the next. read loads a screened file
 * into a float buffer, and analyseFile gives a file's format, nominal bar count and peak.
 * analyseGroup layers a group's files into one stereo loop as long as its longest member, then
 * derives peak, hit loudness, onset density, a 16-step grid, beat strengths and backbeat scores
 * from per-sixteenth onsets. analyseSet folds the groups' results into a set gain, a normalised
 * beat profile and a confidence in the set's feel.
 */
#include "library/StemAnalyser.h"

#include "library/StemFileScreen.h"

#include <algorithm>
#include <cmath>

namespace zolt
{
namespace
{
// A four-beat bar lasts 240 seconds at 1 BPM; at 120 BPM it lasts 2 seconds.
constexpr double kSecondsPerBarAt1Bpm = 240.0;
constexpr std::int64_t kMaxFrames = (std::int64_t) 1 << 27; // about 45 minutes at 48 kHz

float toDb (double linear, float floorDb)
{
    // Zero, negative and very quiet values all give floorDb; 0.5 gives about -6.02 dB.
    return linear > 0.0 ? (float) std::max ((double) floorDb, 20.0 * std::log10 (linear)) : floorDb;
}

double bufferPeak (const juce::AudioBuffer<float>& b)
{
    double p = 0.0;
    for (int c = 0; c < b.getNumChannels(); ++c)
        p = std::max (p, (double) b.getMagnitude (c, 0, b.getNumSamples()));
    return p;
}

// Mean square over all channels of the samples [start, start + len), indices wrapping around the loop.
double meanSquareWrapped (const juce::AudioBuffer<float>& b, std::int64_t start, std::int64_t len)
{
    const auto n = (std::int64_t) b.getNumSamples();
    if (n <= 0 || len <= 0)
        return 0.0;
    double sum = 0.0;
    for (int c = 0; c < b.getNumChannels(); ++c)
    {
        const float* d = b.getReadPointer (c);
        // The double modulo wraps a negative start: with n = 100, start -3 begins at index 97.
        // stepOnsets relies on this when it reads just before step 0.
        auto i = ((start % n) + n) % n;
        for (std::int64_t k = 0; k < len; ++k)
        {
            sum += (double) d[i] * d[i];
            if (++i == n)
                i = 0;
        }
    }
    // The mean is taken per sample per channel; with no channels the sum is 0 and so is the
    // result.
    return sum / (double) (len * std::max (1, b.getNumChannels()));
}
} // namespace

bool isDecodableSampleSize (unsigned int bits)
{
    return bits == 8 || bits == 16 || bits == 24 || bits == 32 || bits == 64;
}

bool StemAnalyser::read (const juce::File& file, StemAudio& out)
{
    if (! file.existsAsFile())
        return false;
    juce::AudioFormatManager fm;
    fm.registerBasicFormats();
    // Indexed files come from anywhere: the readers see them as the renderer shows them (no
    // metadata chunks), and only sample sizes a decoder can mean are read.
    std::unique_ptr<juce::AudioFormatReader> reader;
    // The file passes through screenedStemStream before any reader sees it; a null at either step
    // leaves reader null and the file is refused.
    if (auto in = file.createInputStream(); in != nullptr)
        if (auto screened = screenedStemStream (std::move (in)); screened != nullptr)
            reader.reset (fm.createReaderFor (std::move (screened)));
    // Refuses channel counts outside 1 to 64, empty or over-long files, unsupported sample sizes
    // and rates that are zero, negative or NaN. The !(x > 0.0) form is what also catches NaN.
    if (reader == nullptr || reader->numChannels < 1 || reader->numChannels > 64 || reader->lengthInSamples < 1
        || reader->lengthInSamples > kMaxFrames || ! (reader->sampleRate > 0.0) || ! isDecodableSampleSize (reader->bitsPerSample))
        return false;
    out.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    // A failed read returns false and may leave out.audio partly filled.
    if (! reader->read (&out.audio, 0, (int) reader->lengthInSamples, 0, true, true))
        return false;
    out.sampleRate = reader->sampleRate;
    out.bits = (int) reader->bitsPerSample;
    return true;
}

double StemAnalyser::nominalBars (std::int64_t frames, double sr, double bpm)
{
    if (frames <= 0 || ! (sr > 0.0) || ! (bpm > 0.0))
        return 0.0;
    const double raw = (double) frames / sr / (kSecondsPerBarAt1Bpm / bpm);
    const double q = std::round (raw * 4.0) / 4.0;
    if (q > 0.0 && std::abs (raw / q - 1.0) <= 0.03)
        return q;
    return raw;
}

FileAnalysis StemAnalyser::analyseFile (const StemAudio& f, double bpm)
{
    FileAnalysis a;
    a.sr = (int) std::lround (f.sampleRate);
    a.ch = f.audio.getNumChannels();
    a.bits = f.bits;
    a.frames = f.audio.getNumSamples();
    a.bars = nominalBars (a.frames, f.sampleRate, bpm);
    a.peak = toDb (bufferPeak (f.audio), -200.0f);
    return a;
}

// One value per sixteenth step: the RMS of a window starting 3 ms before the step minus the RMS of
// the window before it, never below 0. At 48 kHz, 2 bars of 192000 frames give 32 steps of 6000
// frames, with a 144-frame lead and a 2160-frame window. The window is capped at 90% of a step,
// and windows wrap around the loop.
std::vector<float> StemAnalyser::stepOnsets (const juce::AudioBuffer<float>& audio, double sampleRate, double bars)
{
    const auto n = (std::int64_t) audio.getNumSamples();
    const auto steps = (std::int64_t) std::llround (bars * 16.0);
    std::vector<float> out;
    if (n <= 0 || steps <= 0 || ! (sampleRate > 0.0))
        return out;
    out.resize ((size_t) steps);
    const double stepLen = (double) n / (double) steps;
    const auto lead = std::max<std::int64_t> (1, std::llround (0.003 * sampleRate));
    const auto win = std::max<std::int64_t> (1, std::min<std::int64_t> (std::llround (0.045 * sampleRate), (std::int64_t) (stepLen * 0.9)));
    for (std::int64_t k = 0; k < steps; ++k)
    {
        const auto t = std::llround ((double) k * stepLen);
        const double after = std::sqrt (meanSquareWrapped (audio, t - lead, win));
        const double before = std::sqrt (meanSquareWrapped (audio, t - lead - win, win));
        out[(size_t) k] = (float) std::max (0.0, after - before);
    }
    return out;
}

float StemAnalyser::backbeatScore (const std::vector<float>& steps, int setFeel, int countFeel)
{
    const auto s = (int) steps.size();
    if (s == 0)
        return 0.0f;
    const double f = std::max (1, setFeel), t = std::max (1, countFeel);
    const double bars = s / 16.0;
    std::vector<bool> isBackbeat ((size_t) s, false);
    for (int m = 0;; ++m)
    {
        // Positions in bars are (setFeel/countFeel)·(0.25 + 0.5m). With equal feels these are
        // steps 4 and 12 of each bar; with setFeel 4 counted in 2 they are step 8 of each bar.
        const double p = (f / t) * (0.25 + 0.5 * m);
        if (p >= bars - 1e-9)
            break;
        isBackbeat[(size_t) (std::llround (p * 16.0) % s)] = true;
    }
    double total = 0.0, bb = 0.0;
    int nb = 0;
    for (int i = 0; i < s; ++i)
    {
        total += steps[(size_t) i];
        if (isBackbeat[(size_t) i])
        {
            bb += steps[(size_t) i];
            ++nb;
        }
    }
    if (nb == 0 || total <= 1e-9 || bb <= 0.0)
        return 0.0f;
    const double meanBb = bb / nb;
    const double meanOther = nb < s ? (total - bb) / (s - nb) : 0.0;
    // The score is the backbeats' share of all onset energy times how much louder they are than
    // the other steps. It is 0 when they are no louder.
    const double contrast = std::clamp ((meanBb - meanOther) / meanBb, 0.0, 1.0);
    return (float) std::clamp (bb / total * contrast, 0.0, 1.0);
}

GroupAnalysis StemAnalyser::analyseGroup (const std::vector<const StemAudio*>& files,
                                          const std::vector<double>& fileBars, int feel)
{
    GroupAnalysis g;
    // Requires one bar count per file and a present first file; other null files are skipped
    // below.
    if (files.empty() || files.size() != fileBars.size() || files[0] == nullptr)
        return g;
    for (auto b : fileBars)
        g.bars = std::max (g.bars, b);
    if (! (g.bars > 0.0) || ! (fileBars[0] > 0.0))
        return g;

    // Layer at the first file's rate, as long as the group.
    const double rate = files[0]->sampleRate;
    // The first file sets the length and rate of the layer. A 1-bar first file of 96000 frames in
    // a 2-bar group gives a 192000-frame layer.
    const auto len = std::llround ((double) files[0]->audio.getNumSamples() * g.bars / fileBars[0]);
    if (len <= 0 || len > kMaxFrames)
        return g;
    juce::AudioBuffer<float> acc (2, (int) len);
    acc.clear();
    for (size_t i = 0; i < files.size(); ++i)
    {
        const auto* f = files[i];
        if (f == nullptr || f->audio.getNumSamples() < 1 || ! (fileBars[i] > 0.0))
            continue;
        // Each file is stretched to its share of the layer by linear interpolation, then repeated
        // with m % target to fill it. A mono file feeds both channels, and channels beyond two are
        // ignored.
        const auto target = std::max<std::int64_t> (1, std::llround (fileBars[i] * (double) len / g.bars));
        const auto srcLen = (std::int64_t) f->audio.getNumSamples();
        for (int c = 0; c < 2; ++c)
        {
            const float* src = f->audio.getReadPointer (std::min (c, f->audio.getNumChannels() - 1));
            float* dst = acc.getWritePointer (c);
            const double step = (double) srcLen / (double) target;
            for (std::int64_t m = 0; m < len; ++m)
            {
                const auto k = m % target;
                float v;
                if (target == srcLen)
                    v = src[k];
                else
                {
                    const double x = (double) k * step;
                    const auto i0 = (std::int64_t) x;
                    const double fr = x - (double) i0;
                    // The last sample interpolates towards the first, since the file loops.
                    const float a = src[i0 % srcLen], b = src[(i0 + 1) % srcLen];
                    v = (float) (a + (b - a) * fr);
                }
                dst[m] += v;
            }
        }
    }

    g.peak = toDb (bufferPeak (acc), -200.0f);

    // Loudness of the hits: 10 ms blocks within 20 dB of the loudest block.
    {
        const auto block = std::max<std::int64_t> (1, std::llround (0.010 * rate));
        std::vector<double> ms;
        for (std::int64_t s = 0; s + block <= len; s += block)
            ms.push_back (meanSquareWrapped (acc, s, block));
        const double loudest = ms.empty() ? 0.0 : *std::max_element (ms.begin(), ms.end());
        double sum = 0.0;
        int count = 0;
        for (auto v : ms)
            if (loudest > 0.0 && v >= loudest * 0.01)
            {
                sum += v;
                ++count;
            }
        g.hitRms = count > 0 && sum > 0.0 ? (float) std::max (-100.0, 10.0 * std::log10 (sum / count)) : -100.0f;
    }

    const auto onsets = stepOnsets (acc, rate, g.bars);
    if (onsets.empty())
        return g;
    const float maxOnset = *std::max_element (onsets.begin(), onsets.end());
    if (maxOnset > 1e-6f)
    {
        int busy = 0;
        for (auto o : onsets)
            busy += o >= 0.1f * maxOnset ? 1 : 0;
        g.density = (float) busy / (float) onsets.size();
    }
    const int s = (int) onsets.size();
    std::array<double, 16> grid {};
    std::array<int, 16> counts {};
    for (int i = 0; i < s; ++i)
    {
        // Steps are folded by their position in the bar and averaged, then scaled so the strongest
        // position is 1.
        grid[(size_t) (i % 16)] += onsets[(size_t) i];
        counts[(size_t) (i % 16)]++;
    }
    double gmax = 0.0;
    for (size_t k = 0; k < 16; ++k)
    {
        if (counts[k] == 0) // a file shorter than a bar repeats
        {
            const int src = (int) (k % (size_t) s);
            grid[k] = onsets[(size_t) src];
        }
        else
            grid[k] /= counts[k];
        gmax = std::max (gmax, grid[k]);
    }
    for (size_t k = 0; k < 16; ++k)
        g.grid16[k] = gmax > 0.0 ? (float) (grid[k] / gmax) : 0.0f;
    for (int j = 0; j < 8; ++j)
        g.beats[(size_t) j] = onsets[(size_t) ((4 * j) % s)];
    g.bb2 = backbeatScore (onsets, feel, 2);
    g.bb4 = backbeatScore (onsets, feel, 4);
    return g;
}

SetAnalysis StemAnalyser::analyseSet (const std::vector<GroupAnalysis>& groups, const std::vector<Role>& roles, int feel)
{
    SetAnalysis a;
    float bmax = 0.0f;
    double energy = 0.0;
    double own = 0.0, alt = 0.0;
    int nbb = 0;
    // Groups and roles are paired by index; groups beyond the roles still add beats and energy but
    // no feel evidence.
    for (size_t i = 0; i < groups.size(); ++i)
    {
        const auto& g = groups[i];
        for (size_t j = 0; j < 8; ++j)
            a.beat8[j] += g.beats[j];
        if (g.hitRms > -100.0f)
            energy += std::pow (10.0, g.hitRms / 10.0);
        if (i < roles.size() && isBackbeatRole (roles[i]))
        {
            // A feel above 3 is taken as counted in four, and the score counted the other way is
            // the alternative.
            own += feel > 3 ? g.bb4 : g.bb2;
            alt += feel > 3 ? g.bb2 : g.bb4;
            ++nbb;
        }
    }
    for (auto v : a.beat8)
        bmax = std::max (bmax, v);
    for (auto& v : a.beat8)
        v = bmax > 0.0f ? v / bmax : 0.0f;
    if (energy > 0.0)
        a.setGain = (float) std::clamp ((double) kSetReferenceDb - 10.0 * std::log10 (energy),
                                        (double) -kSetGainRangeDb, (double) kSetGainRangeDb);
    if (nbb > 0)
        a.feelConf = (float) std::clamp (0.5 + 0.5 * (own - alt) / nbb, 0.0, 1.0);
    return a;
}
} // namespace zolt
