/*
 * Sorts keyed records and packed 64-bit keys in ascending order, choosing the method by size. Tiny
 * packed arrays use insertion sort, arrays below 512 use std::sort, and larger ones use a
 * byte-wise radix sort whose counts and buffer live in the caller's scratch and are reused across
 * calls.
 */
#include "tree_engine/sorting.h"

#include <algorithm>

namespace qm::tree_engine {

namespace {

inline uint64_t key_of(const Keyed& k) { return k.key; }
inline uint64_t key_of(uint64_t packed) { return packed; }

// A stable least-significant-digit radix sort on the key bytes from `first_byte`
// on, skipping bytes that every key shares.
template <class T>
void radix_sort(T* a, std::size_t n, SortScratch<T>& scratch, int first_byte) {
    // One 256-entry histogram per key byte, all filled in a single pass over the keys.
    scratch.counts.assign(8 * 256, 0);
    std::size_t* counts = scratch.counts.data();
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t k = key_of(a[i]);
        for (int b = first_byte; b < 8; ++b) ++counts[256 * static_cast<std::size_t>(b) + ((k >> (8 * b)) & 0xff)];
    }
    std::vector<T>& tmp = scratch.tmp;
    if (tmp.size() < n) tmp.resize(n);
    T* src = a;
    T* dst = tmp.data();
    for (int b = first_byte; b < 8; ++b) {
        std::size_t* c = counts + 256 * static_cast<std::size_t>(b);
        // If the first key's digit holds all n keys, every key shares this byte and the pass would
        // not move anything; keys below 2^16 run only bytes 0 and 1.
        if (c[(key_of(a[0]) >> (8 * b)) & 0xff] == n) continue;
        // Turns the counts into each digit's starting offset.
        std::size_t offset = 0;
        for (std::size_t d = 0; d < 256; ++d) {
            std::size_t k = c[d];
            c[d] = offset;
            offset += k;
        }
        // Scanning src in order keeps equal digits in their input order, which the later byte
        // passes depend on.
        for (std::size_t i = 0; i < n; ++i) dst[c[(key_of(src[i]) >> (8 * b)) & 0xff]++] = src[i];
        std::swap(src, dst);
    }
    // After an odd number of passes the result sits in the scratch buffer.
    if (src != a) std::copy(src, src + n, a);
}

}  // namespace

void sort_keyed(Keyed* a, std::size_t n, SortScratch<Keyed>& tmp) {
    // Equal keys are ordered by pos.
    auto less = [](const Keyed& l, const Keyed& r) { return l.key < r.key || (l.key == r.key && l.pos < r.pos); };
    if (n < 512) std::sort(a, a + n, less);
    else radix_sort(a, n, tmp, 0);
}

void sort_packed(uint64_t* a, std::size_t n, SortScratch<uint64_t>& tmp) {
    if (n <= 16) {
        for (std::size_t i = 1; i < n; ++i) {
            uint64_t x = a[i];
            std::size_t j = i;
            for (; j > 0 && a[j - 1] > x; --j) a[j] = a[j - 1];
            a[j] = x;
        }
    } else if (n < 512) {
        std::sort(a, a + n);
    } else {
        // Starting at byte 4 sorts by bits 32 to 63 only; values equal there keep their input
        // order.
        radix_sort(a, n, tmp, 4);
    }
}

}  // namespace qm::tree_engine
