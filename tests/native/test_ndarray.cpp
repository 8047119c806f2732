// Shape, Storage and NdArray: construction checks, lookups, rows and views.
#include <vector>

#include "array/ndarray.h"
#include "check.h"

using namespace qm;

namespace {

NdArray<double> iota(Dims dims) {
    Shape s(std::move(dims));
    Vec<double> v(s.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i);
    return NdArray<double>::from_vec(std::move(s), std::move(v));
}

NdArray<double> column_view() {
    // Columns 0 and 1 of a 4 x 3 block.
    auto block = std::make_shared<const Vec<double>>(iota({4, 3}).storage.to_owned_vec());
    return NdArray<double>::view(Shape::d2(4, 2), Dims{3, 1}, Strided<double>{0, 8, block});
}

}  // namespace

int main() {
    // Zero-dimensional arrays hold one element.
    auto scalar = NdArray<double>::from_vec(Shape(), Vec<double>{7.0});
    CHECK(scalar.item() == 7.0);
    CHECK(scalar.get({}) != nullptr && *scalar.get({}) == 7.0);
    CHECK_FAULT(NdArray<double>(Shape(), Vec<double>{}), "Storage length 0 doesn't match shape size 1");
    CHECK_FAULT(scalar.row(0), "row() requires at least 2 dimensions");

    // A zero dim makes the size 0.
    auto empty = NdArray<double>::zeros(Shape::d2(3, 0));
    CHECK(empty.size() == 0 && empty.to_contiguous().dims() == (Dims{3, 0}));
    CHECK(empty.row(1).empty());

    auto a = iota({2, 3});
    uint64_t last[] = {1, 2}, off_rows[] = {2, 0}, off_cols[] = {0, 3}, short_idx[] = {1}, long_idx[] = {1, 2, 0};
    CHECK(*a.get(last) == 5.0);
    CHECK(a.get(off_rows) == nullptr && a.get(off_cols) == nullptr);
    CHECK(a.get(short_idx) == nullptr && a.get(long_idx) == nullptr);
    CHECK_FAULT(NdArray<double>(Shape::d2(2, 3), Vec<double>(5)), "Storage length 5 doesn't match shape size 6");

    auto big = iota({3, 4});
    CHECK_FAULT(big.row(3), "Row index 3 out of bounds for axis 0 with size 3");
    CHECK(big.row(1)[0] == 4.0 && big.row(1).size() == 4);
    CHECK_FAULT(iota({4}).row(0), "row() requires at least 2 dimensions");
    CHECK_FAULT(iota({0}).item(), "item() can only be called on arrays with exactly one element, got 0 elements");
    CHECK(iota({1, 1, 1}).item() == 0.0);

    // A column view gathers its elements in logical row-major order.
    auto v = column_view();
    Vec<double> want{0, 1, 3, 4, 6, 7, 9, 10};
    auto c = v.to_contiguous();
    CHECK(c.storage.is_owned() && c.dims() == (Dims{4, 2}));
    CHECK(std::equal(want.begin(), want.end(), c.as_slice_unchecked().begin()));
    uint64_t idx[] = {3, 1};
    CHECK(*v.get(idx) == 10.0);
    StridedIter<double> it(v);
    std::size_t n = 0;
    while (auto x = it.next()) CHECK(*x == want[n++]);
    CHECK(n == 8);
    CHECK_FAULT(v.as_slice_unchecked(), "as_slice_unchecked() called on Strided storage; call to_contiguous() first");
    CHECK_FAULT(std::move(v.clone().storage).into_vec(),
                "into_vec() called on Strided storage; call to_contiguous() on the NdArray first");

    // A row view is contiguous in its block.
    auto block = std::make_shared<const Vec<double>>(iota({4, 3}).storage.to_owned_vec());
    auto rows = NdArray<double>::view(Shape::d2(2, 3), Dims{3, 1}, Strided<double>{3, 6, block});
    auto run = rows.storage.to_owned_vec();
    CHECK(run.size() == 6 && run[0] == 3.0 && run[5] == 8.0);

    // get_mut answers only for owned storage.
    auto ext = NdArray<double>::from_external(std::make_shared<int>(0), a.as_slice_unchecked().data(), Shape::d2(2, 3));
    CHECK(ext.get_mut(last) == nullptr && a.get_mut(last) != nullptr);
    CHECK(ext.as_view().storage.is_external());

    auto owned = iota({2, 2});
    CHECK_FAULT(owned.set_row(0, std::span<const double>()),
                "copy_from_slice: source slice length (0) does not match destination slice length (2)");
    CHECK_FAULT(ext.set_row(0, a.row(0)), "set_row() requires owned (mutable) storage");

    {
        // The strided walk visits the offsets that decomposing each position
        // gives, however many axes (of length 1 or not) and whatever the
        // strides' signs.
        auto decomposed = [](const Dims& dims, const Dims& strides) {
            std::vector<uint64_t> out;
            uint64_t size = 1;
            for (uint64_t d : dims) size *= d;
            for (uint64_t p = 0; p < size; ++p) {
                uint64_t u = p, rel = 0;
                for (std::size_t j = 0; j < dims.size(); ++j) {
                    uint64_t w = 1;
                    for (std::size_t k = j + 1; k < dims.size(); ++k) w *= dims[k];
                    rel += (u / w) * strides[j];
                    u %= w;
                }
                out.push_back(rel);
            }
            return out;
        };
        const uint64_t back = ~uint64_t{0};  // a stride of -1
        Dims many_dims(100, 1), many_strides(100, 5);
        many_dims[40] = 3;
        many_dims[99] = 2;
        const std::pair<Dims, Dims> layouts[] = {
            {{2, 3, 4}, {12, 4, 1}}, {{3, 1, 2}, {back * 2, 9, 1}}, {{2, 2, 3}, {6, 3, back}},
            {{}, {}}, {{2, 0, 3}, {0, 3, 1}}, {many_dims, many_strides}};
        for (const auto& [dims, strides] : layouts) {
            std::vector<uint64_t> walked;
            uint64_t size = 1;
            for (uint64_t d : dims) size *= d;
            for_each_offset(dims, strides, size, [&](uint64_t rel) { walked.push_back(rel); });
            CHECK(walked == decomposed(dims, strides));
        }
        // Its extent: the lowest and highest place checked once.
        CHECK(walk_within({3}, {back}, 3, 2, 3) && !walk_within({3}, {back}, 3, 1, 3));
        CHECK(walk_within({2, 3}, {3, 1}, 6, 0, 6) && !walk_within({2, 3}, {3, 1}, 6, 1, 6));
        CHECK(!walk_within({3}, {uint64_t{1} << 62}, 3, 0, 8) && walk_within({0, 3}, {uint64_t{1} << 62, 1}, 0, 9, 1));
        CHECK(walk_within({}, {}, 1, 4, 5) && !walk_within({}, {}, 1, 5, 5));
    }
    TEST_MAIN_END();
}
