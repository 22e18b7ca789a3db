#include "render/Renderer.h"

#include "library/StemFileScreen.h"
#include "render/LoopResampler.h"
#include "render/LoopStretcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <climits>
#include <cmath>
#include <system_error>
#include <thread>

namespace zolt
{
namespace
{
constexpr double kMaxSamples = (double) INT_MAX; // audio buffers hold at most this many samples

/** llround of a sample count, or -1 when the value is not a usable length. */
std::int64_t sampleCount (double v) noexcept
{
    if (! std::isfinite (v) || v > kMaxSamples || v < -kMaxSamples)
        return -1;
    return (std::int64_t) std::llround (v);
}

bool isUncompressedPcm (const juce::AudioFormatReader& r)
{
    return r.getFormatName().containsIgnoreCase ("WAV") || r.getFormatName().containsIgnoreCase ("AIFF");
}

float roleWeight (Role role) noexcept
{
    if (role == KICK || role == SNARE || role == CLAP || role == RIM || role == HAT)
        return 0.7f;
    if (role == TOM || role == CYMBALS)
        return 0.55f;
    return 0.4f;
}

/** Median deviation of the set's files from their nominal length; the tempo correction factor. */
double tempoCorrection (const StemSet& set, double secondsPerBar)
{
    std::vector<double> deviations;
    for (const auto& g : set.groups)
        for (const auto& f : g.files)
            if (f.bars > 0.0 && f.sr > 0)
            {
                const double d = ((double) f.frames / (double) f.sr) / (f.bars * secondsPerBar) - 1.0;
                if (std::isfinite (d))
                    deviations.push_back (d);
            }
    if (deviations.empty())
        return 1.0;
    std::sort (deviations.begin(), deviations.end());
    const double median = deviations[deviations.size() / 2];
    return std::abs (median) > 0.03 ? 1.0 : 1.0 + median;
}

/** One channel's share of a lane's thumbnail: each bin's extremes and sum of squares. */
struct ThumbParts
{
    std::vector<float> lo, hi;
    std::vector<double> squares;
};

/** The bins of n samples are n * i / bins to n * (i + 1) / bins, each at least one sample. */
void thumbOfChannel (const float* x, std::int64_t n, int bins, ThumbParts& parts)
{
    parts.lo.assign ((size_t) bins, 0.0f);
    parts.hi.assign ((size_t) bins, 0.0f);
    parts.squares.assign ((size_t) bins, 0.0);
    if (n < 1)
        return;
    for (int i = 0; i < bins; ++i)
    {
        const auto start = n * i / bins;
        const auto end = std::min (n, std::max (start + 1, n * (i + 1) / bins));
        const auto range = juce::FloatVectorOperations::findMinAndMax (x + start, (int) (end - start));
        parts.lo[(size_t) i] = range.getStart();
        parts.hi[(size_t) i] = range.getEnd();
        // Four partial sums of squares: one chain of dependent additions over every sample
        // was a twentieth of what a render cost.
        double part[4] {};
        auto t = start;
        for (; t + 4 <= end; t += 4)
            for (int k = 0; k < 4; ++k)
                part[k] += (double) x[t + k] * (double) x[t + k];
        for (; t < end; ++t)
            part[0] += (double) x[t] * (double) x[t];
        parts.squares[(size_t) i] = (part[0] + part[1]) + (part[2] + part[3]);
    }
}

/** The thumbnail of the lane from its channels' parts, taken channel after channel. */
void combineThumb (RenderedLane& lane, int bins, const ThumbParts* parts, int channels)
{
    lane.thumbMinMax.assign ((size_t) bins * 2, 0.0f);
    lane.thumbRms.assign ((size_t) bins, 0.0f);
    const auto n = (std::int64_t) lane.audio.getNumSamples();
    if (bins < 1 || n < 1 || channels < 1)
        return;
    for (int i = 0; i < bins; ++i)
    {
        const auto start = n * i / bins;
        const auto end = std::min (n, std::max (start + 1, n * (i + 1) / bins));
        float lo = 0.0f, hi = 0.0f;
        double sq = 0.0;
        for (int ch = 0; ch < channels; ++ch)
        {
            lo = std::min (lo, parts[ch].lo[(size_t) i]);
            hi = std::max (hi, parts[ch].hi[(size_t) i]);
            sq += parts[ch].squares[(size_t) i];
        }
        lane.thumbMinMax[(size_t) (2 * i)] = lo;
        lane.thumbMinMax[(size_t) (2 * i + 1)] = hi;
        lane.thumbRms[(size_t) i] = (float) std::sqrt (sq / (double) ((end - start) * channels));
    }
}
} // namespace

Renderer::Renderer (const Manifest& m) : manifest (m)
{
    formats.registerBasicFormats();
}

bool Renderer::readFile (const StemFile& file, juce::AudioBuffer<float>& buffer, double& sampleRate,
                         double neededSeconds) const
{
    const auto path = manifest.fileFor (file);
    if (path == juce::File() || ! path.existsAsFile())
        return false;
    const auto open = [this, &path]() -> std::unique_ptr<juce::AudioFormatReader> {
        auto input = std::make_unique<juce::FileInputStream> (path);
        if (! input->openedOk())
            return nullptr;
        auto stream = screenedStemStream (std::move (input));
        if (stream == nullptr)
            return nullptr;
        return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (std::move (stream)));
    };
    const auto reader = open();
    if (reader == nullptr)
        return false;
    if (reader->lengthInSamples < 1 || reader->numChannels < 1 || reader->numChannels > (unsigned int) kMaxStemChannels)
        return false;
    if (! std::isfinite (reader->sampleRate) || reader->sampleRate <= 0.0 || reader->sampleRate > kMaxStemRate)
        return false;

