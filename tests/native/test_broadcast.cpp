// Broadcast shapes, the pair iterator, the reduced walk used by the binary
// kernels, and allocation-checked sizes.
#include <optional>
#include <utility>
#include <vector>

#include "array/broadcast.h"
#include "check.h"

using namespace qm;

namespace {

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

Pairs iter_pairs(const Dims& a, const Dims& b) {
    Pairs out;
    auto it = BroadcastIter::make(Shape(a), Shape(b));
    while (auto p = it->next()) out.push_back(*p);
    return out;
}

// The pairs of the reduced walk, expanded run by run.
Pairs plan_pairs(const Dims& a, const Dims& b) {
    Pairs out;
    auto shape = broadcast_shapes(Shape(a), Shape(b));
    auto plan = detail::plan_broadcast(shape->dims(), a, Shape(a).strides_row_major(), b, Shape(b).strides_row_major());
    detail::for_each_broadcast_run(plan, [&](uint64_t xo, uint64_t yo, uint64_t n, uint64_t xs, uint64_t ys) {
        for (uint64_t t = 0; t < n; ++t) out.emplace_back(xo + t * xs, yo + t * ys);
    });
    return out;
}

// Shape rule: aligned at the last axis, 1 repeats, 0 pairs only with 0 or 1.
TEST_CASE(shape_rule) {
    struct Case {
        Dims a, b;
        std::optional<Dims> out;
    };
    const std::vector<Case> cases = {
        {{3}, {3}, Dims{3}},
        {{2, 3}, {3}, Dims{2, 3}},
        {{2, 1}, {1, 4}, Dims{2, 4}},
        {{4, 1, 3}, {5, 1}, Dims{4, 5, 3}},
        {{}, {2, 2}, Dims{2, 2}},
        {{}, {}, Dims{}},
        {{2, 3}, {2}, std::nullopt},
        {{0}, {1}, Dims{0}},
        {{0}, {0}, Dims{0}},
        {{0}, {2}, std::nullopt},
        {{1, 0}, {3, 1}, Dims{3, 0}},
    };
    for (const Case& c : cases) {
        for (bool swap : {false, true}) {
            const Dims& x = swap ? c.b : c.a;
            const Dims& y = swap ? c.a : c.b;
            auto got = broadcast_shapes(Shape(x), Shape(y));
            CHECK(got.has_value() == c.out.has_value());
            if (got && c.out) CHECK(got->dims() == *c.out);
            CHECK(BroadcastIter::make(Shape(x), Shape(y)).has_value() == c.out.has_value());
        }
    }
}

// Pairs come in row-major output order with repeated axes held still.
TEST_CASE(pair_order) {
    CHECK(iter_pairs({2, 1}, {1, 3}) == (Pairs{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
    CHECK(iter_pairs({2, 3}, {3}) == (Pairs{{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 1}, {5, 2}}));
    CHECK(iter_pairs({}, {}) == (Pairs{{0, 0}}));
    CHECK(iter_pairs({}, {2}) == (Pairs{{0, 0}, {0, 1}}));
    CHECK(iter_pairs({0}, {1}).empty());
    CHECK(iter_pairs({3, 0}, {1, 0}).empty());
    auto it = BroadcastIter::make(Shape({4, 1, 3}), Shape({5, 1}));
    CHECK(it->size() == 60 && it->shape().dims() == (Dims{4, 5, 3}));
}

// The reduced walk visits exactly the iterator's pairs, in its order.
TEST_CASE(reduced_walk) {
    const std::vector<std::pair<Dims, Dims>> walks = {
        {{3}, {3}},         {{2, 3}, {3}},          {{2, 1}, {1, 4}},       {{4, 1, 3}, {5, 1}},
        {{}, {2, 2}},       {{2, 2}, {}},           {{}, {}},               {{1, 1, 5}, {5}},
        {{3, 1}, {3, 1}},   {{2, 3, 4}, {2, 3, 4}}, {{2, 1, 4}, {1, 3, 1}}, {{6, 1}, {1}},
        {{1, 4}, {3, 1}},   {{2, 1, 3, 1}, {5, 1, 2}}, {{0, 3}, {3}},       {{1}, {1, 1, 1}},
    };
    for (const auto& [a, b] : walks) {
        CHECK(plan_pairs(a, b) == iter_pairs(a, b));
        CHECK(plan_pairs(b, a) == iter_pairs(b, a));
    }
    // Equal shapes become one flat run.
    auto flat = detail::plan_broadcast({2, 3, 4}, {2, 3, 4}, {12, 4, 1}, {2, 3, 4}, {12, 4, 1});
    CHECK(flat.dims == (Dims{24}) && flat.a_strides == (Dims{1}) && flat.b_strides == (Dims{1}));
}

// Sizes that cannot be allocated are faults, not wrapped counts.
TEST_CASE(unallocatable_sizes) {
    CHECK(alloc_size(Dims{3, 4}, 8) == 12);
    CHECK(alloc_size(Dims{}, 8) == 1);
    CHECK(alloc_size(Dims{0, uint64_t{1} << 40, uint64_t{1} << 40}, 8) == 0);
    CHECK_FAULT(alloc_size(Dims{uint64_t{1} << 62}, 8), "array is too big");
    CHECK_FAULT(alloc_size(Dims{uint64_t{1} << 32, uint64_t{1} << 32}, 1), "array is too big");
    CHECK_FAULT(detail::plan_broadcast({uint64_t{1} << 40, uint64_t{1} << 40}, {uint64_t{1} << 40, 1}, {1, 1},
                                       {1, uint64_t{1} << 40}, {uint64_t{1} << 40, 1}),
                "array is too big");
}

}  // namespace

TEST_MAIN()
