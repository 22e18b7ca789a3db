#pragma once
// Counting of heap allocations for real-time tests.
//
// The test executables replace the global operator new and delete (every form:
// plain, array, nothrow, sized and aligned) and, on glibc builds without a
// sanitizer, also malloc, calloc, realloc, free, memalign, posix_memalign and
// aligned_alloc. Each call counts into every AllocCounter that is alive on the
// calling thread (counters nest); calls on other threads are not counted.
//
//     testsupport::AllocCounter counter;
//     chain.process (left, right, n, params);
//     EXPECT_EQ (counter.allocations(), 0);

#include <cstdint>

namespace testsupport
{
class AllocCounter
{
public:
    AllocCounter() noexcept;
    ~AllocCounter();

    AllocCounter (const AllocCounter&) = delete;
    AllocCounter& operator= (const AllocCounter&) = delete;

    /** Allocations (operator new, malloc, calloc, realloc, ...) on this thread so far. */
    std::int64_t allocations() const noexcept { return allocs; }

    /** Deallocations (operator delete, free, realloc of a block) on this thread so far. */
    std::int64_t deallocations() const noexcept { return deallocs; }

    /** Starts counting again from zero. */
    void clear() noexcept { allocs = deallocs = 0; }

    /** True when the C allocation functions are counted as well as operator new
        and delete (glibc builds without a sanitizer). */
    static bool countsCAllocations() noexcept;

    // Used by the replaced allocation functions.
    static void noteAllocation() noexcept;
    static void noteDeallocation() noexcept;

private:
    AllocCounter* outer = nullptr;
    std::int64_t allocs = 0;
    std::int64_t deallocs = 0;
};
} // namespace testsupport