    sampleRate = reader->sampleRate;

    // The PCM readers fill data missing from a cut-off file with silence and
    // report success; a file shorter than its header says is damaged. Their
    // read loops also rely on a sample size that a PCM file can have.
    const bool pcm = isUncompressedPcm (*reader);
    if (pcm)
    {
        const auto bits = reader->bitsPerSample;
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != 64)
            return false;
        const auto available = path.getSize() - 12;
        if (reader->lengthInSamples > available
            || reader->lengthInSamples * reader->numChannels * (juce::int64) (bits / 8) > available)
            return false;
    }

    // Only what the caller needs is read. A compressed file's length is a
    // claim of its header (a few kilobytes can claim hours, which the decoder
    // pads with silence), so no more than a stem's longest length is read.
    auto length = (std::int64_t) reader->lengthInSamples;
    if (std::isfinite (neededSeconds) && neededSeconds > 0.0)
        length = std::min (length, sampleCount (neededSeconds * sampleRate) + 1);
    if (length < 1 || length > kMaxStemSamples)
        return false;

    // A long PCM file is read in two halves at once, the second by a reader of its own:
    // converting the samples is most of what a read costs, and a re-roll reads one lane's
    // stems with the other core idle. (A compressed file is read whole: its decoder finds a
    // sample it is asked to start from only roughly.)
    // Read into the caller's buffer (its memory reused where it suffices: a render thread
    // keeps its stems' buffer from lane to lane); on failure its contents are undefined.
    auto& audio = buffer;
    audio.setSize (2, (int) length, false, false, true);
    const auto half = pcm && length >= kSplitReadSamples ? length / 2 : length;
    bool firstRead = false, secondRead = half == length, secondTried = false;
    // The halves write through raw channel pointers taken here: reading into the buffer
    // object marks it as not clear from both threads at once.
    float* const dest[2] = { audio.getWritePointer (0), audio.getWritePointer (1) };
    const auto readPart = [&dest] (juce::AudioFormatReader& from, std::int64_t start, std::int64_t count) {
        float* const at[2] = { dest[0] + start, dest[1] + start };
        if (! from.read (at, from.numChannels > 1 ? 2 : 1, start, (int) count))
            return false;
        if (from.numChannels < 2) // a mono file plays on both sides
            std::copy (at[0], at[0] + count, at[1]);
        return true;
    };
    std::vector<std::function<void()>> jobs;
    jobs.push_back ([&] { firstRead = readPart (*reader, 0, half); });
    if (half < length)
        jobs.push_back ([&] {
            const auto second = open();
            if (second == nullptr || second->lengthInSamples != reader->lengthInSamples || second->numChannels != reader->numChannels
                || second->bitsPerSample != reader->bitsPerSample || second->sampleRate != reader->sampleRate
                || second->usesFloatingPointData != reader->usesFloatingPointData)
                return;
            secondTried = true;
            secondRead = readPart (*second, half, length - half);
        });
    runJobsOnCores (jobs);
    if (firstRead && ! secondTried && ! secondRead) // no second reader: this one reads on
        secondRead = readPart (*reader, half, length - half);
    return firstRead && secondRead;
}

