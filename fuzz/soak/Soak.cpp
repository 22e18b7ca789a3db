// Endurance run of the processor: a simulated host audio thread calls
// processBlock at real-time pace with a play head, while the message thread
// generates, re-rolls, undoes and redoes, edits lanes and effects, saves and
// restores the state, and changes the genre, the tempo, the transport and the
// sample rate at random. Built in the sanitizer tree (scripts/soak.sh).
//
// Usage: kavrin_soak SECONDS [SEED]
// Prints RSS figures and counts; exits non-zero on non-finite output, an
// audio thread that stalls, or memory growth beyond the allowance.
#include "plugin/PluginProcessor.h"
#include "render/RenderTypes.h"

#include <juce_events/juce_events.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace
{
// Reads the second field of /proc/self/statm (resident pages) and converts it with the page size,
// so 25000 pages of 4096 bytes give 25000 × 4 = 100000 kB; it returns 0 if the file cannot be
// opened or parsed.
long currentRssKb()
{
    long pages = 0, resident = 0;
    if (auto* f = std::fopen ("/proc/self/statm", "r"))
    {
        if (std::fscanf (f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose (f);
    }
    return resident * (sysconf (_SC_PAGESIZE) / 1024);
}

// On Linux ru_maxrss is the process's high-water mark in kilobytes, so it never falls even when
// memory is released.
long peakRssKb()
{
    rusage u {};
    getrusage (RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

/** The host's transport, changed by the message thread, read by the audio thread. */
class SoakPlayHead final : public juce::AudioPlayHead
{
public:
    // Atomics because the message thread writes these while the audio thread reads them in
    // getPosition and advances ppq.
    std::atomic<double> bpm { 120.0 };
    std::atomic<bool> playing { true };
    std::atomic<bool> hasPosition { true };
    std::atomic<double> ppq { 0.0 };

    // With hasPosition false the processor sees a host that reports no position at all; otherwise
    // bar position is always in 4/4.
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition.load())
            return {};
        PositionInfo info;
        info.setBpm (bpm.load());
        info.setIsPlaying (playing.load());
        info.setPpqPosition (ppq.load());
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
        return info;
    }
};

/** A host audio thread: prepare, then blocks at real-time pace until stopped. */
class AudioThread
{
public:
    AudioThread (VOVEZIVIVProcessor& p, SoakPlayHead& h) : proc (p), head (h) {}
    ~AudioThread() { stop(); }

    // Stopping first joins the old thread and releases resources before the processor is prepared
    // at the new rate; the thread starts last, so run sees the new sampleRate and blockSize.
    void start (double rate, int block)
    {
        stop();
        sampleRate = rate;
        blockSize = block;
        proc.setRateAndBufferSizeDetails (rate, block);
        proc.prepareToPlay (rate, block);
        running = true;
        thread = std::thread ([this] { run(); });
    }

    // Does nothing when no thread is running; joining before releaseResources keeps processBlock
    // from running during the release.
    void stop()
    {
        if (! thread.joinable())
            return;
        running = false;
        thread.join();
        proc.releaseResources();
    }

    // main watches blocks to detect stalls; loudBlocks counts blocks peaking above 1e-4;
    // badSamples counts NaN or infinite output samples.
    std::atomic<long long> blocks { 0 }, loudBlocks { 0 }, badSamples { 0 };
    std::atomic<double> peak { 0.0 };

private:
    // The buffer is sized once for the prepared maximum and only shrunk or restored per block, so
    // the loop does not reallocate.
    void run()
    {
        juce::AudioBuffer<float> buffer (proc.getTotalNumOutputChannels(), blockSize);
        juce::MidiBuffer midi;
        const auto period = std::chrono::duration<double> (blockSize / sampleRate);
        auto next = std::chrono::steady_clock::now();
        while (running.load())
        {
            // Host block sizes vary; never above the prepared maximum.
            const int n = (blocks.load() % 7 == 3) ? blockSize / 3 + 1 : blockSize;
            // avoidReallocating keeps the existing allocation, so alternating between n and
            // blockSize does not allocate on this thread.
            buffer.setSize (buffer.getNumChannels(), n, false, false, true);
            buffer.clear();
            proc.processBlock (buffer, midi);
            float blockPeak = 0.0f;
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            {
                const auto* d = buffer.getReadPointer (ch);
                for (int i = 0; i < n; ++i)
                {
                    if (! std::isfinite (d[i]))
                        badSamples.fetch_add (1);
                    else
                        blockPeak = std::max (blockPeak, std::abs (d[i]));
                }
            }
            if (blockPeak > 1.0e-4f)
                loudBlocks.fetch_add (1);
            // Only this thread writes peak, so the separate load and store cannot lose a larger
            // value.
            if (blockPeak > peak.load())
                peak.store (blockPeak);
            // The play head advances by n / sampleRate seconds × bpm / 60 beats, e.g. 512 samples
            // at 48000 Hz and 120 bpm add about 0.0213 quarter notes; a stopped transport stays
            // put.
            if (head.playing.load())
                head.ppq.store (head.ppq.load() + n / sampleRate * head.bpm.load() / 60.0);
            blocks.fetch_add (1);
            // Deadlines are absolute and scaled by the block's share of the period, so a
            // 171-sample block waits 171/512 of it and processing time does not make the pace
            // drift.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period * ((double) n / blockSize));
            std::this_thread::sleep_until (next);
        }
    }

    VOVEZIVIVProcessor& proc;
    SoakPlayHead& head;
    std::thread thread;
    std::atomic<bool> running { false };
    double sampleRate = 48000.0;
    int blockSize = 512;
};
} // namespace

int main (int argc, char** argv)
{
    // A non-numeric first argument gives 0 seconds, so the loop does not run; the printed seed
    // lets a run's random actions be replayed.
    const int seconds = argc > 1 ? std::atoi (argv[1]) : 600;
    const auto seed = argc > 2 ? (juce::int64) std::atoll (argv[2]) : juce::Time::currentTimeMillis();
    std::printf ("soak: %d s, seed %lld\n", seconds, (long long) seed);

    juce::ScopedJuceInitialiser_GUI juce;
    // Messages the processor posts are dispatched only while pump runs on this thread.
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    auto pump = [] (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); };

    auto proc = std::make_unique<VOVEZIVIVProcessor>();
    // Exit code 2 separates a missing library from a failed soak (code 1).
    if (! proc->manifestOk)
    {
        std::fprintf (stderr, "soak: no stem library found (install the demo library first)\n");
        return 2;
    }
    SoakPlayHead head;
    // The play head is installed before the audio thread starts, so its first block already sees a
    // transport.
    proc->setPlayHead (&head);
    AudioThread audio (*proc, head);
    audio.start (48000.0, 512);
    pump (1500);

    juce::Random random (seed);
    std::map<std::string, long> counts;
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    auto elapsed = [&] { return (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0; };
    long baseRss = 0;
    double nextReport = 60.0;
    const double rates[] = { 44100.0, 48000.0, 88200.0, 96000.0 };
    const int blocks[] = { 64, 256, 512, 1024 };
    const char* genres[] = { "trap", "rnb", "house" };
    long long lastBlocks = 0;
    long actions = 0, setsPlayed = 0;
    const zolt::LoopSet* lastSet = nullptr;
    int stalls = 0;

    proc->generate();
    while (elapsed() < seconds)
    {
        // Read again each iteration because generate, undo and redo can change the lane count;
        // reroll takes an index from 0 to lanes inclusive.
        const int lanes = (int) proc->genState.lanes.size();
        // Cumulative thresholds set the mix: 14% generate, 14% reroll, 10% undo, 6% redo, and down
        // to 2% for a sample rate change (98 or 99).
        const int pick = random.nextInt (100);
        std::string what;
        if (pick < 14) { what = "generate"; proc->generate(); }
        else if (pick < 28) { what = "reroll"; proc->reroll (random.nextInt (lanes + 1)); }
        else if (pick < 38) { what = "undo"; proc->undo(); }
        else if (pick < 44) { what = "redo"; proc->redo(); }
        else if (pick < 50) { what = "lock"; proc->setLocked (random.nextInt (9), random.nextBool()); }
        else if (pick < 55) { what = "mute"; proc->setMuted (random.nextInt (9), random.nextBool()); }
        else if (pick < 59) { what = "solo"; proc->setSolo (random.nextInt (9), random.nextBool()); }
        else if (pick < 64) { what = "gain"; proc->setLaneGain (random.nextInt (9), random.nextFloat() * 30.0f - 15.0f); }
        else if (pick < 70) { what = "fxOn"; proc->setFxOn (random.nextInt (4), random.nextBool()); }
        else if (pick < 76) { what = "fxAmt"; proc->setFxAmt (random.nextInt (4), random.nextFloat()); }
        else if (pick < 79) { what = "fxRandom"; proc->randomiseFx(); }
        else if (pick < 84) { what = "tempo"; head.bpm.store (60.0 + random.nextDouble() * 140.0); }
        else if (pick < 86) { what = "intbpm"; proc->intBpmParam->setValueNotifyingHost (random.nextFloat()); }
        else if (pick < 89) { what = "transport"; head.playing.store (! head.playing.load()); head.hasPosition.store (random.nextInt (5) != 0); }
        else if (pick < 92) { what = "genre"; proc->setGenre (genres[random.nextInt (3)]); }
        else if (pick < 96)
        {
            // A save and restore on the same processor while the audio thread keeps calling
            // processBlock.
            what = "state";
            juce::MemoryBlock block;
            proc->getStateInformation (block);
            proc->setStateInformation (block.getData(), (int) block.getSize());
        }
        else if (pick < 98) { what = "master"; proc->masterParam->setValueNotifyingHost (random.nextFloat()); }
        else
        {
            what = "sampleRate";
            // Restarts the audio thread, which stops it, re-prepares the processor and begins
            // again at the new rate and block size.
            audio.start (rates[random.nextInt (4)], blocks[random.nextInt (4)]);
        }
        ++counts[what];
        // Bursts of edits, then a pause long enough for the newest render to
        // land and play (a render cancels the one before it).
        pump ((counts.size() > 0 && ++actions % 8 == 0) ? 2500 + random.nextInt (2000) : 20 + random.nextInt (200));
        // A set counts as played each time the published pointer changes to a different non-null
        // set.
        if (auto* set = proc->publishedSet.load(); set != nullptr && set != lastSet)
        {
            lastSet = set;
            ++setsPlayed;
        }

        // The baseline is taken once, after the first minute, so start-up allocations do not count
        // as growth.
        if (baseRss == 0 && elapsed() > 60.0)
            baseRss = currentRssKb();
        if (elapsed() >= nextReport)
        {
            const auto b = audio.blocks.load();
            std::printf ("soak: %5.0f s  rss %ld kB  peak %ld kB  blocks %lld  loud %lld  sets %ld  lanes %d\n",
                         elapsed(), currentRssKb(), peakRssKb(), b, audio.loudBlocks.load(), setsPlayed, lanes);
            std::fflush (stdout);
            // If the block count has not moved since the previous report, the audio thread made no
            // progress for a whole minute.
            if (b == lastBlocks)
                ++stalls;
            lastBlocks = b;
            nextReport += 60.0;
        }
    }

    // The audio thread is joined before the play head is cleared and the processor destroyed; the
    // final pump lets messages posted during teardown run.
    audio.stop();
    const auto endRss = currentRssKb();
    const auto peakRss = peakRssKb();
    proc->setPlayHead (nullptr);
    proc.reset();
    pump (100);

    std::printf ("soak: actions");
    for (auto& [k, v] : counts)
        std::printf (" %s=%ld", k.c_str(), v);
    std::printf ("\nsoak: blocks %lld, loud %lld, sets played %ld, output peak %.3f, non-finite samples %lld\n",
                 audio.blocks.load(), audio.loudBlocks.load(), setsPlayed, audio.peak.load(), audio.badSamples.load());
    std::printf ("soak: rss after 1 min %ld kB, at end %ld kB, peak %ld kB\n", baseRss, endRss, peakRss);

    int rc = 0;
    if (audio.badSamples.load() > 0) { std::printf ("soak: FAIL non-finite output\n"); rc = 1; }
    if (audio.loudBlocks.load() == 0) { std::printf ("soak: FAIL the output was silent throughout\n"); rc = 1; }
    if (stalls > 0) { std::printf ("soak: FAIL the audio thread stalled\n"); rc = 1; }
    // Allows 50% plus 64 MB over the baseline, e.g. 200000 kB may reach 365536 kB; a run too short
    // to record a baseline skips this check.
    if (baseRss > 0 && endRss > baseRss + baseRss / 2 + 65536) { std::printf ("soak: FAIL memory grew\n"); rc = 1; }
    std::printf (rc == 0 ? "soak: PASS\n" : "soak: FAILED\n");
    return rc;
}
