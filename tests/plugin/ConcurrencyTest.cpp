// Concurrency stress: an audio thread calls processBlock without pause while
// the message thread renders, publishes and retires sets, changes tempo,
// transport, lane controls, effects and the sample rate. Run under the thread
// and address sanitizers as well; the audio thread must never allocate.

#include "PluginTestSupport.h"

#include "AllocCounter.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
/** A play head whose fields the message thread changes while the audio thread reads them. */
struct AtomicHead : juce::AudioPlayHead
{
    // Atomics let the message thread store these values while the audio thread reads them in
    // getPosition.
    std::atomic<double> bpm { 120.0 };
    std::atomic<double> ppq { 0.0 };
    std::atomic<bool> playing { true };
    std::atomic<bool> hasPosition { true };

    juce::Optional<PositionInfo> getPosition() const override
    {
        // When hasPosition is false, the head returns an empty Optional, the same as a host that
        // reports no position.
        if (! hasPosition.load())
            return {};
        PositionInfo info;
        info.setBpm (bpm.load());
        info.setPpqPosition (ppq.load());
        info.setIsPlaying (playing.load());
        return info;
    }
};

// Calls processBlock without pause on its own thread from construction until stop, with random
// block lengths. It counts the allocations made inside each call and publishes the count, the
// number of blocks and the loudest output sample.
class AudioThread
{
public:
    AudioThread (VOVEZIVIVProcessor& p, AtomicHead& h, int maxBlock)
        : proc (p), head (h), buffer (p.getTotalNumOutputChannels(), maxBlock)
    {
        // The thread is started last in the constructor body, after every member it touches has
        // been initialised.
        thread = std::thread ([this] { run(); });
    }

    ~AudioThread() { stop(); }

    // The joinable check lets stop run twice, once explicitly and again from the destructor.
    void stop()
    {
        quit.store (true);
        if (thread.joinable())
            thread.join();
    }

    /** Runs f while the audio thread waits between blocks (the host's rule for prepareToPlay). */
    template <typename Fn>
    void whilePaused (Fn&& f)
    {
        // Handshake: request a pause and wait until the loop reports it. Run f, then resize the
        // buffer in case f changed the output channel count. Release the pause and wait until the
        // loop is running again.
        pauseRequested.store (true);
        while (! paused.load())
            std::this_thread::yield();
        f();
        buffer.setSize (proc.getTotalNumOutputChannels(), buffer.getNumSamples());
        pauseRequested.store (false);
        while (paused.load())
            std::this_thread::yield();
    }

    std::atomic<std::int64_t> allocations { 0 };
    std::atomic<std::int64_t> blocks { 0 };
    std::atomic<float> loudest { 0.0f };

private:
    void run()
    {
        juce::MidiBuffer midi;
        juce::Random rng (42);
        std::int64_t allocs = 0;
        while (! quit.load())
        {
            if (pauseRequested.load())
            {
                paused.store (true);
                // The wait also ends on quit, so a stop during a pause still joins.
                while (pauseRequested.load() && ! quit.load())
                    std::this_thread::yield();
                paused.store (false);
                continue;
            }
            // The block length is 1 to the maximum block size.
            const int n = 1 + rng.nextInt (buffer.getNumSamples());
            // The block wraps the preallocated channel pointers, so building it allocates nothing
            // outside the counted region.
            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), n);
            {
                // The counter's scope covers only processBlock, so only the processor's own
                // allocations and frees are counted.
                testsupport::AllocCounter counter;
                proc.processBlock (block, midi);
                allocs += counter.allocations() + counter.deallocations();
            }
            loudest.store (std::max (loudest.load(), block.getMagnitude (0, 0, n)));
            // The head is advanced by n samples in quarter notes at a fixed 48 kHz. For example,
            // 512 samples at 120 BPM add 512·120/2 880 000 ≈ 0.0213.
            head.ppq.store (head.ppq.load() + n * head.bpm.load() / (60.0 * 48000.0));
            allocations.store (allocs);
            blocks.fetch_add (1);
        }
    }

    VOVEZIVIVProcessor& proc;
    AtomicHead& head;
    juce::AudioBuffer<float> buffer;
    std::atomic<bool> quit { false }, pauseRequested { false }, paused { false };
    std::thread thread;
};
} // namespace