std::shared_ptr<const RenderedLane> Renderer::renderLane (const GenLane& genLane, int feel, double hostBpm, int loopBars,
                                                          const RenderOptions& options, const CancelTest& cancelled) const
{
    const auto* group = manifest.group (genLane.group);
    if (group == nullptr || group->setIndex < 0 || group->setIndex >= (int) manifest.sets.size())
        return nullptr;
    const auto& set = manifest.sets[(size_t) group->setIndex];

    const double sr = options.sampleRate;
    if (! std::isfinite (hostBpm) || hostBpm <= 0.0 || ! std::isfinite (sr) || sr <= 0.0)
        return nullptr;

    const auto mapping = mapTempo (set, *group, feel, hostBpm);
    // Bar positions at the host tempo, always evaluated as bars * 240 / bpm * rate
    // so that every boundary rounds the same way wherever it is computed.
    const auto hostSamples = [hostBpm, sr] (double bars) { return sampleCount (bars * 240.0 / hostBpm * sr); };
    const auto groupLen = hostSamples (mapping.bars);        // G
    const auto loopLen = hostSamples ((double) loopBars);    // K
    if (groupLen <= 0 || loopLen <= 0)
        return nullptr;

    // A set without a tempo has no bar length to measure its files by.
    if (set.bpm <= 0)
        return nullptr;
    const double s = 240.0 / (double) set.bpm;
    const double c = tempoCorrection (set, s);

    const double sourceSeconds = group->bars * s * c;
    if (! (sourceSeconds > 0.0))
        return nullptr;
    auto sourceLen = sampleCount (sourceSeconds * sr); // S
    if (sourceLen < 1)
        return nullptr;

    const bool kickOrTom = group->role == KICK || group->role == TOM;
    const double tolerance = kickOrTom ? options.resampleToleranceKickTom : options.resampleTolerance;
    const bool resampled = std::log (1.0 + tolerance) >= std::abs (std::log ((double) groupLen / (double) sourceLen));

    // Stretching costs in proportion to the rate it runs at. A lane rendered above its stems'
    // own rate is stretched at that rate and brought to the output rate once, at the end: the
    // stems hold nothing above their own Nyquist frequency that the higher rate could keep.
    double workRate = sr;
    if (! resampled)
    {
        int own = 0;
        for (const auto& f : group->files)
            own = std::max (own, f.sr);
        if (own > 0 && (double) own < sr)
            workRate = (double) own;
    }
    auto workGroupLen = groupLen;
    if (workRate != sr)
    {
        sourceLen = sampleCount (sourceSeconds * workRate);
        workGroupLen = sampleCount (mapping.bars * 240.0 / hostBpm * workRate);
        // At twice the stems' rate (96 from 48 kHz) an even lane is worked at exactly half its
        // length, so that bringing it up is the resampler's exact doubling.
        if (sr == 2.0 * workRate && groupLen % 2 == 0)
            workGroupLen = groupLen / 2;
        if (sourceLen < 1 || workGroupLen < 1)
            return nullptr;
    }
    const auto accLen = resampled ? groupLen : sourceLen; // A

    // The working buffers are kept per thread from lane to lane (they go when the thread ends):
    // memory handed back to the system after a burst of renders is faulted in afresh by the
    // next, and the first touch of a page costs more than what is done with it. A re-roll on the
    // development VM: 1,050 page faults and 13.8 ms of processor time; kept, 130-260 and 11 ms
    // (one instance through 240 generations: 253 MB resident, within the noise of before).
    thread_local juce::AudioBuffer<float> acc, fileAudio, stretchedAudio;
    juce::AudioBuffer<float> fitted;
    acc.setSize (2, (int) accLen, false, false, true);
    acc.clear();

    int used = 0;
    const LoopResampler resampler { 32, runJobsOnCores };
    for (const auto& f : group->files)
    {
        if (cancelled && cancelled())
            return nullptr;

        double fileRate = 0.0;
        // The file's nominal length: its bars at the set's tempo.
        const double b = f.bars > 0.0 ? f.bars : group->bars;
        if (! readFile (f, fileAudio, fileRate, s * b * c))
            continue;

        const auto nominal = sampleCount (s * b * c * fileRate);
        const auto target = std::max<std::int64_t> (1, sampleCount (b * (double) accLen / group->bars));
        if (nominal < 0 || nominal > (std::int64_t) INT_MAX || target > (std::int64_t) INT_MAX)
            continue;
        if (nominal > 0 && nominal != fileAudio.getNumSamples())
            fileAudio.setSize (2, (int) nominal, true, true, true);

        const auto len = (std::int64_t) fileAudio.getNumSamples();
        const float* src[2] = { fileAudio.getReadPointer (0), fileAudio.getReadPointer (1) };
        if (len != target)
        {
            fitted.setSize (2, (int) target, false, false, true);
            resampler.processStereo (src, len, fitted.getArrayOfWritePointers(), target);
            src[0] = fitted.getReadPointer (0);
            src[1] = fitted.getReadPointer (1);
        }

        // The file repeated over the accumulator, run by run (a modulo per sample was a tenth of
        // what a lane cost apart from its stretch).
        for (int ch = 0; ch < 2; ++ch)
        {
            auto* dst = acc.getWritePointer (ch);
            for (std::int64_t start = 0; start < accLen; start += target)
                juce::FloatVectorOperations::add (dst + start, src[ch], (int) std::min (target, accLen - start));
        }
        ++used;
    }
    if (used == 0)
        return nullptr;

    auto lane = std::make_shared<RenderedLane>();
    lane->groupId = group->id;
    lane->role = group->role;
    lane->feelRatio = mapping.feelRatio;
    lane->stretchRatio = mapping.stretch;
    lane->bars = mapping.bars;
    lane->stretchTier = mapping.tier;
    lane->setName = set.name;
    lane->pack = set.pack;
    lane->genre = set.genre;
    lane->setBpm = set.bpm;
    lane->groupBars = group->bars;

    const juce::AudioBuffer<float>* source = &acc;
    if (! resampled)
    {
        if (cancelled && cancelled())
            return nullptr;
        LoopStretcher stretcher;
        stretcher.engine = options.stretchChoice == StretchChoice::slices         ? (group->role == CYMBALS ? StretchEngine::washes : StretchEngine::slices)
                           : options.stretchChoice == StretchChoice::phaseVocoder ? StretchEngine::phaseVocoder
                                                                                   : stretchEngineFor (group->role, (double) workGroupLen / (double) accLen);
        if (const double steps = group->bars * 16.0; std::abs (steps - std::round (steps)) < 1.0e-6)
            stretcher.gridSteps = (int) std::round (steps);
        stretcher.tailHits = group->role == SNARE;
        stretcher.carriedTails = group->role == SNARE || group->role == CLAP;
        stretcher.hitLeadIns = group->role != CYMBALS && group->role != BREAK;
        stretcher.wholeKit = group->role == BREAK;
        stretcher.sampleRate = workRate;
        stretcher.padSeconds = 0.25;
        stretcher.blockSeconds = options.stretchBlockSeconds;
        stretcher.intervalSeconds = options.stretchIntervalSeconds;
        stretcher.seamSearchSeconds = 0.01;
        stretcher.seamSeconds = 0.003;
        stretcher.runJobs = runJobsOnCores;
        stretchedAudio.setSize (2, (int) workGroupLen, false, false, true);
        bool done = stretcher.process (acc.getArrayOfReadPointers(), 2, accLen, stretchedAudio.getArrayOfWritePointers(), workGroupLen);
        if (! done && stretcher.engine != StretchEngine::phaseVocoder)
        {
            stretcher.engine = StretchEngine::phaseVocoder; // the other engine may manage
            done = stretcher.process (acc.getArrayOfReadPointers(), 2, accLen, stretchedAudio.getArrayOfWritePointers(), workGroupLen);
        }
        if (! done)
            return nullptr; // a stretch that could not be done is a failed lane, never silence
        if (workGroupLen != groupLen)
        {
            if (cancelled && cancelled())
                return nullptr;
            juce::AudioBuffer<float> atOutputRate (2, (int) groupLen);
            if (groupLen % 2 == 0 && groupLen / 2 > workGroupLen)
            {
                // More than twice the stems' rate (96 kHz from 44.1): up to half the length,
                // then the exact doubling, which costs a fraction of the general path per sample.
                juce::AudioBuffer<float> half (2, (int) (groupLen / 2));
                resampler.processStereo (stretchedAudio.getArrayOfReadPointers(), workGroupLen, half.getArrayOfWritePointers(), groupLen / 2);
                resampler.processStereo (half.getArrayOfReadPointers(), groupLen / 2, atOutputRate.getArrayOfWritePointers(), groupLen);
            }
            else
                resampler.processStereo (stretchedAudio.getArrayOfReadPointers(), workGroupLen, atOutputRate.getArrayOfWritePointers(), groupLen);
            stretchedAudio = std::move (atOutputRate);
        }
        source = &stretchedAudio;
    }

    float gainDb = 0.0f;
    if (options.levelLanes)
    {
        const float range = std::isfinite (options.levelRangeDb) ? std::abs (options.levelRangeDb) : 0.0f;
        const float target = manifest.roleLevel (set.genre, group->role);
        const float correction = std::clamp ((target - (group->hitRms + set.setGain)) * roleWeight (group->role), -range, range);
        gainDb = std::clamp (correction + set.setGain, -(range + 9.0f), range + 9.0f);
        if (! std::isfinite (gainDb))
            gainDb = 0.0f;
    }
    const float gain = gainDb <= -100.0f ? 0.0f : std::pow (10.0f, gainDb / 20.0f);
    lane->gainDb = gainDb;

    // The loudest loop-length window of a group longer than the loop, earliest on near-ties.
    std::int64_t offset = 0;
    if (groupLen > loopLen)
    {
        const auto energyAt = [&] (std::int64_t o)
        {
            double e = 0.0;
            for (int ch = 0; ch < 2; ++ch)
            {
                const auto* x = source->getReadPointer (ch);
                for (auto t = o; t < o + loopLen; t += 4)
                {
                    const double v = x[std::min (t, groupLen - 1)];
                    e += v * v;
                }
            }
            return e;
        };
        double best = energyAt (0);
        for (std::int64_t n = 1;; ++n)
        {
            const auto o = hostSamples ((double) n * (double) loopBars);
            if (o < 0 || o + loopLen > groupLen + 2)
                break;
            const double e = energyAt (o);
            if (e > best * 1.05)
            {
                best = e;
                offset = o;
            }
        }
    }
    const auto barLen = sampleCount (240.0 / hostBpm * sr);
    lane->offsetBars = (barLen < 2 || offset < 1) ? 0.0 : (double) offset / (double) barLen;

    // Each channel levelled, repeated to the loop's length and summed up for the thumbnail on
    // a core of its own: a re-roll renders one lane, with the other core idle.
    lane->audio.setSize (2, (int) loopLen);
    const int bins = std::max (0, options.thumbBins);
    ThumbParts parts[2];
    std::vector<std::function<void()>> jobs;
    // Write pointers taken here: taking one marks the buffer as not clear, from one thread.
    float* const lanes[2] = { lane->audio.getWritePointer (0), lane->audio.getWritePointer (1) };
    for (int ch = 0; ch < 2; ++ch)
        jobs.push_back ([&, ch] {
            const auto* x = source->getReadPointer (ch);
            auto* y = lanes[ch];
            for (std::int64_t j = 0;; ++j)
            {
                const auto q = hostSamples ((double) j * mapping.bars);
                if (q < 0 || q >= loopLen)
                    break;
                const auto next = std::min (loopLen, std::max (q, hostSamples ((double) (j + 1) * mapping.bars)));
                // Read from offset on; past the group's end its last sample is held.
                const auto direct = std::clamp<std::int64_t> (groupLen - offset, 0, next - q);
                if (direct > 0)
                    juce::FloatVectorOperations::copyWithMultiply (y + q, x + offset, gain, (int) direct);
                if (next - q > direct)
                    juce::FloatVectorOperations::fill (y + q + direct, x[groupLen - 1] * gain, (int) (next - q - direct));
            }
            thumbOfChannel (y, loopLen, bins, parts[ch]);
        });
    runJobsOnCores (jobs);
    combineThumb (*lane, bins, parts, 2);
    if (bins > 0) // the bins' extremes cover every sample: the lane's peak, kept for its sets' trims
    {
        lane->peak = 0.0f;
        for (const auto v : lane->thumbMinMax)
            lane->peak = std::max (lane->peak, std::abs (v));
    }
    return lane;
}

