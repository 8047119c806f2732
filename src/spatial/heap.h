// The binary heap that holds the k-nearest candidates and the approximate
// searches' node queue.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "spatial/common.h"

namespace qm::spatial {

// Which of two keys a binary heap keeps nearer its top: the larger (candidate
// heaps, worst distance on top) or the smaller (the node queue of the
// approximate searches, lowest bound on top). A NaN comparison is false.
struct LargerOnTop {
    template <class T>
    static bool above(T a, T b) noexcept { return a > b; }
};
struct SmallerOnTop {
    template <class T>
    static bool above(T a, T b) noexcept { return a < b; }
};

// A binary heap of (key, index) entries in an array, ordered on the key alone
// (the index is never compared). Which of several equal keys comes out first,
// and the order in which equal distances are reported, follow from these exact
// moves. Named below for the max-heap: "greater" is Order::above.
template <class T, class Order = LargerOnTop>
class BinaryHeap {
public:
    struct Entry {
        T dist;
        uint64_t index;
    };

    void reserve(std::size_t n) { data_.reserve(n); }
    void clear() noexcept { data_.clear(); }
    std::size_t size() const noexcept { return data_.size(); }
    const std::vector<Entry>& entries() const noexcept { return data_; }
    // The distance on top, +inf while empty.
    T worst() const noexcept { return data_.empty() ? std::numeric_limits<T>::infinity() : data_[0].dist; }

    // Appends and moves up while greater than the parent.
    void push(Entry e) {
        data_.push_back(e);
        sift_up(0, data_.size() - 1);
    }

    // Takes the top out; the last entry sinks from the root to the bottom level
    // (the greater child moves up, the right one when the left is not greater),
    // then moves up again while greater than its parent.
    Entry pop() {
        Entry item = data_.back();
        data_.pop_back();
        if (!data_.empty()) {
            std::swap(item, data_[0]);
            sift_down_to_bottom(0, data_.size());
        }
        return item;
    }

    // pop() then push(e), without resizing the array: the same moves.
    QM_HOT void replace_top(Entry e) noexcept {
        const std::size_t last = data_.size() - 1;
        if (last > 0) {
            data_[0] = data_[last];
            sift_down_to_bottom(0, last);
        }
        data_[last] = e;
        sift_up(0, last);
    }

    // In-place heap sort into ascending order of distance.
    void sort() noexcept {
        for (std::size_t end = data_.size(); end > 1;) {
            --end;
            std::swap(data_[0], data_[end]);
            sift_down_range(0, end);
        }
    }

private:
    static bool greater(T a, T b) noexcept { return Order::above(a, b); }

    QM_HOT std::size_t sift_up(std::size_t start, std::size_t pos) noexcept {
        const Entry e = data_[pos];
        while (pos > start) {
            const std::size_t parent = (pos - 1) / 2;
            if (!greater(e.dist, data_[parent].dist)) break;
            data_[pos] = data_[parent];
            pos = parent;
        }
        data_[pos] = e;
        return pos;
    }

    // Within the first `end` entries.
    QM_HOT void sift_down_to_bottom(std::size_t pos, std::size_t end) noexcept {
        const std::size_t start = pos;
        const Entry e = data_[pos];
        std::size_t child = 2 * pos + 1;
        while (end >= 2 && child <= end - 2) {
            if (!greater(data_[child].dist, data_[child + 1].dist)) ++child;
            data_[pos] = data_[child];
            pos = child;
            child = 2 * pos + 1;
        }
        if (child == end - 1) {
            data_[pos] = data_[child];
            pos = child;
        }
        data_[pos] = e;
        sift_up(start, pos);
    }

    void sift_down_range(std::size_t pos, std::size_t end) noexcept {
        const Entry e = data_[pos];
        std::size_t child = 2 * pos + 1;
        while (end >= 2 && child <= end - 2) {
            if (!greater(data_[child].dist, data_[child + 1].dist)) ++child;
            if (!greater(data_[child].dist, e.dist)) {
                data_[pos] = e;
                return;
            }
            data_[pos] = data_[child];
            pos = child;
            child = 2 * pos + 1;
        }
        if (child == end - 1 && greater(data_[child].dist, e.dist)) {
            data_[pos] = data_[child];
            pos = child;
        }
        data_[pos] = e;
    }

    std::vector<Entry> data_;
};

// The candidates of a k-nearest search: the largest distance on top.
template <class T>
using CandidateHeap = BinaryHeap<T, LargerOnTop>;

}  // namespace qm::spatial
