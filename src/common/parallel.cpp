#include "common/parallel.h"

#include <pthread.h>

#include <cstdlib>
#include <thread>

namespace qm {

namespace {

// A positive integer from the environment variable `name` (decimal digits
// only), or 0.
std::size_t positive_env(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return 0;
    // More threads than this buys nothing and only risks failing to start them.
    constexpr std::size_t kMaxThreads = 1024;
    std::size_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + static_cast<std::size_t>(*c - '0');
        if (value > kMaxThreads) value = kMaxThreads;
    }
    return value;
}

std::size_t read_thread_count() {
    if (std::size_t n = positive_env("QUILLMARSH_NUM_THREADS")) return n;
    if (std::size_t n = positive_env("OMP_NUM_THREADS")) return n;
    unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

thread_local bool pool_thread = false;

// Set once a parallel region has been entered; set in a forked child of such a
// process, whose pool threads did not survive the fork.
std::atomic<bool> pool_started{false};
std::atomic<bool> pool_lost{false};

void after_fork_in_child() noexcept {
    if (pool_started.load(std::memory_order_relaxed)) pool_lost.store(true, std::memory_order_relaxed);
}

}  // namespace

std::size_t pool_thread_count() {
    static const std::size_t count = read_thread_count();
    return count;
}

bool on_pool_thread() noexcept { return pool_thread; }

namespace detail {

bool pool_usable() noexcept {
    static const bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    // Without the fork handler a child could not know: better no pool than a hang.
    if (!registered) return false;
    if (pool_lost.load(std::memory_order_relaxed)) return false;
    pool_started.store(true, std::memory_order_relaxed);
    return true;
}

PoolThreadMark::PoolThreadMark() noexcept : previous_(pool_thread) { pool_thread = true; }
PoolThreadMark::~PoolThreadMark() { pool_thread = previous_; }

}  // namespace detail

}  // namespace qm