void Renderer::buildThumb (RenderedLane& lane, int bins)
{
    bins = std::max (0, bins);
    const int channels = std::min (2, lane.audio.getNumChannels());
    ThumbParts parts[2];
    for (int ch = 0; ch < channels; ++ch)
        thumbOfChannel (lane.audio.getReadPointer (ch), lane.audio.getNumSamples(), bins, parts[ch]);
    combineThumb (lane, bins, parts, channels);
}

LaneCache::Key Renderer::cacheKey (const GenState& state, const GenLane& lane, const RenderOptions& options) const
{
    return { manifest.revision, lane.group, state.feel, state.hostBpm, state.loopBars, options };
}

std::shared_ptr<const LoopSet> Renderer::assemble (const GenState& state, const RenderOptions& options,
                                                   std::uint32_t generation,
                                                   std::vector<std::shared_ptr<const RenderedLane>> lanes) const
{
    auto set = std::make_shared<LoopSet>();
    set->generation = generation;
    set->sampleRate = options.sampleRate;
    set->bpm = state.hostBpm;
    set->bars = state.loopBars;
    set->lengthSamples = std::max<std::int64_t> (0, sampleCount ((double) state.loopBars * 4.0 * 60.0 / state.hostBpm * options.sampleRate));
    set->state = state;
    set->lanes = std::move (lanes);
    set->trimDb = trimOf (*set);
    return set;
}

