// Real-time safety of the audio callback: no allocation, no deallocation and
// no mutex on the audio thread across set switches, tempo changes, stops,
// free play and effects.

#include "PluginTestSupport.h"

#include "AllocCounter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <pthread.h>

// Mutex locks are counted on threads that ask for it, by putting a counting
// pthread_mutex_lock in front of the C library's (not under a sanitizer, which
// brings its own).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define KAVRIN_COUNT_MUTEXES 0
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  // Under a sanitizer counting is off, since the sanitizer supplies its own pthread_mutex_lock.
  #define KAVRIN_COUNT_MUTEXES 0
 #endif
#endif
#if ! defined(KAVRIN_COUNT_MUTEXES) && defined(__GLIBC__)
 // With no sanitizer, counting is on only with glibc, whose versioned symbols the wrappers below
 // forward to.
 #define KAVRIN_COUNT_MUTEXES 1
#endif
#ifndef KAVRIN_COUNT_MUTEXES
 // Any other C library leaves counting off.
 #define KAVRIN_COUNT_MUTEXES 0
#endif

namespace
{
// The initial-exec model gives this variable a fixed offset from the thread pointer, so the lock
// wrappers can read it without a runtime TLS lookup. While it is null, locks on this thread go
// uncounted.
__attribute__ ((tls_model ("initial-exec"))) thread_local long* mutexLocks = nullptr;

// While a MutexCounter lives, locks are counted only on the thread that built it; its destructor
// clears the pointer, so counters are not meant to nest.
struct MutexCounter
{
    long count = 0;
    MutexCounter() { mutexLocks = &count; }
    ~MutexCounter() { mutexLocks = nullptr; }
};
} // namespace

#if KAVRIN_COUNT_MUTEXES
// glibc keeps its implementations under these versioned aliases.
__asm__ (".symver kavrin_real_mutex_lock, __pthread_mutex_lock@GLIBC_2.2.5");
__asm__ (".symver kavrin_real_mutex_trylock, __pthread_mutex_trylock@GLIBC_2.2.5");
extern "C"
{
int kavrin_real_mutex_lock (pthread_mutex_t*);
int kavrin_real_mutex_trylock (pthread_mutex_t*);

// Defined in the test executable, these take precedence over the C library's exported symbols, so
// std::mutex locks from this process arrive here before reaching the glibc implementation.
int pthread_mutex_lock (pthread_mutex_t* m)
{
    if (mutexLocks != nullptr)
        ++*mutexLocks;
    return kavrin_real_mutex_lock (m);
}

int pthread_mutex_trylock (pthread_mutex_t* m)
{
    if (mutexLocks != nullptr)
        ++*mutexLocks;
    return kavrin_real_mutex_trylock (m);
}
}
#endif

using plugintest::Harness;
using plugintest::makeSet;

// This proves that the wrappers really intercept locks, since otherwise a zero lock count in the
// next test would pass without checking anything.
TEST (Realtime, MutexCounterSeesALock)
{
#if ! KAVRIN_COUNT_MUTEXES
    GTEST_SKIP() << "mutexes are not counted under a sanitizer";
#else
    std::mutex m;
    MutexCounter counter;
    {
        const std::lock_guard<std::mutex> lock (m);
    }
    EXPECT_GE (counter.count, 1);
#endif
}

TEST (Realtime, AudioCallbackNeverAllocatesFreesOrLocks)
{
    plugintest::removeLibrary();
    Harness h (48000.0, 256);

    const std::vector<int> roles { zolt::KICK, zolt::SNARE, zolt::CLAP, zolt::HAT, zolt::OPENHAT, zolt::PERC, zolt::TOM, zolt::CYMBALS };
    std::vector<std::shared_ptr<const zolt::LoopSet>> sets;
    // Three sets of 96000, 97000 and 98000 samples make each switch change the loop length.
    // Samples step through 17 values from -0.05 to 0.05, since the remainder minus 8 spans -8 to 8
    // before it is divided by 8 and scaled.
    for (int s = 0; s < 3; ++s)
        sets.push_back (makeSet (roles, 96000 + 1000 * s,
                                 [s] (int lane, std::int64_t k) { return 0.05f * (float) ((k * (lane + 1) + s) % 17 - 8) / 8.0f; },
                                 120.0, 1));
    for (int i = 0; i < 4; ++i)
    {
        h.proc->parameters.getParameter ("fx" + juce::String (i) + "on")->setValueNotifyingHost (1.0f);
        h.proc->parameters.getParameter ("fx" + juce::String (i))->setValueNotifyingHost (0.6f);
    }
    h.head.playing = true;

    std::int64_t allocations = 0, deallocations = 0;
    long locks = 0;
    float loudest = 0.0f;
    constexpr int kBlocks = 100000;
    // Each kind of message-thread event repeats at its own interval, so over 100000 blocks they
    // coincide in varied combinations; at block 0 all of them fire.
    for (int b = 0; b < kBlocks; ++b)
    {
        // Message-thread work between blocks (allocates freely, outside the counters).
        if (b % 997 == 0)
        {
            h.publish (sets[(size_t) (b / 997) % sets.size()]);
            // Retired sets are collected here on the test thread, so any freeing they need happens
            // outside the counters.
            h.proc->collectRetired();
        }
        if (b % 2011 == 0)
            h.head.bpm = (b / 2011) % 2 == 0 ? 120.0 : 97.5;
        if (b % 5003 == 0)
            h.head.playing = ! h.head.playing;
        if (b % 7001 == 0)
        {
            h.head.hasPosition = ! h.head.hasPosition; // free play on auto play
            // Free play is tried with no host position and auto play on, with a restart requested,
            // and the two are toggled back together.
            h.proc->autoPlay = ! h.head.hasPosition;
            h.proc->restartRequested = true;
        }
        if (b % 301 == 0)
        {
            auto& control = h.proc->laneControls[(size_t) (b / 301) % 8];
            control.mute = ! control.mute.load();
            // Gains cycle through -12 to 12 dB as the muted lane index cycles through all eight
            // lanes.
            control.gainDb = (float) ((b / 301) % 25 - 12);
            h.proc->laneControls[3].solo = (b / 301) % 5 == 0;
        }
        if (b == kBlocks / 2)
        {
            h.proc->handOver (++h.proc->renderGeneration, nullptr); // a cancelled render changes nothing
            ++h.proc->rendersPending;
        }

        {
            // The counters live only around processBlock, so allocations and locks done by the
            // test itself between blocks are excluded.
            testsupport::AllocCounter counter;
            MutexCounter mutexes;
            h.proc->processBlock (h.buffer, h.midi);
            allocations += counter.allocations();
            deallocations += counter.deallocations();
            locks += mutexes.count;
        }
        if (h.head.playing && h.head.hasPosition)
            h.advanceHead (256);
        loudest = std::max (loudest, h.peak (0));
    }
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (deallocations, 0);
    EXPECT_EQ (locks, 0);
    EXPECT_GT (loudest, 0.0f);
    // Every block must reach the processor's counter, which shows that no block returned early.
    EXPECT_EQ (h.proc->blocksProcessed.load(), kBlocks);
}
