/*
 * Counts heap allocations and frees per thread for tests. Each AllocCounter pushes itself onto a
 * thread-local stack (innermost, linked through outer) and pops itself on destruction. Every
 * replaced operator new and delete, and on glibc without a sanitizer also malloc, calloc, realloc,
 * free and the aligned C allocators, reports to noteAllocation or noteDeallocation. Those bump
 * every counter on the calling thread's stack, so nested counters each see what happens in their
 * scope. Memory itself comes from glibc's __libc_* functions when the C functions are replaced,
 * otherwise from std::malloc and posix_memalign.
 */
#include "AllocCounter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

// The C allocation functions are replaced only on glibc without a sanitizer:
// glibc exports its allocator under __libc_* names to forward to, and the
// sanitizers bring allocators of their own that must stay in charge.
#if defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  #define KAVRIN_ALLOC_SANITIZED 1
 #endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 // GCC marks sanitizers with these macros; the __has_feature test above catches Clang.
 #define KAVRIN_ALLOC_SANITIZED 1
#endif

#if defined(__GLIBC__) && ! defined(KAVRIN_ALLOC_SANITIZED)
 #define KAVRIN_COUNT_C_ALLOCATIONS 1
#else
 #define KAVRIN_COUNT_C_ALLOCATIONS 0
#endif

namespace testsupport
{
namespace
{
// Constant-initialised and trivially destructible: reading it never allocates.
__attribute__ ((tls_model ("initial-exec"))) thread_local AllocCounter* innermost = nullptr;
} // namespace

// Pushes onto this thread's stack: the previous innermost becomes outer.
AllocCounter::AllocCounter() noexcept : outer (innermost)
{
    innermost = this;
}

AllocCounter::~AllocCounter()
{
    // Pops only correctly when counters die on their creating thread in reverse order of
    // construction; otherwise innermost would be left pointing at a destroyed counter.
    innermost = outer;
}

// Tells a test whether malloc and free are counted too, or only new and delete.
bool AllocCounter::countsCAllocations() noexcept { return KAVRIN_COUNT_C_ALLOCATIONS != 0; }

void AllocCounter::noteAllocation() noexcept
{
    // One allocation adds one to every live counter on this thread, innermost and all enclosing
    // ones.
    for (auto* c = innermost; c != nullptr; c = c->outer)
        ++c->allocs;
}

void AllocCounter::noteDeallocation() noexcept
{
    for (auto* c = innermost; c != nullptr; c = c->outer)
        ++c->deallocs;
}
} // namespace testsupport

using testsupport::AllocCounter;

//==============================================================================
#if KAVRIN_COUNT_C_ALLOCATIONS
extern "C"
{
// glibc's own allocator entry points; forwarding to them instead of malloc keeps the replaced
// functions from calling themselves.
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);
void __libc_free (void*);
}

namespace
{
// Uses __libc_malloc directly so countedNew's allocation is not counted a second time by the
// replaced malloc.
void* rawAlloc (std::size_t size) noexcept { return __libc_malloc (size); }
void* rawAlignedAlloc (std::size_t size, std::size_t align) noexcept { return __libc_memalign (align, size); }
void rawFree (void* p) noexcept { __libc_free (p); }
} // namespace