std::shared_ptr<const LoopSet> Renderer::cachedSet (const GenState& state, const RenderOptions& options,
                                                    std::uint32_t generation, LaneCache& cache) const
{
    std::vector<std::shared_ptr<const RenderedLane>> lanes (state.lanes.size());
    for (size_t i = 0; i < state.lanes.size(); ++i)
    {
        if (manifest.group (state.lanes[i].group) == nullptr)
            continue; // renders as nothing
        if ((lanes[i] = cache.find (cacheKey (state, state.lanes[i], options))) == nullptr)
            return nullptr;
    }
    return assemble (state, options, generation, std::move (lanes));
}

std::shared_ptr<const LoopSet> Renderer::renderSet (const GenState& state, const RenderOptions& options,
                                                    std::uint32_t generation, const CancelTest& cancelled,
                                                    const JobRunner& runJobs, LaneCache* cache) const
{
    std::vector<std::shared_ptr<const RenderedLane>> results (state.lanes.size());
    std::vector<std::function<void()>> jobs;
    jobs.reserve (state.lanes.size());
    for (size_t i = 0; i < state.lanes.size(); ++i)
    {
        if (cache != nullptr)
            if ((results[i] = cache->find (cacheKey (state, state.lanes[i], options))) != nullptr)
                continue;
        jobs.push_back ([this, &state, &options, &cancelled, &results, cache, i] {
            const auto& lane = state.lanes[i];
            results[i] = renderLane (lane, state.feel, state.hostBpm, state.loopBars, options, cancelled);
            if (cache != nullptr && results[i] != nullptr)
                cache->insert (cacheKey (state, lane, options), results[i]);
        });
    }

    if (runJobs)
        runJobs (jobs);
    else
        for (auto& job : jobs)
            job();

    if (cancelled && cancelled())
        return nullptr;

    return assemble (state, options, generation, std::move (results));
}

namespace
{
/** The mix's peak when every lane knows its own peak and has its thumbnail: the same peak
    as searching every sample of the sum, found by searching only where it can be. */
float boundedMixPeak (const LoopSet& set, const std::function<float (std::int64_t, std::int64_t)>& peakIn)
{
    // A thumbnail bin's extremes bound its lane there (both channels), so the sum of the lanes'
    // bounds over a block bounds the mix in that block: blocks are searched loudest bound first
    // until no bound is above the peak found. Rounding is monotone, so the float sum, added in
    // the same order, never exceeds the exact sum of the bounds; a margin covers summing those
    // in another order. A re-rolled lane's new set searched every sample of six lanes: a sixth
    // of the re-roll's processor time; a drum mix's peak lies where its loudest hits meet, and
    // most blocks have bounds below it.
    constexpr std::int64_t kBlock = 512;
    const auto n = set.lengthSamples;
    const auto blocks = (size_t) ((n + kBlock - 1) / kBlock);
    std::vector<double> bound (blocks, 0.0);
    std::vector<float> laneBound (blocks);
    float peak = 0.0f;
    for (const auto& lane : set.lanes)
    {
        if (lane == nullptr || lane->audio.getNumChannels() < 2)
            continue;
        peak = std::max (peak, lane->peak);
        const auto len = (std::int64_t) lane->audio.getNumSamples();
        const auto bins = (std::int64_t) lane->thumbMinMax.size() / 2;
        std::fill (laneBound.begin(), laneBound.end(), 0.0f);
        for (std::int64_t i = 0; i < bins && len > 0; ++i)
        {
            const auto start = len * i / bins;
            const auto end = std::min (len, std::max (start + 1, len * (i + 1) / bins));
            const auto m = std::max (std::abs (lane->thumbMinMax[(size_t) (2 * i)]), std::abs (lane->thumbMinMax[(size_t) (2 * i + 1)]));
            for (auto b = start / kBlock; b <= (end - 1) / kBlock && b < (std::int64_t) blocks; ++b)
                laneBound[(size_t) b] = std::max (laneBound[(size_t) b], m);
        }
        for (size_t b = 0; b < blocks; ++b)
            bound[b] += (double) laneBound[b];
    }
    std::vector<std::uint32_t> order (blocks);
    for (size_t b = 0; b < blocks; ++b)
        order[b] = (std::uint32_t) b;
    std::sort (order.begin(), order.end(), [&bound] (std::uint32_t a, std::uint32_t b) { return bound[a] > bound[b] || (bound[a] == bound[b] && a < b); });
    const auto above = [&bound] (std::uint32_t b, float p) { return bound[b] * (1.0 + 1.0e-5) > (double) p; };
    for (const auto b : order)
    {
        if (! above (b, peak))
            break;
        const auto from = (std::int64_t) b * kBlock;
        peak = std::max (peak, peakIn (from, std::min (n, from + kBlock)));
    }
    return peak;
}
} // namespace

