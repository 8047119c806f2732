#include "common/parallel.h"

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

}  // namespace

std::size_t pool_thread_count() {
    static const std::size_t count = read_thread_count();
    return count;
}

bool on_pool_thread() noexcept { return pool_thread; }

namespace detail {

PoolThreadMark::PoolThreadMark() noexcept : previous_(pool_thread) { pool_thread = true; }
PoolThreadMark::~PoolThreadMark() { pool_thread = previous_; }

}  // namespace detail

}  // namespace qm