extern "C"
{
void* malloc (std::size_t size) noexcept
{
    AllocCounter::noteAllocation();
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size) noexcept
{
    AllocCounter::noteAllocation();
    return __libc_calloc (count, size);
}

void* realloc (void* p, std::size_t size) noexcept
{
    // realloc (nullptr, n) counts as an allocation only, realloc (p, 0) as a free only, and
    // realloc (p, n) as one of each.
    if (size != 0 || p == nullptr)
        AllocCounter::noteAllocation();
    if (p != nullptr)
        AllocCounter::noteDeallocation();
    return __libc_realloc (p, size);
}

void free (void* p) noexcept
{
    // free (nullptr) does nothing, so it is not counted.
    if (p != nullptr)
        AllocCounter::noteDeallocation();
    __libc_free (p);
}

void* memalign (std::size_t align, std::size_t size) noexcept
{
    AllocCounter::noteAllocation();
    return __libc_memalign (align, size);
}

void* aligned_alloc (std::size_t align, std::size_t size) noexcept
{
    AllocCounter::noteAllocation();
    return __libc_memalign (align, size);
}

int posix_memalign (void** out, std::size_t align, std::size_t size) noexcept
{
    // Rejects, uncounted, an alignment that is not a power of two or is below pointer size.
    if (align < sizeof (void*) || (align & (align - 1)) != 0)
        return 22; // EINVAL
    AllocCounter::noteAllocation();
    void* p = __libc_memalign (align, size);
    if (p == nullptr)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
}
#else
namespace
{
// Without replaced C functions, std::malloc may be a sanitizer's allocator, which stays in charge.
void* rawAlloc (std::size_t size) noexcept { return std::malloc (size); }
void* rawAlignedAlloc (std::size_t size, std::size_t align) noexcept
{
    void* p = nullptr;
    // Raises a small alignment to pointer size, the least posix_memalign accepts; for example an
    // alignment of 4 becomes 8 on a 64-bit build.
    return posix_memalign (&p, align < sizeof (void*) ? sizeof (void*) : align, size) == 0 ? p : nullptr;
}
void rawFree (void* p) noexcept { std::free (p); }
} // namespace
#endif

//==============================================================================
namespace
{
void* countedNew (std::size_t size)
{
    // Counted once per call, before any retries through the new handler.
    AllocCounter::noteAllocation();
    // A zero-byte request still gets a real, distinct block.
    if (size == 0)
        size = 1;
    for (;;)
    {
        if (void* p = rawAlloc (size))
            return p;
        // Each failure calls the installed new handler and retries; with no handler it throws
        // std::bad_alloc.
        auto handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void* countedAlignedNew (std::size_t size, std::align_val_t align)
{
    AllocCounter::noteAllocation();
    if (size == 0)
        size = 1;
    for (;;)
    {
        if (void* p = rawAlignedAlloc (size, static_cast<std::size_t> (align)))
            return p;
        auto handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

// Turns bad_alloc, or anything the new handler throws, into a null return.
void* countedNewNothrow (std::size_t size) noexcept
{
    try
    {
        return countedNew (size);
    }
    catch (...)
    {
        return nullptr;
    }
}

void* countedAlignedNewNothrow (std::size_t size, std::align_val_t align) noexcept
{
    try
    {
        return countedAlignedNew (size, align);
    }
    catch (...)
    {
        return nullptr;
    }
}

void countedDelete (void* p) noexcept
{
    // Deleting null is uncounted, so deallocs counts only real frees.
    if (p == nullptr)
        return;
    AllocCounter::noteDeallocation();
    rawFree (p);
}
} // namespace

// Every replaceable form ends in countedNew or countedDelete; sized and aligned deletes ignore
// size and alignment because rawFree needs neither.
void* operator new (std::size_t size) { return countedNew (size); }
void* operator new[] (std::size_t size) { return countedNew (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return countedNewNothrow (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return countedNewNothrow (size); }
void* operator new (std::size_t size, std::align_val_t a) { return countedAlignedNew (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return countedAlignedNew (size, a); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return countedAlignedNewNothrow (size, a);
}
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return countedAlignedNewNothrow (size, a);
}

void operator delete (void* p) noexcept { countedDelete (p); }
void operator delete[] (void* p) noexcept { countedDelete (p); }
void operator delete (void* p, std::size_t) noexcept { countedDelete (p); }
void operator delete[] (void* p, std::size_t) noexcept { countedDelete (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { countedDelete (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { countedDelete (p); }
void operator delete (void* p, std::align_val_t) noexcept { countedDelete (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { countedDelete (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { countedDelete (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { countedDelete (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { countedDelete (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { countedDelete (p); }
