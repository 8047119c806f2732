// Stable orderings of a tree's entries: sorts by 64-bit keys, where equal
// keys keep their input order, for the presorted feature columns and a
// node's projections.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::tree_engine {

// A value's sort key: unsigned order is the order of the (non-NaN) values,
// -0.0 and +0.0 being equal.
inline uint64_t order_key(double v) {
    uint64_t bits = std::bit_cast<uint64_t>(v == 0.0 ? 0.0 : v);
    return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

// A key and a position; the sorts below order by key, equal keys keeping
// their input order (inputs come in position order).
struct Keyed {
    uint64_t key;
    uint64_t pos;
};

// What a sort reuses from call to call (kept off the stack, which may be a
// small worker stack).
template <class T>
struct SortScratch {
    std::vector<T> tmp;
    std::vector<std::size_t> counts;
};

// Sorts (key, position) pairs by key, then position.
void sort_keyed(Keyed* a, std::size_t n, SortScratch<Keyed>& tmp);

// Sorts rank << 32 | position words: by rank, then position.
void sort_packed(uint64_t* a, std::size_t n, SortScratch<uint64_t>& tmp);

}  // namespace qm::tree_engine
