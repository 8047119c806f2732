// The worker pool: one helper, `parallel_for`, that every parallel loop of the
// library goes through.
//
// Work is split by row (a query row, a tree, ...) and each row writes only its
// own slot of the result, so answers never depend on the thread count. Workers
// must never touch Python objects: give them plain spans and const references
// to arrays whose storage is owned natively or stays owned by the caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>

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
        if (row < row_) {
            row_ = row;
            error_ = std::move(e);
        }
        failed_.store(true, std::memory_order_relaxed);
    }
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::size_t row_ = std::numeric_limits<std::size_t>::max();
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};

}  // namespace detail

// Runs body(row) for every row in [0, rows). From `threshold` rows on (and
// with more than one pool thread) the rows run on the pool, dynamically
// scheduled; below it they run in order on the calling thread. An exception
// thrown by a row is caught inside the region; once every row has run, the
// exception of the lowest failing row is raised again on the calling thread.
template <class Body>
void parallel_for(std::size_t rows, Body&& body, std::size_t threshold = kParallelRows) {
    if (rows == 0) return;
    const std::size_t threads = pool_thread_count();
    if (rows < threshold || threads <= 1) {
        for (std::size_t row = 0; row < rows; ++row) body(row);
        return;
    }
    detail::FirstFailure failure;
    const long long n = static_cast<long long>(rows);
#pragma omp parallel num_threads(static_cast<int>(threads))
    {
        detail::PoolThreadMark mark;
#pragma omp for schedule(dynamic, 1)
        for (long long i = 0; i < n; ++i) {
            try {
                body(static_cast<std::size_t>(i));
            } catch (...) {
                failure.record(static_cast<std::size_t>(i), std::current_exception());
            }
        }
    }
    if (failure.failed()) failure.rethrow();
}

}  // namespace qm