float Renderer::computeTrimDb (const LoopSet& set)
{
    if (set.lanes.empty() || set.lengthSamples <= 0)
        return 0.0f;

    // A set made of cached lanes is put together on the thread that asked for it, so this is
    // most of what an undo costs: vector sums and peaks (the same sums, sample by sample and
    // lane by lane, as one loop would make), a block at a time so that every lane is read from
    // memory once and the sum never leaves the first-level cache.
    const auto n = set.lengthSamples;
    if (n > (std::int64_t) std::numeric_limits<int>::max())
        return 0.0f;
    const auto peakOf = [] (const float* x, int len) {
        const auto range = juce::FloatVectorOperations::findMinAndMax (x, len);
        return std::max (std::abs (range.getStart()), std::abs (range.getEnd()));
    };
    // A lane rendered here knows its own peak (from its thumbnail's bins); when it lies
    // within the set's length, only the sum is searched for its peak.
    const auto knowsItsPeak = [n] (const RenderedLane& lane) { return lane.peak >= 0.0f && lane.audio.getNumSamples() <= n; };
    // A peak is a maximum, so the length is shared out in runs between idle cores (the same
    // result): a re-rolled lane's new set spent a fifth of its time here on one core.
    const auto peakIn = [&set, &peakOf, &knowsItsPeak] (std::int64_t from, std::int64_t to) {
        constexpr int kBlock = 2048;
        float sum[kBlock];
        float peak = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (std::int64_t start = from; start < to; start += kBlock)
            {
                const auto block = (int) std::min<std::int64_t> (kBlock, to - start);
                std::fill (sum, sum + block, 0.0f);
                for (const auto& lane : set.lanes)
                {
                    if (lane == nullptr || lane->audio.getNumChannels() < 2)
                        continue;
                    const auto len = (int) std::min<std::int64_t> (block, lane->audio.getNumSamples() - start);
                    if (len <= 0)
                        continue;
                    const auto* x = lane->audio.getReadPointer (ch) + start;
                    juce::FloatVectorOperations::add (sum, x, len);
                    if (! knowsItsPeak (*lane))
                        peak = std::max (peak, peakOf (x, len));
                }
                peak = std::max (peak, peakOf (sum, block));
            }
        return peak;
    };
    const auto trimOfPeak = [] (float peak) {
        if (! (peak > 1.0e-6f))
            return 0.0f;
        const float peakDb = std::max (-100.0f, 20.0f * std::log10 (peak));
        return std::clamp (-1.0f - peakDb, -30.0f, 6.0f);
    };
    const bool bounded = std::all_of (set.lanes.begin(), set.lanes.end(), [&knowsItsPeak] (const auto& lane) {
        return lane == nullptr || lane->audio.getNumChannels() < 2 || (knowsItsPeak (*lane) && lane->thumbMinMax.size() >= 2);
    });
    if (bounded)
        return trimOfPeak (boundedMixPeak (set, peakIn));

    constexpr std::int64_t kRun = 1 << 16;
    const auto runs = (size_t) std::clamp<std::int64_t> (n / kRun, 1, std::max (1u, std::thread::hardware_concurrency()));
    std::vector<float> peaks (runs, 0.0f);
    std::vector<std::function<void()>> jobs;
    for (size_t r = 0; r < runs; ++r)
        jobs.push_back ([&peaks, &peakIn, r, runs, n] {
            peaks[r] = peakIn (n * (std::int64_t) r / (std::int64_t) runs, n * (std::int64_t) (r + 1) / (std::int64_t) runs);
        });
    if (runs > 1)
        runJobsOnCores (jobs);
    else
        jobs.front()();
    float peak = *std::max_element (peaks.begin(), peaks.end());
    for (const auto& lane : set.lanes)
        if (lane != nullptr && lane->audio.getNumChannels() >= 2 && knowsItsPeak (*lane))
            peak = std::max (peak, lane->peak);
    return trimOfPeak (peak);
}

