#include "common/parallel.h"

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace qm {

namespace {

// A positive integer from the environment variable `name`, or 0.
std::size_t positive_env(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || value == 0) return 0;
    // More threads than this buys nothing and only risks failing to start them.
    constexpr unsigned long long kMaxThreads = 1024;
    return static_cast<std::size_t>(value < kMaxThreads ? value : kMaxThreads);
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
