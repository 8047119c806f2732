// Shape, Storage and NdArray: construction checks, lookups, rows and views.
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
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

// Whether the mapping holding `p` carries the huge-page advice ("hg" among its
// VmFlags in /proc/self/smaps); false where the kernel has no such file.
bool advised_huge(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(p);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
            inside = lo <= at && at < hi;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.find(" hg") != std::string::npos;
        }
    }
    return false;
}

// Every element of a block is +0.0 (all bits clear).
bool all_clear(const Vec<double>& v) {
    for (double x : v)
        if (std::bit_cast<uint64_t>(x) != 0) return false;
    return true;
}

// Element blocks: zeros come from zeroed memory in every size class (small,
// advised, mapped on a huge page), a negative zero is written as such, and
// large blocks keep the huge-page advice.
TEST_CASE(element_blocks) {
    const std::size_t sizes[] = {1, 10, (std::size_t{4} << 20) / 8 + 3, (std::size_t{32} << 20) / 8 + 5};
    for (std::size_t n : sizes) {
        for (int round = 0; round < 2; ++round) {  // the second one may reuse the first's memory
            Vec<double> used = uninit_vec<double>(n);
            std::memset(used.data(), 0xff, n * sizeof(double));
            used = Vec<double>();
            Vec<double> z = filled_vec<double>(n, 0.0);
            CHECK(z.size() == n && all_clear(z));
            Vec<double> neg = filled_vec<double>(n, -0.0);
            CHECK(std::signbit(neg.front()) && std::signbit(neg.back()));
            Vec<double> copy = z;  // a copy is written in full, from a plain block
            CHECK(copy.size() == n && all_clear(copy));
            z.push_back(1.0);  // growing a zeroed vector keeps its elements
            CHECK(all_clear(Vec<double>(z.begin(), z.end() - 1)) && z.back() == 1.0);
        }
    }
    CHECK(filled_vec<float>(3, -0.0f)[2] == 0.0f && std::signbit(filled_vec<float>(3, -0.0f)[2]));
    CHECK((filled_vec<int64_t>(2, 0) == Vec<int64_t>{0, 0}));
    Vec<double> mapped = zeroed_vec<double>((std::size_t{32} << 20) / 8);
    CHECK(reinterpret_cast<uintptr_t>(mapped.data()) % (std::size_t{2} << 20) == 0);
    Vec<double> advised = uninit_vec<double>((std::size_t{8} << 20) / 8);
    std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
    if (thp) {
        CHECK(advised_huge(mapped.data()));
        CHECK(advised_huge(advised.data() + advised.size() / 2));
    }
}

// Zero-dimensional arrays hold one element.
TEST_CASE(zero_dimensional) {
    auto scalar = NdArray<double>::from_vec(Shape(), Vec<double>{7.0});
    CHECK(scalar.item() == 7.0);
    CHECK(scalar.get({}) != nullptr && *scalar.get({}) == 7.0);
    CHECK_FAULT(NdArray<double>(Shape(), Vec<double>{}), "Storage length 0 doesn't match shape size 1");
    CHECK_FAULT(scalar.row(0), "row() requires at least 2 dimensions");
}

// A zero dim makes the size 0.
TEST_CASE(zero_size) {
    auto empty = NdArray<double>::zeros(Shape::d2(3, 0));
    CHECK(empty.size() == 0 && empty.to_contiguous().dims() == (Dims{3, 0}));
    CHECK(empty.row(1).empty());
}

// Elements by index, and rows within bounds.
TEST_CASE(element_access) {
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
}

// A column view gathers its elements in logical row-major order.
TEST_CASE(column_view_order) {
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
}

// A row view is contiguous in its block.
TEST_CASE(row_view_contiguous) {
    auto block = std::make_shared<const Vec<double>>(iota({4, 3}).storage.to_owned_vec());
    auto rows = NdArray<double>::view(Shape::d2(2, 3), Dims{3, 1}, Strided<double>{3, 6, block});
    auto run = rows.storage.to_owned_vec();
    CHECK(run.size() == 6 && run[0] == 3.0 && run[5] == 8.0);
}

// get_mut answers only for owned storage.
TEST_CASE(owned_storage_writes) {
    auto a = iota({2, 3});
    uint64_t last[] = {1, 2};
    auto ext = NdArray<double>::from_external(std::make_shared<int>(0), a.as_slice_unchecked().data(), Shape::d2(2, 3));
    CHECK(ext.get_mut(last) == nullptr && a.get_mut(last) != nullptr);
    CHECK(ext.as_view().storage.is_external());

    auto owned = iota({2, 2});
    CHECK_FAULT(owned.set_row(0, std::span<const double>()),
                "copy_from_slice: source slice length (0) does not match destination slice length (2)");
    CHECK_FAULT(ext.set_row(0, a.row(0)), "set_row() requires owned (mutable) storage");
}

TEST_CASE(strided_walk) {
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

}  // namespace

TEST_MAIN()
