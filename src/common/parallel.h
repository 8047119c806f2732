// The worker pool: one helper, `parallel_for`, that every parallel loop of the
// library goes through.
//
// Work is split by row (a query row, a tree, ...) and each row writes only its
// own slot of the result, so answers never depend on the thread count. Workers
// must never touch Python objects: give them plain spans, and the arrays they
// read only by const reference. No worker copies, moves or drops an array
// whose storage holds a NumPy array or a buffer export; those stay owned on the
// calling thread. (Should one be dropped there anyway, the binding layer defers
// the release, see on_pool_thread.)
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <span>

namespace qm {

// Batches of at least this many rows run on the pool.
inline constexpr std::size_t kParallelRows = 512;

// The number of pool threads: QUILLMARSH_NUM_THREADS, then OMP_NUM_THREADS,
// each only when it holds a positive integer, else one per hardware thread
// (one when that count is unavailable). Read once, on the first call.
std::size_t pool_thread_count();

// True on a thread while it runs a parallel_for region (the calling thread
// included). Releases of Python-owned memory there must be deferred: the
// calling thread holds the interpreter lock while it waits for the workers.
bool on_pool_thread() noexcept;

namespace detail {

// Called before each parallel region. False in a child process forked after
// this process had started the pool: the child has none of its threads (the
// OpenMP runtime would wait for them for ever), so its loops run in order on
// the calling thread, which gives the same results.
bool pool_usable() noexcept;

// Marks the current thread as running pool work for the scope's length.
class PoolThreadMark {
public:
    PoolThreadMark() noexcept;
    ~PoolThreadMark();
    PoolThreadMark(const PoolThreadMark&) = delete;
    PoolThreadMark& operator=(const PoolThreadMark&) = delete;

private:
    bool previous_;
};

// Keeps the exception of the lowest failing row.
class FirstFailure {
public:
    void record(std::size_t row, std::exception_ptr e) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (row < lowest_.load(std::memory_order_relaxed)) {
            lowest_.store(row, std::memory_order_relaxed);
            error_ = std::move(e);
        }
    }
    // Rows above the lowest failure so far need not run: whatever they do,
    // the exception raised is that of a row at or below it.
    bool skips(std::size_t row) const noexcept { return row > lowest_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::atomic<std::size_t> lowest_{std::numeric_limits<std::size_t>::max()};
    std::exception_ptr error_;
};

}  // namespace detail

// Runs body(row) for every row in [0, rows). From `threshold` rows on (and
// with more than one pool thread) the rows run on the pool, dynamically
// scheduled, `body` being called from several threads at once; below it, or
// inside a row of another parallel loop, they run in order on the calling
// thread. An exception thrown by a row is caught inside the region (one that
// left it would end the process); once the rows have run, the exception of the
// lowest failing row is raised again on the calling thread, so which one is
// raised does not depend on the thread count (std::bad_alloc included). Rows
// above a failed row may be skipped.
template <class Body>
void parallel_for(std::size_t rows, Body&& body, std::size_t threshold = kParallelRows) {
    if (rows == 0) return;
    const std::size_t threads =
        rows < threshold || on_pool_thread() || !detail::pool_usable() ? 1 : pool_thread_count();
    if (threads <= 1) {
        for (std::size_t row = 0; row < rows; ++row) body(row);
        return;
    }
    detail::FirstFailure failure;
    const long long n = static_cast<long long>(rows);
#pragma omp parallel num_threads(static_cast<int>(threads < rows ? threads : rows))
    {
        detail::PoolThreadMark mark;
#pragma omp for schedule(dynamic, 1)
        for (long long i = 0; i < n; ++i) {
            const std::size_t row = static_cast<std::size_t>(i);
            if (failure.skips(row)) continue;
            try {
                body(row);
            } catch (...) {
                failure.record(row, std::current_exception());
            }
        }
    }
    failure.rethrow();
}

// The blocks of `size` consecutive items that cover [0, n).
inline std::size_t block_count(std::size_t n, std::size_t size) { return (n + size - 1) / size; }

// Runs body(b, begin, end) for every block b of [0, n), the items
// [b * size, min(n, (b + 1) * size)), as the rows of parallel_for: two blocks
// or more go to the pool.
template <class Body>
void parallel_blocks(std::size_t n, std::size_t size, Body&& body) {
    parallel_for(block_count(n, size), [&](std::size_t b) {
        const std::size_t begin = b * size;
        body(b, begin, std::min(n, begin + size));
    }, 2);
}

// For blocks that each did the first done[b] of their items (a block stops
// early where its work ends), how many items were done from the start of
// [0, n) without a gap: every whole block, and the first one that stopped.
inline std::size_t done_from_start(std::span<const std::size_t> done, std::size_t size) {
    std::size_t total = 0;
    for (std::size_t d : done) {
        total += d;
        if (d < size) break;
    }
    return total;
}

}  // namespace qm
