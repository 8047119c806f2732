// Builders and readers of small arrays for the native test programs.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "array/ndarray.h"
#include "quill_float.h"

namespace qm_test {

using qm::Dims;
using qm::NdArray;

// Runs f() once on every vector width of the unfused code that the processor
// offers (the narrower ones by capping vector_isa()), and restores the cap.
template <class F>
void on_every_vector_isa(F&& f) {
    const qm::VectorIsa levels[] = {qm::VectorIsa::Baseline, qm::VectorIsa::Avx2, qm::VectorIsa::Avx512};
    // Restores the cap also when f() throws, so that a case failing under a
    // narrow width does not leave the later cases capped.
    struct Restore {
        qm::VectorIsa before;
        ~Restore() { qm::cap_vector_isa(before); }
    } restore{qm::cap_vector_isa(qm::VectorIsa::Avx512)};
    for (qm::VectorIsa level : levels) {
        qm::cap_vector_isa(level);
        if (qm::vector_isa() != level) continue;
        std::printf("vector width: %s\n", level == qm::VectorIsa::Baseline ? "baseline"
                                          : level == qm::VectorIsa::Avx2   ? "AVX2"
                                                                            : "AVX-512");
        f();
    }
}

// An Owned array of `dims` holding `values` in row-major order.
template <class T>
NdArray<T> arr(Dims dims, std::vector<T> values) {
    return NdArray<T>::from_vec(qm::Shape(std::move(dims)), qm::Vec<T>(values.begin(), values.end()));
}

// 0, 1, 2, ... in an Owned array of `dims`.
template <class T = double>
NdArray<T> iota(Dims dims) {
    qm::Shape s(std::move(dims));
    qm::Vec<T> v(s.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = T(i);
    return NdArray<T>::from_vec(std::move(s), std::move(v));
}

// An External array over the elements of `backing`, which must outlive it.
template <class T>
NdArray<T> external(const NdArray<T>& backing) {
    return NdArray<T>::from_external(std::make_shared<int>(0), backing.as_slice_unchecked().data(), backing.shape);
}

// A Buffer array over the elements of `backing`, which must outlive it.
template <class T>
NdArray<T> buffer(const NdArray<T>& backing) {
    auto s = backing.as_slice_unchecked();
    return NdArray<T>::from_buffer_memory(std::make_shared<int>(0), s.data(), s.size(), backing.shape);
}

// Columns 0 and 1 of a 4 x 3 block holding 0 .. 11: logical elements 0, 1, 3,
// 4, 6, 7, 9, 10.
template <class T = double>
NdArray<T> column_view() {
    auto block = std::make_shared<const qm::Vec<T>>(iota<T>({4, 3}).storage.to_owned_vec());
    return NdArray<T>::view(qm::Shape::d2(4, 2), Dims{3, 1}, qm::Strided<T>{0, 8, block});
}

// The logical row-major elements of any array.
template <class T>
std::vector<T> values(const NdArray<T>& a) {
    std::vector<T> out;
    a.for_each([&](T x) { out.push_back(x); });
    return out;
}

// Equal element by element: floats bit for bit (so -0.0 differs from +0.0),
// except that any NaN equals any NaN.
template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        }
        if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return false;
    }
    return true;
}

// The array has these dims and these elements, bit for bit.
template <class T>
bool is(const NdArray<T>& a, const Dims& dims, const std::vector<T>& want) {
    return a.dims() == dims && same(values(a), want);
}

}  // namespace qm_test