TEST (Concurrency, AudioThreadAgainstMessageThreadForTwentySeconds)
{
    plugintest::writeLibrary (plugintest::standardLibrary());
    auto proc = std::make_unique<VOVEZIVIVProcessor>();
    ASSERT_TRUE (proc->manifestOk);
    proc->setSeedForTesting (7);
    AtomicHead head;
    proc->setPlayHead (&head);
    proc->prepareToPlay (48000.0, 512);
    plugintest::pump (20);

    const std::vector<int> roles { zolt::KICK, zolt::SNARE, zolt::HAT, zolt::PERC };
    // Variants 0 to 4 give loops of 48000 + 777·variant samples, with values that follow a fixed
    // pattern within ±0.1.
    const auto handMade = [&] (int variant) {
        return plugintest::makeSet (roles, 48000 + 777 * variant,
                                    [variant] (int lane, std::int64_t k) { return 0.1f * (float) (((k + variant) * (lane + 3)) % 11 - 5) / 5.0f; },
                                    120.0, 1);
    };

    AudioThread audio (*proc, head, 512);
    juce::Random rng (1234);
    const auto start = juce::Time::getMillisecondCounter();
    int actions = 0, rateChanges = 0;
    double rates[] = { 48000.0, 44100.0, 48000.0, 96000.0 };
    while (juce::Time::getMillisecondCounter() - start < 20000)
    {
        switch (rng.nextInt (12))
        {
            case 0: proc->generate(); break;
            case 1: proc->reroll (rng.nextInt (6)); break;
            // Imitates a finished render: it raises rendersPending and hands over a new set under
            // the next renderGeneration.
            case 2: ++proc->rendersPending; proc->handOver (++proc->renderGeneration, handMade (rng.nextInt (5))); break;
            case 3: head.bpm.store (rng.nextBool() ? 120.0 : 100.0 + rng.nextInt (60)); break;
            case 4: head.playing.store (! head.playing.load()); break;
            case 5: head.hasPosition.store (rng.nextInt (4) != 0); proc->autoPlay.store (rng.nextBool()); proc->restartRequested.store (true); break;
            case 6: proc->setMuted (rng.nextInt (6), rng.nextBool()); proc->setSolo (rng.nextInt (8), rng.nextInt (4) == 0); break;
            case 7: proc->setLaneGain (rng.nextInt (6), (float) rng.nextInt (25) - 12.0f); break;
            case 8: proc->setFxOn (rng.nextInt (4), rng.nextBool()); proc->setFxAmt (rng.nextInt (4), rng.nextFloat()); break;
            case 9: proc->requestRender(); break;
            case 10:
                if (rng.nextInt (40) == 0)
                {
                    // The rates cycle from index 1: 44100, 96000, 48000, 48000, and so on.
                    const double rate = rates[(size_t) (++rateChanges % 4)];
                    // prepareToPlay runs only while the audio thread is held between blocks.
                    audio.whilePaused ([&] { proc->prepareToPlay (rate, 512); });
                }
                break;
            default: proc->undo(); if (rng.nextBool()) proc->redo(); break;
        }
        ++actions;
        // The message loop runs for 1 to 4 ms so that queued messages are delivered between
        // actions.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1 + rng.nextInt (4));
    }
    audio.stop();

    // Allocations and frees are summed over every block, so any single one fails the test.
    EXPECT_EQ (audio.allocations.load(), 0);
    EXPECT_GT (audio.blocks.load(), 1000);
    EXPECT_GT (audio.loudest.load(), 0.0f);
    EXPECT_GT (actions, 200); // sanitizer builds run the message thread several times slower
    // Every render queued during the run must finish within 30 s.
    EXPECT_TRUE (testsupport::pumpUntil ([&] { return proc->rendersPending.load() == 0; }, 30000));
    proc->collectRetired();
    // After collectRetired, at most three retired sets may remain.
    EXPECT_LE (proc->retiredSets.size(), 3u);
    proc->setPlayHead (nullptr);
    proc.reset(); // with renders possibly still queued
    plugintest::pump (50);
}
