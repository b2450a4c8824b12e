#pragma once
// Counts the bytes live at once by replacing the global allocation functions, so a benchmark can
// report the peak memory a piece of work takes. The replacements are definitions: include this
// header in exactly one source of a benchmark program.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace corvantile::bench {

inline std::atomic<long long> live_bytes{0};
inline std::atomic<long long> peak_bytes{0};

// What the replaced allocation functions call; allocators of other libraries may call them too.
inline void* counted_allocation(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const auto usable = static_cast<long long>(malloc_usable_size(p));
    const long long now = live_bytes.fetch_add(usable) + usable;
    long long peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}

inline void counted_release(void* p) {
    if (p == nullptr) return;
    live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}

// The largest number of bytes allocated at once during `work`, beyond what was live before it.
template <class Work>
long long peak_extra_bytes(Work&& work) {
    const long long before = live_bytes.load();
    peak_bytes.store(before);
    work();
    return peak_bytes.load() - before;
}

}  // namespace corvantile::bench

void* operator new(std::size_t size) { return corvantile::bench::counted_allocation(size); }
void* operator new[](std::size_t size) { return corvantile::bench::counted_allocation(size); }
void operator delete(void* p) noexcept { corvantile::bench::counted_release(p); }
void operator delete[](void* p) noexcept { corvantile::bench::counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { corvantile::bench::counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { corvantile::bench::counted_release(p); }
