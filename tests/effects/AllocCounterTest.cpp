// The allocation counter the real-time tests rely on: it must see every kind of
// allocation on its own thread, and nothing from other threads.

#include "AllocCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Keeps the optimiser from removing an allocation it can see through.
void escape (void* p) { asm volatile ("" : : "g"(p) : "memory"); }

struct alignas (64) Wide
{
    char bytes[64];
};
} // namespace

TEST (AllocCounter, CountsEveryFormOfNewAndDelete)
{
    testsupport::AllocCounter counter;
    EXPECT_EQ (counter.allocations(), 0);

    void* p = ::operator new (24);
    escape (p);
    ::operator delete (p);
    p = ::operator new[] (24);
    escape (p);
    ::operator delete[] (p);
    p = ::operator new (24, std::nothrow);
    escape (p);
    ::operator delete (p, std::nothrow);
    p = ::operator new (100, std::align_val_t (64));
    escape (p);
    // The aligned form must also honour the alignment it was asked for, here 64 bytes.
    EXPECT_EQ (reinterpret_cast<std::uintptr_t> (p) % 64, 0u);
    ::operator delete (p, std::align_val_t (64));
    p = ::operator new[] (100, std::align_val_t (128), std::nothrow);
    escape (p);
    ::operator delete[] (p, std::align_val_t (128), std::nothrow);
    p = ::operator new (40);
    escape (p);
    ::operator delete (p, (std::size_t) 40);
    // Each of the six new forms above, including nothrow, aligned and sized delete, counts once on
    // each side.
    EXPECT_EQ (counter.allocations(), 6);
    EXPECT_EQ (counter.deallocations(), 6);

    counter.clear();
    {
        // The three containers allocate once each and free at the end of the scope: Wide's 64-byte
        // alignment sends make_unique through the aligned array new, and 200 characters are too
        // many to fit in a string's inline buffer.
        auto wide = std::make_unique<Wide[]> (3);
        escape (wide.get());
        std::vector<int> v (1000, 1);
        escape (v.data());
        std::string s (200, 'x');
        escape (s.data());
    }
    EXPECT_EQ (counter.allocations(), 3);
    EXPECT_EQ (counter.deallocations(), 3);
}

TEST (AllocCounter, CountsCAllocations)
{
    if (! testsupport::AllocCounter::countsCAllocations())
        GTEST_SKIP() << "C allocation functions are not replaced in this build";

    testsupport::AllocCounter counter;
    // Making the size volatile keeps the compiler from folding the C calls away.
    volatile std::size_t n = 32;
    void* p = std::malloc (n);
    escape (p);
    p = std::realloc (p, n * 4);
    escape (p);
    std::free (p);
    p = std::calloc (4, n);
    escape (p);
    std::free (p);
    void* q = nullptr;
    ASSERT_EQ (posix_memalign (&q, 64, n), 0);
    escape (q);
    std::free (q);
    q = std::aligned_alloc (64, 128);
    escape (q);
    std::free (q);
    // Five allocations from malloc, realloc, calloc, posix_memalign and aligned_alloc; only four
    // free calls, so realloc must also count as one deallocation.
    EXPECT_EQ (counter.allocations(), 5);
    EXPECT_EQ (counter.deallocations(), 5);
}

TEST (AllocCounter, NestsAndIgnoresOtherThreads)
{
    // The handshake runs 0 while the other thread waits, 1 while it allocates, and 2 once it is
    // done, so its 100 allocations fall while both counters exist.
    std::atomic<int> phase { 0 };
    std::thread other ([&] {
        while (phase.load() != 1)
            std::this_thread::yield();
        for (int i = 0; i < 100; ++i)
        {
            void* p = ::operator new (16);
            escape (p);
            ::operator delete (p);
        }
        phase.store (2);
    });

    testsupport::AllocCounter outer;
    {
        testsupport::AllocCounter inner;
        phase.store (1);
        while (phase.load() != 2)
            std::this_thread::yield();
        void* p = ::operator new (16);
        escape (p);
        ::operator delete (p);
        EXPECT_EQ (inner.allocations(), 1);
    }
    // The outer counter also saw the allocation made inside the inner scope, so every live counter
    // on the thread counts it.
    EXPECT_EQ (outer.allocations(), 1);
    EXPECT_EQ (outer.deallocations(), 1);
    other.join();
}
