// Heap allocations counted per thread, for the benchmarks whose steady state
// must not allocate. malloc, calloc, realloc and the aligned allocators are
// interposed over glibc's own, so C and C++ allocations are both seen
// (operator new ends in malloc). Include this header in exactly one
// translation unit of a benchmark program: it defines the allocator symbols.
//
// Two ways to count:
// - on the calling thread: `bench::alloc::ThisThread` scopes (or Begin/End);
//   `bench::alloc::ThisThreadCount()` reads what this thread counted;
// - on a named task's thread: `bench::alloc::WatchThread("name")` counts every
//   allocation of the threads whose name (as the OS keeps it, at most 15
//   characters) equals the first 15 characters of "name"; `Watched()` reads
//   the sum from any thread. A thread looks at its name once per watch, at its
//   first allocation after WatchThread, so watch after the task got its name.
// Thread rules: any thread; the counters of a thread are its own, the watched
// sum is an atomic.
#pragma once

#include <sys/prctl.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace bench::alloc {

namespace detail {
constexpr size_t kOsNameMax = 15; // what the kernel keeps of a thread name
inline thread_local bool t_counting = false;
inline thread_local long t_count = 0;
inline thread_local unsigned t_seenWatch = 0; // the watch generation this thread compared its name with
inline thread_local bool t_watched = false;
inline std::atomic<unsigned> g_watch{0};    // the current watch's number, 0: no watch
inline std::atomic<unsigned> g_lastWatch{0}; // numbers are never reused, so no thread holds a stale match
inline std::atomic<long> g_watchedCount{0};
inline char g_watchName[kOsNameMax + 1] = {};

inline void Count()
{
    if (t_counting)
        ++t_count;
    const unsigned gen = g_watch.load(std::memory_order_acquire);
    if (gen == 0)
        return;
    if (gen != t_seenWatch) {
        t_seenWatch = gen;
        char name[kOsNameMax + 1] = {};
        t_watched = prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && std::strncmp(name, g_watchName, kOsNameMax) == 0;
    }
    if (t_watched)
        g_watchedCount.fetch_add(1, std::memory_order_relaxed);
}
} // namespace detail

// Counting on the calling thread, from Begin to End; Begin does not reset.
inline void Begin() { detail::t_counting = true; }
inline void End() { detail::t_counting = false; }
inline long ThisThreadCount() { return detail::t_count; }
inline void ResetThisThread() { detail::t_count = 0; }

// Counts on the calling thread for its lifetime.
class ThisThread {
public:
    ThisThread() { Begin(); }
    ~ThisThread() { End(); }
    ThisThread(const ThisThread&) = delete;
    ThisThread& operator=(const ThisThread&) = delete;
};

// Starts counting on the threads named `name` (one name at a time; a new watch
// replaces the old one and starts from 0). Call it while no watched thread allocates.
inline void WatchThread(const char* name)
{
    std::strncpy(detail::g_watchName, name, detail::kOsNameMax);
    detail::g_watchName[detail::kOsNameMax] = 0;
    detail::g_watchedCount.store(0);
    unsigned gen = detail::g_lastWatch.fetch_add(1) + 1;
    if (gen == 0)
        gen = detail::g_lastWatch.fetch_add(1) + 1;
    detail::g_watch.store(gen, std::memory_order_release);
}
inline void Unwatch() { detail::g_watch.store(0, std::memory_order_release); }
// Allocations of the watched threads since WatchThread.
inline long Watched() { return detail::g_watchedCount.load(); }

} // namespace bench::alloc

extern "C" {
void* malloc(size_t n)
{
    bench::alloc::detail::Count();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m)
{
    bench::alloc::detail::Count();
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n)
{
    bench::alloc::detail::Count();
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n)
{
    bench::alloc::detail::Count();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n)
{
    bench::alloc::detail::Count();
    return __libc_memalign(a, n);
}
int posix_memalign(void** pp, size_t a, size_t n)
{
    bench::alloc::detail::Count();
    *pp = __libc_memalign(a, n);
    return *pp != nullptr ? 0 : 12; // ENOMEM
}
}
