// The typed n-dimensional array: a storage, a shape and element strides.
//
// Owned, External and Buffer arrays are row-major (their strides are the shape's
// row-major strides), so their element slice is the array in row-major order.
// Only Strided arrays (views) carry other strides; the flat readers fault on them
// and `to_contiguous` gathers them in logical row-major order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "array/shape.h"
#include "array/storage.h"
#include "array/strided_walk.h"
#include "common/error.h"

namespace qm {

template <class T>
class NdArray;

// The elements of an array in row-major order: borrowed for a row-major
// storage, gathered into an owned vector for a view.
template <class T>
class ContiguousSlice {
public:
    explicit ContiguousSlice(std::span<const T> borrowed) : span_(borrowed) {}
    explicit ContiguousSlice(Vec<T> owned)
        : owned_(std::move(owned)), is_owned_(true), span_(owned_.data(), owned_.size()) {}
    ContiguousSlice(ContiguousSlice&& o) noexcept
        : owned_(std::move(o.owned_)),
          is_owned_(o.is_owned_),
          span_(is_owned_ ? std::span<const T>(owned_.data(), owned_.size()) : o.span_) {}
    ContiguousSlice(const ContiguousSlice&) = delete;
    ContiguousSlice& operator=(const ContiguousSlice&) = delete;

    std::span<const T> span() const { return span_; }
    std::size_t size() const { return span_.size(); }
    const T* data() const { return span_.data(); }
    const T& operator[](std::size_t i) const { return span_[i]; }
    auto begin() const { return span_.begin(); }
    auto end() const { return span_.end(); }

private:
    Vec<T> owned_;
    bool is_owned_ = false;
    std::span<const T> span_;
};


template <class T>
class NdArray {
public:
    using value_type = T;

    Storage<T> storage;
    Shape shape;
    Dims strides;

    // An empty Owned array of shape (0, 0).
    NdArray() : NdArray(Shape::d2(0, 0), Storage<T>()) {}

    // Checks that the storage holds exactly the shape's size and sets row-major strides.
    NdArray(Shape shape_, Storage<T> storage_)
        : storage(std::move(storage_)), shape(std::move(shape_)), strides(shape.strides_row_major()) {
        uint64_t len = storage.len();
        uint64_t size = shape.size();
        if (len != size) fault_eq(format("Storage length {} doesn't match shape size {}", len, size), size, len);
    }

    // A view: strides of its own over a shared block; checked by its maker.
    static NdArray view(Shape shape, Dims strides, Strided<T> s) {
        return NdArray(Storage<T>(std::move(s)), std::move(shape), std::move(strides), Unchecked{});
    }

    NdArray(NdArray&&) noexcept = default;
    NdArray& operator=(NdArray&&) noexcept = default;
    NdArray(const NdArray&) = delete;
    NdArray& operator=(const NdArray&) = delete;

    // A copy that shares the elements (an owned block is copied on its next write).
    NdArray clone() const { return NdArray(Storage<T>(storage), shape, strides, Unchecked{}); }

    static NdArray from_vec(Shape shape, Vec<T> data) { return NdArray(std::move(shape), Storage<T>(std::move(data))); }
    static NdArray zeros(Shape shape) {
        uint64_t n = shape.size();
        return from_vec(std::move(shape), zeroed_vec<T>(n));
    }
    static NdArray filled(Shape shape, T value) {
        uint64_t n = shape.size();
        return from_vec(std::move(shape), filled_vec<T>(n, value));
    }
    // Row-major foreign memory kept alive by `owner`; nothing is copied or checked.
    static NdArray from_external(ForeignHandle owner, const T* ptr, Shape shape) {
        uint64_t n = shape.size();
        return NdArray(std::move(shape), Storage<T>(External<T>{ptr, n, std::move(owner)}));
    }
    // C-contiguous memory of a buffer export that `buffer` keeps alive.
    static NdArray from_buffer_memory(ForeignHandle buffer, const T* ptr, uint64_t len, Shape shape) {
        return NdArray(std::move(shape), Storage<T>(Buffer<T>{ptr, len, std::move(buffer)}));
    }