float Renderer::trimOf (const LoopSet& set) const
{
    // An undo, a redo or a return to an earlier tempo brings back lanes whose set was put
    // together before: the trim is taken from then. Lanes are told apart by identity (a lane
    // that was freed cannot match, its weak pointer has expired).
    const auto matches = [&set] (const TrimMemo& m) {
        if (m.lengthSamples != set.lengthSamples || m.lanes.size() != set.lanes.size())
            return false;
        for (size_t i = 0; i < m.lanes.size(); ++i)
            if (m.lanes[i].lock() != set.lanes[i] || (set.lanes[i] == nullptr) != m.isNull[i])
                return false;
        return true;
    };
    {
        const std::lock_guard<std::mutex> lock (trimMutex);
        for (auto it = trims.begin(); it != trims.end(); ++it)
            if (matches (*it))
            {
                const auto trim = it->trimDb;
                std::rotate (trims.begin(), it, it + 1);
                return trim;
            }
    }
    const auto trim = computeTrimDb (set);
    TrimMemo memo;
    memo.lengthSamples = set.lengthSamples;
    memo.trimDb = trim;
    for (const auto& lane : set.lanes)
    {
        memo.lanes.push_back (lane);
        memo.isNull.push_back (lane == nullptr);
    }
    const std::lock_guard<std::mutex> lock (trimMutex);
    trims.insert (trims.begin(), std::move (memo));
    if (trims.size() > kTrimsKept)
        trims.pop_back();
    return trim;
}

StretchEngine stretchEngineFor (Role role, double ratio) noexcept
{
    // Chosen by bench_render_fidelity (BM_EngineFidelity) over the whole demo library, 247
    // groups against native truth (made at the stems' own rate and brought to 48 kHz as the
    // lanes are). Drum lanes (all roles but cymbals), phase vocoder -> slices:
    //   ratio  onset median / p95 (ms)   env. corr. median   attack growth (ms)
    //   0.5    2.77 / 7.96 -> 0.02 / 0.96   0.872 -> 0.9996     1.35 -> 0
    //   0.8    1.60 / 7.12 -> 0.02 / 0.38   0.970 -> 0.99996    1.69 -> 0
    //   0.9    1.06 / 7.81 -> 0.02 / 0.33   0.986 -> 0.99998    1.69 -> 0
    //   1.1    0.69 / 7.21 -> 0.02 / 0.38   0.992 -> 0.99998    0.54 -> 0
    //   1.25   1.46 / 7.56 -> 0.00 / 0.33   0.981 -> 0.99998    0.83 -> 0
    //   1.5    2.65 / 8.50 -> 0.02 / 0.73   0.944 -> 0.99997    1.65 -> 0
    // Pre-echo (floored at -50 dB below the hit) beyond both truth and the resampled control,
    // 95th percentile: 35-46 -> 0.09-0.82 dB (1.47 at 0.5); kick tail dip beyond truth
    // (where the tail is within 40 dB of its hit): 5.3-10 -> 0.05-0.73 dB; side/mid beyond
    // the control: up to 0.7 -> 0 dB (the same cut points on both channels).
    // Drums go to the slice engine at every ratio.
    // Cymbals and breaks, by BM_CymbalBreakEngines on both fixtures: the demo library's
    // cymbal lanes (5-7 per ratio; it has no breaks) and the real-kit pack (loops played from
    // recorded kits, kavrin-stems realkit: 11 cymbal lanes of crashes and rides with wrapping
    // tails, 12 full-kit break lanes). 5 ms envelope correlation against native truth, median
    // over the lanes: phase vocoder / the engine chosen here / the resampled stem (control):
    //   ratio  demo cymbals            real-kit cymbals        real-kit breaks
    //   0.5    0.861 / 0.706 / 0.872   0.856 / 0.959 / 0.871   0.758 / 0.893 / 0.815
    //   0.8    0.884 / 0.803 / 0.876   0.943 / 0.983 / 0.940   0.889 / 0.945 / 0.915
    //   0.9    0.897 / 0.847 / 0.899   0.959 / 0.986 / 0.954   0.927 / 0.964 / 0.961
    //   1.1    0.946 / 0.912 / 0.947   0.964 / 0.974 / 0.960   0.925 / 0.950 / 0.946
    //   1.25   0.911 / 0.797 / 0.912   0.939 / 0.970 / 0.937   0.902 / 0.950 / 0.914
    //   1.5    0.913 / 0.755 / 0.906   0.919 / 0.951 / 0.922   0.828 / 0.923 / 0.864
    // Attack growth (median, ms): vocoder +1.3 to +4.5, chosen engine -1.2 to +0.35 (real kits
    // -0.06 to +0.02). The loop time-stretcher alone on the same lanes: the wash path 26 to 48
    // times faster than the vocoder (6-15 against 205-529 ms a lane, 2-core VM shared with
    // other builds).
    // Cymbal lanes go to the slice engine with wash fills (each attack copied, each wash
    // continued with its own grains along its fitted decay, a shortened one's ring carried on
    // under the next hits): above the control at every ratio on recorded kits, where the
    // vocoder is level with it. On the demo library they stay below it: the onset finder
    // finds 1 of 4-5 ride hits over the synthetic wash on two lanes, so those hits move with
    // their slices. Breaks are sliced on the mix's onsets, and lengthened by 1.2 or more with
    // wash fills: side/mid off truth (worst lane) 1.22 -> 0.71 dB at 1.25 and 0.99 -> 0.53 dB
    // at 1.5 (control 0.70, 0.31), correlation 0.959 -> 0.950 and 0.930 -> 0.923; at 1.1 the
    // wash fills fell below the control (0.942 against 0.946), so below 1.2 the decay fill.
    if (role == CYMBALS || (role == BREAK && ratio >= 1.2))
        return StretchEngine::washes;
    return StretchEngine::slices;
}

