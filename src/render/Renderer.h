#pragma once
// The renderer: reads stem files, brings each lane of a loop record to the
// host tempo and sample rate (resampling small changes, loop-stretching large
// ones), levels it, cuts or repeats it to the loop's length, builds its
// thumbnail, and collects the lanes of a loop into a LoopSet with one
// loudness trim. Stateless apart from the library reference and the trims of
// recent sets it remembers (under a lock of its own); every operation is const
// and may run on several threads at once.

#include "generation/GenState.h"
#include "library/Manifest.h"
#include "render/LaneCache.h"
#include "render/LoopStretcher.h"
#include "render/RenderTypes.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zolt
{
class Renderer
{
public:
    /** Returns true when the render should stop; called from any thread. */
    using CancelTest = std::function<bool()>;

    /** Runs every job exactly once (in any order, possibly in parallel) and
        returns only after all of them have finished. */
    using JobRunner = std::function<void (std::vector<std::function<void()>>&)>;

    explicit Renderer (const Manifest& manifest);

    /** Longest stem read, in samples (about 5.8 minutes at 48 kHz). */
    static constexpr std::int64_t kMaxStemSamples = std::int64_t { 1 } << 24;
    /** Highest stem sample rate accepted, in Hz. */
    static constexpr double kMaxStemRate = 768000.0;
    /** Most channels a stem file may have (the first two are used). */
    static constexpr int kMaxStemChannels = 64;
    /** A WAV or AIFF stem read up to this long is read in one go, a longer one in two halves
        at once (a one-shot is not worth a second reader; a bar at 48 kHz is 96,000 samples). */
    static constexpr std::int64_t kSplitReadSamples = std::int64_t { 1 } << 16;

    /** Reads a stem file into exactly two channels (mono doubled, channels past
        the second dropped) of its full length, or of its first neededSeconds
        (plus one sample) when that is shorter. False when the file is missing,
        unreadable, damaged, empty, or longer than kMaxStemSamples where it
        is read. A long WAV or AIFF file is read in two halves at once (runJobsOnCores). */
    bool readFile (const StemFile& file, juce::AudioBuffer<float>& buffer, double& sampleRate,
                   double neededSeconds = 0.0) const;

    /** Renders one lane of a loop; null when it cannot be rendered or was cancelled. */
    std::shared_ptr<const RenderedLane> renderLane (const GenLane& lane, int feel, double hostBpm, int loopBars,
                                                    const RenderOptions& options, const CancelTest& cancelled) const;

    /** Fills the lane's min/max and RMS thumbnails from its audio. */
    static void buildThumb (RenderedLane& lane, int bins);

    /** Renders every lane of the loop record; null when cancelled. With a cache, lanes found
        there are taken as they are and only the others are rendered (and kept there); the
        set is the same as without it. */
    std::shared_ptr<const LoopSet> renderSet (const GenState& state, const RenderOptions& options,
                                              std::uint32_t generation, const CancelTest& cancelled,
                                              const JobRunner& runJobs, LaneCache* cache = nullptr) const;

    /** The set of the loop record built from the cache alone, without rendering: null unless
        every lane the library holds is there (lanes it lacks are null, as renderSet makes
        them). The same, bit for bit, as renderSet. Cheap: no file is read, nothing stretched. */
    std::shared_ptr<const LoopSet> cachedSet (const GenState& state, const RenderOptions& options,
                                              std::uint32_t generation, LaneCache& cache) const;

    /** The cache key of a lane of state rendered with options. */
    LaneCache::Key cacheKey (const GenState& state, const GenLane& lane, const RenderOptions& options) const;

    /** Trim (dB) that brings the louder of the summed mix and every single lane to -1 dBFS. */
    static float computeTrimDb (const LoopSet& set);

    const Manifest& getManifest() const noexcept { return manifest; }

private:
    /** A set of state's lanes as they are, with its length and loudness trim. */
    std::shared_ptr<const LoopSet> assemble (const GenState& state, const RenderOptions& options, std::uint32_t generation,
                                             std::vector<std::shared_ptr<const RenderedLane>> lanes) const;

    /** computeTrimDb of a set, remembered for the last kTrimsKept sets of lanes. */
    float trimOf (const LoopSet& set) const;

    struct TrimMemo
    {
        std::vector<std::weak_ptr<const RenderedLane>> lanes;
        std::vector<bool> isNull;
        std::int64_t lengthSamples = 0;
        float trimDb = 0.0f;
    };
    /** As many sets as the undo history holds steps. */
    static constexpr size_t kTrimsKept = 32;

    const Manifest& manifest;
    mutable juce::AudioFormatManager formats;
    mutable std::mutex trimMutex;
    mutable std::vector<TrimMemo> trims;

    JUCE_DECLARE_NON_COPYABLE (Renderer)
};

/** The engine the renderer stretches a lane of this role with, by this ratio (output length
    over input length). The table and the measurements behind it are beside the code. */
StretchEngine stretchEngineFor (Role role, double ratio) noexcept;

/** The lane-parallel job runner: the first job on the calling thread, one new
    thread for each of the others, all joined before returning. A job whose
    thread cannot be started runs on the calling thread instead. */
void runJobsOnePerThread (std::vector<std::function<void()>>& jobs);

/** The lane-parallel job runner of the instrument: as many threads as the machine has cores
    (the calling thread and helper threads shared by the process) take the jobs one after
    another, so each thread's working buffers serve lane after lane and render after render;
    returns when every job has finished. Helpers end when idle (their buffers with them); one
    that cannot be started leaves its share to the others. */
void runJobsOnCores (std::vector<std::function<void()>>& jobs);
} // namespace zolt