    std::size_t ndim() const { return shape.ndim(); }
    const Dims& dims() const { return shape.dims(); }
    uint64_t size() const { return shape.size(); }
    bool is_view() const { return storage.is_strided(); }

    // The row-major element slice of a non-view array; a view is a fault.
    std::span<const T> as_slice_unchecked() const { return storage.flat(); }

    // The writable element slice of an Owned array.
    std::span<T> as_mut_slice() {
        Owned<T>* o = storage.owned();
        if (!o) fault("mutable access requires owned storage");
        Vec<T>& d = o->mut();
        return {d.data(), d.size()};
    }

    ContiguousSlice<T> as_contiguous_slice() const {
        if (is_view()) return ContiguousSlice<T>(gather());
        return ContiguousSlice<T>(storage.flat());
    }

    // A new Owned row-major copy.
    NdArray to_contiguous() const {
        if (is_view()) return from_vec(shape, gather());
        std::span<const T> s = storage.flat();
        return from_vec(shape, Vec<T>(s.begin(), s.end()));
    }

    // Consumes the array and yields its elements in row-major order, moving an
    // Owned vector and copying anything else.
    Vec<T> into_contiguous_vec() && {
        if (storage.is_owned()) return std::move(storage).into_vec();
        return std::move(to_contiguous().storage).into_vec();
    }

    // The element at a multi-index, or nullptr for a wrong index count, an index
    // out of range or a place outside the storage.
    const T* get(std::span<const uint64_t> indices) const {
        auto rel = offset_of(indices);
        if (!rel) return nullptr;
        return element_at(*rel);
    }
    T* get_mut(std::span<const uint64_t> indices) {
        Owned<T>* o = storage.owned();
        if (!o) return nullptr;
        auto rel = offset_of(indices);
        if (!rel || *rel >= o->data().size()) return nullptr;
        return o->mut().data() + *rel;
    }

    // Row i of an array with at least two dims (the whole sub-array at first index i).
    std::span<const T> row(uint64_t i) const {
        if (ndim() < 2) fault("row() requires at least 2 dimensions");
        if (i >= dims()[0]) fault(format("Row index {} out of bounds for axis 0 with size {}", i, dims()[0]));
        std::span<const T> s = storage.flat();
        return s.subspan(i * strides[0], strides[0]);
    }

    void set_row(uint64_t i, std::span<const T> values) {
        if (ndim() < 2) fault("assertion failed: self.ndim() >= 2");
        if (i >= dims()[0]) fault("assertion failed: i < self.shape.dims()[0]");
        Owned<T>* o = storage.owned();
        if (!o) fault("set_row() requires owned (mutable) storage");
        if (values.size() != strides[0])
            fault(format("copy_from_slice: source slice length ({}) does not match destination slice length ({})",
                         values.size(), strides[0]));
        std::copy(values.begin(), values.end(), o->mut().data() + i * strides[0]);
    }

    T item() const {
        uint64_t n = size();
        if (n != 1)
            fault_eq(format("item() can only be called on arrays with exactly one element, got {} elements", n), n,
                     uint64_t{1});
        return storage.flat()[0];
    }

    // The same elements for reading: foreign memory and owned blocks shared (a
    // block is copied on its next write), buffers and views copied into a
    // row-major Owned array.
    NdArray as_view() const {
        if (storage.is_external() || storage.is_owned()) return clone();
        if (is_view()) return to_contiguous();
        return NdArray(Storage<T>(storage.to_owned_vec()), shape, strides, Unchecked{});
    }

    // Where the elements start for reading in place through `strides`: for a
    // view its place in the block, its extent checked once (nothing when it
    // reaches outside the block); else the element slice.
    std::optional<const T*> read_start() const {
        if (const Strided<T>* s = storage.strided()) {
            if (!walk_within(dims(), strides, size(), s->offset, s->data->size())) return std::nullopt;
            return s->data->data() + s->offset;
        }
        return storage.flat().data();
    }