void runJobsOnePerThread (std::vector<std::function<void()>>& jobs)
{
    if (jobs.size() < 2)
    {
        if (! jobs.empty())
            jobs.front()();
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve (jobs.size() - 1);
    std::vector<size_t> notStarted;
    for (size_t i = 1; i < jobs.size(); ++i)
    {
        try
        {
            threads.emplace_back (jobs[i]);
        }
        catch (const std::system_error&)
        {
            notStarted.push_back (i); // out of threads: run it here instead
        }
    }
    jobs.front()();
    for (auto i : notStarted)
        jobs[i]();
    for (auto& t : threads)
        t.join();
}

namespace
{
/** The helper threads of runJobsOnCores, kept between renders (their working buffers serve
    render after render) and ended once idle for kIdleExit, taking those buffers with them. */
class LaneHelpers
{
public:
    /** A helper ends after this long without a task (shorter than the render workers' own, so
        that helpers are gone when the heap is handed back after a burst of renders). */
    static constexpr std::chrono::milliseconds kIdleExit { 1500 };

    static LaneHelpers& instance()
    {
        static LaneHelpers helpers;
        return helpers;
    }

    /** Queues task for a helper; false when none could be started. */
    bool add (std::function<void()> task, size_t wanted)
    {
        std::unique_lock<std::mutex> lock (mutex);
        if (stopping)
            return false;
        tasks.push_back (std::move (task));
        if (waiting > 0)
        {
            wake.notify_one();
            return true;
        }
        if (alive >= wanted)
            return true; // a busy helper takes it next
        joinFinished();
        auto& h = helpers.emplace_back();
        try
        {
            h.thread = std::thread ([this, &h] { work (h); });
            ++alive;
        }
        catch (const std::system_error&)
        {
            helpers.pop_back();
            if (alive == 0)
            {
                tasks.pop_back();
                return false;
            }
        }
        return true;
    }

    ~LaneHelpers()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stopping = true;
            tasks.clear();
        }
        wake.notify_all();
        for (auto& h : helpers)
            if (h.thread.joinable())
                h.thread.join();
    }

private:
    struct Helper
    {
        std::thread thread;
        bool finished = false;
    };

    void work (Helper& self)
    {
        std::unique_lock<std::mutex> lock (mutex);
        for (;;)
        {
            if (! tasks.empty())
            {
                auto task = std::move (tasks.front());
                tasks.pop_front();
                lock.unlock();
                task();
                task = nullptr;
                lock.lock();
                continue;
            }
            if (stopping)
                break;
            ++waiting;
            const bool woken = wake.wait_for (lock, kIdleExit, [this] { return stopping || ! tasks.empty(); });
            --waiting;
            if (! woken)
                break;
        }
        self.finished = true;
        --alive;
    }

    void joinFinished()
    {
        for (auto it = helpers.begin(); it != helpers.end();)
        {
            if (! it->finished)
            {
                ++it;
                continue;
            }
            if (it->thread.joinable())
                it->thread.join();
            it = helpers.erase (it);
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::list<Helper> helpers;
    size_t alive = 0, waiting = 0;
    bool stopping = false;
};
} // namespace

// More lane threads than cores only makes every lane's working buffers (the stems read, the
// stretch, the stretcher's per-thread ones) live at once and fault in afresh: measured with
// bench_response on the 2-core VM, a trap loop of six lanes spent a quarter of its time in
// page faults with one new thread per lane.
void runJobsOnCores (std::vector<std::function<void()>>& jobs)
{
    // Shared with the helpers' tasks, which may start after this call has returned: a task
    // that starts once the call is closed does nothing.
    struct Call
    {
        std::vector<std::function<void()>>* jobs = nullptr;
        std::atomic<size_t> next { 0 };
        std::mutex mutex;
        std::condition_variable done;
        int started = 0, finished = 0;
        bool closed = false;

        void take()
        {
            for (size_t i; (i = next.fetch_add (1)) < jobs->size();)
                (*jobs)[i]();
        }
    };
    auto call = std::make_shared<Call>();
    call->jobs = &jobs;

    const auto cores = (size_t) std::max (1u, std::thread::hardware_concurrency());
    const auto helpers = std::min (jobs.size(), cores) - std::min<size_t> (jobs.size(), 1);
    for (size_t h = 0; h < helpers; ++h)
    {
        const bool queued = LaneHelpers::instance().add ([call] {
            {
                const std::lock_guard<std::mutex> lock (call->mutex);
                if (call->closed)
                    return;
                ++call->started;
            }
            call->take();
            const std::lock_guard<std::mutex> lock (call->mutex);
            ++call->finished;
            call->done.notify_all();
        }, helpers);
        if (! queued)
            break; // out of threads: this thread takes their share
    }
    call->take();
    std::unique_lock<std::mutex> lock (call->mutex);
    call->closed = true;
    call->done.wait (lock, [&call] { return call->finished == call->started; });
}
} // namespace zolt
