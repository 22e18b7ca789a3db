#include "plugin/RenderWorkers.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>

std::shared_ptr<RenderWorkers> RenderWorkers::shared()
{
    static std::mutex made;
    static std::weak_ptr<RenderWorkers> instance;
    const std::lock_guard<std::mutex> lock (made);
    auto workers = instance.lock();
    if (workers == nullptr)
    {
        workers = std::make_shared<RenderWorkers>();
        instance = workers;
    }
    return workers;
}

RenderWorkers::RenderWorkers() = default;

RenderWorkers::~RenderWorkers()
{
    std::unique_lock<std::mutex> lock (mutex);
    stopping = true;
    jobs.clear();
    wake.notify_all();
    lock.unlock();
    for (auto& w : workers)
        if (w.thread.joinable())
            w.thread.join();
    lanes.clear();
    malloc_trim (0);
}

void RenderWorkers::add (const void* owner, std::function<void()> job)
{
    std::unique_lock<std::mutex> lock (mutex);
    jobs.push_back ({ owner, std::move (job) });
    if (waiting > 0)
    {
        wake.notify_one();
        return;
    }
    if (alive >= kWorkers)
        return; // a busy worker takes it next
    joinFinished (lock);
    auto& w = workers.emplace_back();
    try
    {
        w.thread = std::thread ([this, &w] { work (w); });
        ++alive;
    }
    catch (const std::system_error&)
    {
        workers.pop_back(); // out of threads: a running worker, or the next add, takes the job
    }
}

// A render frees hundreds of megabytes of working buffers (the stems read, the stretch),
// spread over the allocator's per-thread arenas, which keep what is freed for reuse instead
// of handing it back. Once a burst of renders is over the freed pages go back to the system
// (malloc_trim: a few milliseconds beside a render's hundred). Measured with bench_memory,
// one instance through 240 generations at changing tempos (2-core VM, 192 MB cache): 491 MB
// resident without the trim, 329 MB with it. Jobs run on the worker itself, so that the
// buffers the stretchers keep per thread serve render after render (they go when the worker
// ends): with a new thread per render and per lane, a quarter of a render's time went to
// faulting them in afresh. 160 MB cache: 253 MB resident after 240 generations, where a
// thread per render and per lane gave 276 MB.
void RenderWorkers::work (Worker& self)
{
    pthread_setname_np (pthread_self(), "Pool");
    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
    {
        if (! jobs.empty())
        {
            auto job = std::move (jobs.front());
            jobs.pop_front();
            ++running[job.owner];
            lock.unlock();
            job.run();
            job.run = nullptr; // its captures go before its owner may be told it is done
            const bool last = [this] {
                const std::lock_guard<std::mutex> peek (mutex);
                return jobs.empty();
            }();
            if (last)
                malloc_trim (0); // see below
            lock.lock();
            if (--running[job.owner] <= 0)
                running.erase (job.owner);
            idle.notify_all();
            continue;
        }
        if (stopping)
            break;
        ++waiting;
        const bool woken = wake.wait_for (lock, kIdleExit, [this] { return stopping || ! jobs.empty(); });
        --waiting;
        if (! woken)
            break; // idle: the thread ends, and the working buffers it kept with it
    }
    self.finished = true;
    --alive;
    trimOwed = true;
}

void RenderWorkers::joinFinished (std::unique_lock<std::mutex>&)
{
    for (auto it = workers.begin(); it != workers.end();)
    {
        if (! it->finished)
        {
            ++it;
            continue;
        }
        // It holds no lock any more; joining waits only for its thread's own clean-up.
        if (it->thread.joinable())
            it->thread.join();
        it = workers.erase (it);
    }
}

void RenderWorkers::removeJobsOf (const void* owner)
{
    std::unique_lock<std::mutex> lock (mutex);
    std::erase_if (jobs, [owner] (const Job& j) { return j.owner == owner; });
    idle.wait (lock, [this, owner] { return running.find (owner) == running.end(); });
}

int RenderWorkers::jobsOf (const void* owner) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto running_ = running.find (owner);
    return (int) std::count_if (jobs.begin(), jobs.end(), [owner] (const Job& j) { return j.owner == owner; })
           + (running_ != running.end() ? running_->second : 0);
}

void RenderWorkers::retain (std::uint64_t revision)
{
    const std::lock_guard<std::mutex> lock (mutex);
    ++revisionUsers[revision];
}

void RenderWorkers::release (std::uint64_t revision)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto it = revisionUsers.find (revision);
        if (it == revisionUsers.end() || --it->second > 0)
            return;
        revisionUsers.erase (it);
    }
    lanes.eraseRevision (revision);
    const std::lock_guard<std::mutex> lock (mutex);
    trimOwed = true;
}

void RenderWorkers::collectIdle()
{
    std::unique_lock<std::mutex> lock (mutex);
    joinFinished (lock);
    if (! trimOwed || alive > 0)
        return;
    trimOwed = false;
    lock.unlock();
    // What the ended workers and the dropped lanes freed stays with the allocator (in the
    // per-thread arenas above all) until it is handed back.
    malloc_trim (0);
}

int RenderWorkers::workerCount() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return alive;
}