    // Calls run(src, count, step) for each run of elements in logical row-major
    // order: the run covers the next `count` elements, element t at src[t * step].
    // A non-view array is one run with step 1. A view is read in place; one
    // reaching outside its block visits nothing and returns false.
    template <class F>
    bool for_each_run(F&& run) const {
        if (!is_view()) {
            std::span<const T> flat = storage.flat();
            if (!flat.empty()) run(flat.data(), uint64_t{flat.size()}, int64_t{1});
            return true;
        }
        const std::optional<const T*> found = read_start();
        if (!found) return false;
        const T* start = *found;
        qm::for_each_run(dims(), strides, size(), [&](uint64_t rel, uint64_t count, uint64_t step) {
            run(start + static_cast<int64_t>(rel), count, static_cast<int64_t>(step));
        });
        return true;
    }

    // Calls f(element) for every element in logical row-major order; false
    // (and nothing visited) for a view reaching outside its block.
    template <class F>
    bool for_each(F&& f) const {
        return for_each_run([&](const T* src, uint64_t count, int64_t step) {
            for (uint64_t t = 0; t < count; ++t, src += step) f(*src);
        });
    }

private:
    struct Unchecked {};
    NdArray(Storage<T> s, Shape sh, Dims st, Unchecked)
        : storage(std::move(s)), shape(std::move(sh)), strides(std::move(st)) {}

    std::optional<uint64_t> offset_of(std::span<const uint64_t> indices) const {
        if (indices.size() != ndim()) return std::nullopt;
        uint64_t rel = 0;
        for (std::size_t j = 0; j < indices.size(); ++j) {
            if (indices[j] >= dims()[j]) return std::nullopt;
            rel += indices[j] * strides[j];
        }
        return rel;
    }

    const T* element_at(uint64_t rel) const {
        if (const Strided<T>* s = storage.strided()) {
            uint64_t at = s->offset + rel;
            return at < s->data->size() ? s->data->data() + at : nullptr;
        }
        std::span<const T> flat = storage.flat();
        return rel < flat.size() ? flat.data() + rel : nullptr;
    }

    // The elements of a view in logical row-major order.
    Vec<T> gather() const {
        Vec<T> out = uninit_vec<T>(size());
        T* dst = out.data();
        const bool inside =
            for_each_run([&](const T* src, uint64_t count, int64_t step) { dst = copy_run(src, count, step, dst); });
        if (!inside) fault("index out of bounds in to_contiguous");
        return out;
    }
};

// Walks an array's elements by value in logical row-major order, one position
// at a time: each position is decomposed into its multi-index afresh, against
// the suffix products of the dims computed once.
template <class T>
class StridedIter {
public:
    explicit StridedIter(const NdArray<T>& a) : a_(a), pos_(0), end_(a.size()), suffix_(a.ndim()) {
        uint64_t w = 1;
        for (std::size_t j = a.ndim(); j-- > 0;) {
            suffix_[j] = w;
            if (a.dims()[j] != 0) w *= a.dims()[j];  // a product of 0 counts as 1
        }
    }

    std::optional<T> next() {
        if (pos_ >= end_) return std::nullopt;
        uint64_t u = pos_++, rel = 0;
        for (std::size_t j = 0; j < suffix_.size(); ++j) {
            rel += (u / suffix_[j]) * a_.strides[j];
            u %= suffix_[j];
        }
        const T* x = nullptr;
        if (const Strided<T>* s = a_.storage.strided()) {
            uint64_t at = s->offset + rel;
            if (at < s->data->size()) x = s->data->data() + at;
        } else {
            std::span<const T> flat = a_.storage.flat();
            if (rel < flat.size()) x = flat.data() + rel;
        }
        if (!x) {
            pos_ = end_;
            return std::nullopt;
        }
        return *x;
    }

private:
    const NdArray<T>& a_;
    uint64_t pos_;
    uint64_t end_;
    Dims suffix_;
};

}  // namespace qm
