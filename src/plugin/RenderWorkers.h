#pragma once
// The render threads and the lane cache of the whole process: every instance
// of the plug-in in a host shares one cache under one memory bound and one
// small set of worker threads, instead of each keeping its own.
//
// Threads: add, removeJobsOf, retain, release and collectIdle are called on
// the message thread (any instance's); jobs run on the workers; the cache is
// used by the message thread and the workers (it has its own lock). The audio
// thread never touches this.
//
// Memory: a worker that has had nothing to do for kIdleExit ends, and with it
// the working buffers its thread kept (the stretchers keep theirs per thread);
// once no worker is left, collectIdle hands the freed heap back to the system.
// The lanes of a library revision that no instance uses any more are dropped
// from the cache, so a closed instance gives back what it alone rendered.

#include "render/LaneCache.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class RenderWorkers
{
public:
    /** Worker threads at most (each render runs its lanes on the renderer's lane helpers besides). */
    static constexpr int kWorkers = 2;

    /** A worker ends after this long without a job. */
    static constexpr std::chrono::milliseconds kIdleExit { 2000 };

    /** The lane cache's bound for the whole process (some 60 lanes of a 4-bar loop at 48 kHz:
        several loops of undo). Measured with bench_memory on the 2-core VM, one instance
        through 240 trap loops at changing tempos: 311 MB resident with 192 MB, over its
        300 MB budget; 276 MB with this. */
    static constexpr std::size_t kCacheBytes = std::size_t { 160 } << 20;

    /** The process's workers: made by the first instance that asks, gone with the last that holds them. */
    static std::shared_ptr<RenderWorkers> shared();

    RenderWorkers();
    ~RenderWorkers();

    zolt::LaneCache& cache() noexcept { return lanes; }

    /** Queues a job of owner; it runs on a worker thread, in the order added. */
    void add (const void* owner, std::function<void()> job);

    /** Removes owner's queued jobs and waits until none of its jobs is running. */
    void removeJobsOf (const void* owner);

    /** owner's jobs queued or running now. */
    int jobsOf (const void* owner) const;

    /** An instance uses the lanes of a library revision from now on (counted). */
    void retain (std::uint64_t revision);

    /** An instance no longer uses them; with no user left they leave the cache. */
    void release (std::uint64_t revision);

    /** Joins the workers that ended and, when none is left and some have ended since the last
        time, returns the freed heap to the system. Cheap when there is nothing to do. */
    void collectIdle();

    /** Worker threads alive now. */
    int workerCount() const;

    RenderWorkers (const RenderWorkers&) = delete;
    RenderWorkers& operator= (const RenderWorkers&) = delete;

private:
    struct Job
    {
        const void* owner = nullptr;
        std::function<void()> run;
    };
    struct Worker
    {
        std::thread thread;
        bool finished = false;
    };

    void work (Worker& self);
    void joinFinished (std::unique_lock<std::mutex>& lock);

    zolt::LaneCache lanes { kCacheBytes };
    mutable std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<Job> jobs;
    std::map<const void*, int> running;
    std::list<Worker> workers;
    int alive = 0, waiting = 0;
    bool stopping = false, trimOwed = false;
    std::map<std::uint64_t, int> revisionUsers;
};
