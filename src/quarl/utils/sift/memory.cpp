// quarl.utils.sift: the memory of flattened trees and of the filters that read them.
//
// A large Sift is made, queried and dropped within one call, and a test sifts one output after another.  The
// C library hands large blocks back to the system as they are freed, beyond thresholds of its own, so every
// such call would fault its memory in again page by page: at 16,000 records those faults took a third of a
// widening's time, and none at 2,000.  Blocks of `pooled_from` bytes and more are therefore kept once freed,
// up to `kept_limit` bytes in all, and given again to the next request of their size (a power of two).
// Smaller ones come from the interpreter's allocator, whose pools are kept already.  tracemalloc counts a
// kept block while it is in use, as it counts the interpreter's own memory, and not while it waits.
//
// Every caller holds the interpreter's lock, as the interpreter's own allocator asks, so the lists need no
// lock of their own.
#include "sift.hpp"

#include <cstdlib>

// The interpreter declares its tracing calls without C linkage before 3.13, which names them as C++ functions
// that no library defines; declared here as the C functions they are.
namespace tracing {
extern "C" int PyTraceMalloc_Track(unsigned int domain, uintptr_t ptr, size_t size);
extern "C" int PyTraceMalloc_Untrack(unsigned int domain, uintptr_t ptr);
}  // namespace tracing

namespace siftmod {

namespace {

constexpr size_t pooled_from = size_t(1) << 16;
constexpr size_t kept_limit = size_t(64) << 20;

struct Kept {
    std::vector<void*> free[sizeof(size_t) * 8];  // per size class (its power of two), the blocks waiting
    size_t bytes = 0;                             // in all of them
};

// Never destroyed: trees may be freed as the interpreter ends, after the module's statics would be.
Kept& kept() {
    static Kept* lists = new Kept;
    return *lists;
}

// The power of two of the smallest size class that holds `bytes` (more than 1).
unsigned size_class(size_t bytes) {
    return unsigned(8 * sizeof(unsigned long long)) - unsigned(__builtin_clzll(bytes - 1));
}

}  // namespace

void* take_memory(size_t bytes) {
    if (bytes < pooled_from) {
        void* p = PyMem_Malloc(bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    unsigned shift = size_class(bytes);
    std::vector<void*>& waiting = kept().free[shift];
    void* p;
    if (!waiting.empty()) {
        p = waiting.back();
        waiting.pop_back();
        kept().bytes -= size_t(1) << shift;
    } else if (!(p = std::malloc(size_t(1) << shift))) {
        throw std::bad_alloc();
    }
    tracing::PyTraceMalloc_Track(0, uintptr_t(p), bytes);
    return p;
}

void give_memory(void* p, size_t bytes) noexcept {
    if (bytes < pooled_from) {
        PyMem_Free(p);
        return;
    }
    tracing::PyTraceMalloc_Untrack(0, uintptr_t(p));
    unsigned shift = size_class(bytes);
    size_t size = size_t(1) << shift;
    if (kept().bytes + size <= kept_limit) {
        try {
            kept().free[shift].push_back(p);
            kept().bytes += size;
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    std::free(p);
}

}  // namespace siftmod
