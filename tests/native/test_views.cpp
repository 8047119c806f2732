// Views, reshaping, selection, broadcast_to and the patterned constructors.
#include <limits>

#include "array/constructors.h"
#include "array/views.h"
#include "array_helpers.h"
#include "check.h"

using namespace qm;
using namespace qm_test;

namespace {

// Wraps slice_view, handing it a span over the temporary vector; that vector lives until the call
// returns. The tests read each SliceAxis literal as start, step, count.
NdArray<double> view_of(const NdArray<double>& a, std::vector<SliceAxis> axes) { return slice_view(a, std::span<const SliceAxis>(axes)); }
// Same wrapper for slice_copy, which returns an owned array rather than a view over a shared
// block.
NdArray<double> copy_of(const NdArray<double>& a, std::vector<SliceAxis> axes) { return slice_copy(a, std::span<const SliceAxis>(axes)); }

const double inf = std::numeric_limits<double>::infinity();

// Converts each int to one byte, so a mask can be written as a short literal list.
std::vector<uint8_t> mask(std::initializer_list<int> bits) { return std::vector<uint8_t>(bits.begin(), bits.end()); }

// Runs the callable and returns the report of a thrown Fault, or "<no fault>" when none is thrown,
// so a later find() fails the check instead of aborting the test. Other exception types are not
// caught.
std::string fault_report(auto&& f) {
    try {
        f();
    } catch (const Fault& e) {
        return e.report();
    }
    return "<no fault>";
}

TEST_CASE(views_by_slices) {
    auto a = iota({4, 3});
    // Rows 1 and 2 with all three columns. The offset is 1 * 3 = 3, len counts the 2 * 3 = 6
    // selected elements, and the 12-element block is kept whole.
    auto rows = view_of(a, {{1, 1, 2}, {0, 1, 3}});
    const Strided<double>* s = rows.storage.strided();
    CHECK(s && s->offset == 3 && s->len == 6 && s->data->size() == 12);
    CHECK(rows.dims() == (Dims{2, 3}) && rows.strides == (Dims{3, 1}));
    CHECK(is(rows, {2, 3}, {3, 4, 5, 6, 7, 8}));

    // All four rows, columns 1 and 2: offset 1, len 4 * 2 = 8, and the source row stride 3 is
    // kept.
    auto cols = view_of(a, {{0, 1, 4}, {1, 1, 2}});
    s = cols.storage.strided();
    CHECK(s->offset == 1 && s->len == 8 && cols.strides == (Dims{3, 1}));
    CHECK(is(cols, {4, 2}, {1, 2, 4, 5, 7, 8, 10, 11}));

    // The view owns a copy: later writes to the source are not seen.
    a.as_mut_slice()[4] = 100.0;
    // Element (0, 1) of rows is source index 4, which still reads 4 after the write of 100.
    CHECK(values(rows)[1] == 4.0);

    // Slicing a view shares its block; offsets add and strides multiply.
    auto every_other = view_of(cols, {{1, 2, 2}, {1, 1, 1}});
    const Strided<double>* s2 = every_other.storage.strided();
    CHECK(s2->data == cols.storage.strided()->data);
    CHECK(s2->offset == 1 + 3 + 1 && every_other.strides == (Dims{6, 1}));
    CHECK(is(every_other, {2, 1}, {5, 11}));

    // Negative steps walk backwards.
    CHECK(is(view_of(iota({6}), {{4, -2, 3}}), {3}, {4, 2, 0}));
    // Rows 1 then 0 and columns 2, 1, 0 reverse the whole 2x3 array.
    CHECK(is(view_of(iota({2, 3}), {{1, -1, 2}, {2, -1, 3}}), {2, 3}, {5, 4, 3, 2, 1, 0}));

    // External and Buffer sources are gathered first; the view is over a copy.
    auto backing = iota({3, 2});
    // Over backing [[0,1],[2,3],[4,5]], rows 1 and 2 of column 1 give 3 and 5.
    CHECK(is(slice_view(external(backing), std::span<const SliceAxis>(std::vector<SliceAxis>{{1, 1, 2}, {1, 1, 1}})),
             {2, 1}, {3, 5}));
    // Rows 0 and 2 with both columns give 0, 1, 4, 5.
    CHECK(is(slice_view(buffer(backing), std::span<const SliceAxis>(std::vector<SliceAxis>{{0, 2, 2}, {0, 1, 2}})),
             {2, 2}, {0, 1, 4, 5}));

    // Zero-dimensional sources and empty selections.
    auto scalar = arr<double>({}, {7.0});
    CHECK(is(view_of(scalar, {}), {}, {7.0}));
    // A count of 0 on the first axis gives shape {0, 3} with no elements.
    CHECK(is(view_of(a, {{1, 1, 0}, {0, 1, 3}}), {0, 3}, {}));

    CHECK_FAULT(view_of(iota({2, 2, 2}), {{0, 1, 1}, {0, 1, 1}}), "axes.len() must equal ndim");
    // The report lists both sides of the failed length check: one axis given against ndim 3.
    CHECK(fault_report([&] { view_of(iota({2, 2, 2}), {{0, 1, 1}}); }).find("left: 1\n right: 3") != std::string::npos);
    // A view that leaves its block faults when read, never reads outside it.
    CHECK_FAULT(view_of(iota({3}), {{2, 1, 3}}).to_contiguous(), "index out of bounds in to_contiguous");
}

// A slice copy holds the same elements as the gathered view.
TEST_CASE(copies_by_slices) {
    auto a = iota({4, 3});
    auto cols = view_of(a, {{0, 1, 4}, {1, 1, 2}});
    // Sources are the contiguous a and the strided cols. The cases mix negative steps, a zero
    // count, and a single row.
    const std::vector<std::pair<const NdArray<double>*, std::vector<SliceAxis>>> cases = {
        {&a, {{1, 1, 2}, {0, 1, 3}}},  {&a, {{3, -1, 4}, {2, -2, 2}}}, {&a, {{0, 2, 2}, {1, 1, 0}}},
        {&a, {{2, 1, 1}, {0, 1, 3}}},  {&cols, {{1, 2, 2}, {1, -1, 2}}}, {&cols, {{3, -3, 2}, {0, 1, 2}}},
    };
    // Each copy must be owned and must equal the view gathered through to_contiguous, in both
    // shape and values.
    for (const auto& [src, axes] : cases) {
        auto got = copy_of(*src, axes);
        CHECK(got.storage.is_owned());
        CHECK(is(got, view_of(*src, axes).dims(), values(view_of(*src, axes).to_contiguous())));
    }
    auto backing = iota({3, 2});
    // Rows 2, 1, 0 of column 1 of the external source give 5, 3, 1.
    CHECK(is(slice_copy(external(backing), std::span<const SliceAxis>(std::vector<SliceAxis>{{2, -1, 3}, {1, 1, 1}})),
             {3, 1}, {5, 3, 1}));
    // Start 2 with count 3 runs past the end, and start 0 with step -1 would reach index -1. Both
    // raise the same fault as reading such a view.
    CHECK_FAULT(copy_of(iota({3}), {{2, 1, 3}}), "index out of bounds in to_contiguous");
    CHECK_FAULT(copy_of(iota({3}), {{0, -1, 2}}), "index out of bounds in to_contiguous");
    CHECK_FAULT(copy_of(iota({3}), {}), "axes.len() must equal ndim");
}

TEST_CASE(reshapes) {
    auto a = iota({2, 3});
    auto r = reshape(a, Shape({3, 2}));
    // A reshape of a contiguous source gives owned storage with row-major strides {2, 1}.
    CHECK(r.storage.is_owned() && r.strides == (Dims{2, 1}) && is(r, {3, 2}, {0, 1, 2, 3, 4, 5}));
    CHECK_FAULT(reshape(a, Shape({4, 2})), "Cannot reshape array of size 6 into shape [4, 2]");
    // The report compares the source size 6 against the requested product 8.
    CHECK(fault_report([&] { reshape(a, Shape({4, 2})); }).find("left: 6\n right: 8") != std::string::npos);
    // The requested product is 2^64, which does not fit in uint64_t. The fault still names the
    // dims exactly as given.
    CHECK_FAULT(reshape(a, Shape({uint64_t{1} << 32, uint64_t{1} << 32})),
                "Cannot reshape array of size 6 into shape [4294967296, 4294967296]");
    auto one = arr<double>({1}, {5.0});
    // A one-element array reshapes to 0-d and back to {1, 1}.
    auto scalar = reshape(one, Shape());
    CHECK(is(scalar, {}, {5.0}) && is(reshape(scalar, Shape({1, 1})), {1, 1}, {5.0}));
    // column_view() yields 0, 1, 3, 4, ..., so the reshape follows logical element order rather
    // than the raw block.
    CHECK(is(reshape(column_view(), Shape({8})), {8}, {0, 1, 3, 4, 6, 7, 9, 10}));
    // Any zero-size shape may be reshaped into another zero-size shape.
    CHECK(is(reshape(arr<int64_t>({0, 3}, {}), Shape({3, 0, 5})), {3, 0, 5}, std::vector<int64_t>{}));

    // Reshapes and read views share an owned block until it is written.
    auto src = iota({2, 2});
    auto shaped = reshape(src, Shape({4}));
    auto read = src.as_view();
    uint64_t first[] = {0, 0};
    *src.get_mut(first) = 42.0;
    CHECK(is(shaped, {4}, {0, 1, 2, 3}) && is(read, {2, 2}, {0, 1, 2, 3}));
    CHECK(*src.get(first) == 42.0);
}

TEST_CASE(takes) {
    auto a = arr<double>({3}, {10, 20, 30});
    std::vector<uint64_t> idx{2, 0, 2};
    // Flat indices may repeat and may come in any order.
    CHECK(is(take(a, std::span<const uint64_t>(idx)), {3}, {30, 10, 30}));
    CHECK(is(take(a, std::span<const uint64_t>()), {0}, {}));
    std::vector<uint64_t> bad{0, 3};
    CHECK_FAULT(take(a, std::span<const uint64_t>(bad)), "index out of bounds: the len is 3 but the index is 3");
    std::vector<uint64_t> corners{0, 7};
    // Indices count logical elements of the view: the eighth element of column_view() is 10.
    CHECK(is(take(column_view(), std::span<const uint64_t>(corners)), {2}, {0, 10}));

    auto m = iota<int64_t>({3, 2});
    std::vector<uint64_t> rows{2, 0, 2};
    // Rows 2, 0, 2 of [[0,1],[2,3],[4,5]].
    CHECK(is(take_rows(m, std::span<const uint64_t>(rows)), {3, 2}, std::vector<int64_t>{4, 5, 0, 1, 4, 5}));
    // On a 1-D source each "row" is a single element.
    CHECK(is(take_rows(iota<int64_t>({3}), std::span<const uint64_t>(rows)), {3}, std::vector<int64_t>{2, 0, 2}));
    // Zero-width rows still keep the requested row count.
    CHECK(is(take_rows(iota({3, 0}), std::span<const uint64_t>(rows)), {3, 0}, {}));
    CHECK(is(take_rows(column_view(), std::span<const uint64_t>(rows)), {3, 2}, {6, 7, 0, 1, 6, 7}));
    std::vector<uint64_t> past{1, 3};
    CHECK_FAULT(take_rows(m, std::span<const uint64_t>(past)), "Row index 3 out of bounds for axis 0 with size 3");
    // Every row index is out of bounds on an empty first axis.
    CHECK_FAULT(take_rows(iota({0, 2}), std::span<const uint64_t>(rows)), "Row index 2 out of bounds for axis 0 with size 0");
    // A 0-d source is rejected even when no rows are requested.
    CHECK_FAULT(take_rows(arr<double>({}, {1.0}), std::span<const uint64_t>()), "take_rows() requires at least 1 dimension");
}

TEST_CASE(boolean_masks) {
    auto m = iota({3, 2});
    auto tft = mask({1, 0, 1}), fff = mask({0, 0, 0});
    // The mask keeps rows 0 and 2 and drops row 1.
    CHECK(is(boolean_mask(m, std::span<const uint8_t>(tft)), {2, 2}, {0, 1, 4, 5}));
    CHECK(is(boolean_mask(m, std::span<const uint8_t>(fff)), {0, 2}, {}));
    auto ftt = mask({0, 1, 1});
    CHECK(is(boolean_mask(arr<double>({3}, {5, 6, 7}), std::span<const uint8_t>(ftt)), {3 - 1}, {6, 7}));
    // Rows of length 0 count as no rows kept.
    CHECK(is(boolean_mask(iota({3, 0}), std::span<const uint8_t>(tft)), {0, 0}, {}));
    // A 0-d source with an empty mask gives shape {0}.
    CHECK(is(boolean_mask(arr<double>({}, {1.0}), std::span<const uint8_t>()), {0}, {}));
    auto tftf = mask({1, 0, 1, 0});
    CHECK(is(boolean_mask(column_view(), std::span<const uint8_t>(tftf)), {2, 2}, {0, 1, 6, 7}));
    // On a 3-D source the mask applies to the first axis, so it keeps the second 2x2 block, 4..7.
    CHECK(is(boolean_mask(iota<float>({2, 2, 2}), std::span<const uint8_t>(mask({0, 1}))), {1, 2, 2},
             std::vector<float>{4, 5, 6, 7}));
    auto one = mask({1});
    CHECK_FAULT(boolean_mask(m, std::span<const uint8_t>(one)), "Boolean mask length 1 must match first dimension 3");
    // A 0-d source reports its first dimension as 0.
    CHECK_FAULT(boolean_mask(arr<double>({}, {1.0}), std::span<const uint8_t>(one)),
                "Boolean mask length 1 must match first dimension 0");
}

TEST_CASE(broadcasts_to) {
    auto row = arr<double>({3}, {1, 2, 3});
    // On success the result is dereferenced. The tests below expect it to be false when the shapes
    // cannot broadcast.
    CHECK(is(*broadcast_to(row, Shape({2, 3})), {2, 3}, {1, 2, 3, 1, 2, 3}));
    // A size-1 axis is stretched, so each row value repeats four times.
    CHECK(is(*broadcast_to(arr<double>({2, 1}, {1, 2}), Shape({2, 4})), {2, 4}, {1, 1, 1, 1, 2, 2, 2, 2}));
    CHECK(is(*broadcast_to(arr<double>({}, {4.0}), Shape({2, 1})), {2, 1}, {4, 4}));
    CHECK(is(*broadcast_to(arr<double>({}, {4.0}), Shape()), {}, {4}));
    // Broadcasting to a zero-length axis is allowed and gives no elements.
    CHECK(is(*broadcast_to(row, Shape({0, 3})), {0, 3}, {}));
    CHECK(is(*broadcast_to(column_view(), Shape({2, 4, 2})), {2, 4, 2},
             {0, 1, 3, 4, 6, 7, 9, 10, 0, 1, 3, 4, 6, 7, 9, 10}));
    // These fail because the target has fewer dims, because sizes 2 and 3 differ, and because
    // source size 2 cannot shrink to 1.
    CHECK(!broadcast_to(iota({2, 3}), Shape({3})));
    CHECK(!broadcast_to(iota({2}), Shape({3})));
    CHECK(!broadcast_to(iota({2, 1}), Shape({1, 3})));
    // An oversized target raises a fault instead of returning false.
    CHECK_FAULT(broadcast_to(row, Shape({uint64_t{1} << 61, 3})), "array is too big");
}

TEST_CASE(constructors) {
    // Arguments are rows, an optional column count (square when absent), and a diagonal offset.
    CHECK(is(eye<double>(3, std::nullopt, 0), {3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
    CHECK(is(eye<double>(3, 4, 1), {3, 4}, {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    // Offset -2 leaves only element (2, 0) set.
    CHECK(is(eye<int64_t>(3, std::nullopt, -2), {3, 3}, std::vector<int64_t>{0, 0, 0, 0, 0, 0, 1, 0, 0}));
    // An offset beyond the last column gives all zeros.
    CHECK(is(eye<float>(3, std::nullopt, 3), {3, 3}, std::vector<float>(9, 0.0f)));
    CHECK(is(eye<double>(2, 3, -1), {2, 3}, {0, 0, 0, 1, 0, 0}));
    // The most negative offset must give zeros without overflowing.
    CHECK(is(eye<double>(2, 3, std::numeric_limits<int64_t>::min()), {2, 3}, std::vector<double>(6, 0.0)));
    CHECK(is(eye<double>(0, 2, 0), {0, 2}, {}));
    // A square of side 2^31 holds 2^62 elements and is rejected.
    CHECK_FAULT(eye<double>(uint64_t{1} << 31, std::nullopt, 0), "array is too big");

    // The output side is length + |offset|: 2 + 1 = 3, with values placed above the diagonal.
    CHECK(is(from_diag(arr<double>({2}, {1, 2}), 1), {3, 3}, {0, 1, 0, 0, 0, 2, 0, 0, 0}));
    CHECK(is(from_diag(arr<double>({2}, {1, 2}), -1), {3, 3}, {0, 0, 0, 1, 0, 0, 0, 2, 0}));
    CHECK(is(from_diag(arr<float>({2}, {1, 2}), 0), {2, 2}, std::vector<float>{1, 0, 0, 2}));
    CHECK(is(from_diag(arr<double>({0}, {}), 0), {0, 0}, {}));
    auto backing = arr<double>({2}, {3, 4});
    CHECK(is(from_diag(external(backing), 0), {2, 2}, {3, 0, 0, 4}));
    CHECK_FAULT(from_diag(iota({2, 2}), 0), "Input must be 1D");
    // A strided 1-D view is refused, not gathered.
    CHECK_FAULT(from_diag(view_of(iota({4}), {{0, 2, 2}}), 0),
                "as_slice_unchecked() called on Strided storage; call to_contiguous() first");
    // An offset of minimum int64 makes the side size too big.
    CHECK_FAULT(from_diag(arr<double>({1}, {1}), std::numeric_limits<int64_t>::min()), "array is too big");

    CHECK(is(full<double>(Shape({2}), -0.0), {2}, {-0.0, -0.0}));
    // full also accepts a 0-d shape and keeps infinity.
    CHECK(is(full<double>(Shape(), inf), {}, {inf}));
    CHECK(is(ones<double>(Shape({2, 1})), {2, 1}, {1, 1}));
    CHECK(is(ones<int64_t>(Shape({3})), {3}, std::vector<int64_t>{1, 1, 1}));
    CHECK(is(full<float>(Shape({0, 2}), 2.5f), {0, 2}, std::vector<float>{}));
    // 2^61 doubles exceed the size limit.
    CHECK_FAULT(full<double>(Shape({uint64_t{1} << 61}), 0.0), "array is too big");
}

}  // namespace

TEST_MAIN()
