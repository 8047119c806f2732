// parallel_for: rows on the pool, the lowest failing row's exception raised on
// the caller, the pool-thread mark.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "check.h"
#include "common/parallel.h"

using namespace qm;

namespace {

// The message of the Fault a loop raises, or "<no fault>".
template <class Body>
std::string fault_of(std::size_t rows, Body&& body) {
    try {
        parallel_for(rows, body);
    } catch (const Fault& f) {
        return f.message();
    }
    return "<no fault>";
}

TEST_CASE(rows_run_once_on_marked_threads) {
    // Every row runs once, each on a marked thread; the caller is unmarked after.
    std::vector<std::atomic<int>> runs(1000);
    std::atomic<bool> all_marked{true};
    parallel_for(runs.size(), [&](std::size_t row) {
        runs[row].fetch_add(1);
        if (!on_pool_thread()) all_marked = false;
    });
    bool once = true;
    for (auto& r : runs) once &= r.load() == 1;
    CHECK(once && all_marked.load());
    CHECK(!on_pool_thread());
    // Below the threshold rows run in order on the caller, unmarked.
    std::vector<std::size_t> order;
    parallel_for(511, [&](std::size_t row) {
        if (!on_pool_thread()) order.push_back(row);
    });
    bool in_order = order.size() == 511;
    for (std::size_t i = 0; in_order && i < order.size(); ++i) in_order = order[i] == i;
    CHECK(in_order);
}

TEST_CASE(lowest_failing_row_raises) {
    // Row 700 of 1,000 faults: its fault reaches the caller, also when later
    // rows fault too, and every row below it has run.
    std::vector<std::atomic<int>> runs(1000);
    std::string got = fault_of(1000, [&](std::size_t row) {
        runs[row].fetch_add(1);
        if (row == 700 || row == 701 || row == 999) fault(format("row {}", row));
    });
    CHECK(got == "row 700");
    bool below_ran = true;
    for (std::size_t row = 0; row < 700; ++row) below_ran &= runs[row].load() == 1;
    CHECK(below_ran);
    // With many faulting rows, the lowest one's fault is raised.
    CHECK(fault_of(1000, [](std::size_t row) {
              if (row >= 600) fault(format("row {}", row));
          }) == "row 600");
}

TEST_CASE(exceptions_keep_their_type) {
    // Exceptions keep their type: an allocation failure stays std::bad_alloc.
    bool bad_alloc = false;
    try {
        parallel_for(1000, [](std::size_t row) {
            if (row == 700) throw std::bad_alloc();
        });
    } catch (const std::bad_alloc&) {
        bad_alloc = true;
    }
    CHECK(bad_alloc);
}

TEST_CASE(nested_loops_run_in_order) {
    // A loop inside a row runs in order on that row's thread.
    std::atomic<bool> nested_ok{true};
    parallel_for(600, [&](std::size_t) {
        std::size_t next = 0;
        parallel_for(600, [&](std::size_t inner) {
            if (inner != next++) nested_ok = false;
        });
    });
    CHECK(nested_ok.load());
}

}  // namespace

TEST_MAIN()
