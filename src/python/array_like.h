// ArrayLike: any array-like Python value (an Array, a NumPy array, a buffer, a
// nested list, a list, an int or a float) and its conversions into NdArrays.
// Every entry point that takes array data converts it here, so the order of the
// kinds tried, the copy-or-share decisions and the messages are one everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "array/ndarray.h"
#include "python/binding/py.h"

namespace qm::py {

using FloatNdArray = std::variant<NdArray<double>, NdArray<float>>;

// The shape (rows, cols) of a list of rows; empty and ragged lists are ValueErrors.
std::pair<uint64_t, uint64_t> validate_vec2d(const std::vector<Vec<double>>& rows);

struct PyArray;

// Runs f(const PyArray&) on an Array argument borrowed for reading; an Array
// exclusively borrowed elsewhere is the fault "Already mutably borrowed".
template <class F>
auto with_array_arg(PyObject* o, F&& f) -> decltype(f(std::declval<const PyArray&>()));

class ArrayLike {
public:
    enum class Kind { Array, NumPy, Buffer, Float, List, NestedList, Int };

    // Recognises `value`; ValueError "Expected Array, NumPy array, list, or scalar"
    // when it is none of the accepted kinds.
    static ArrayLike extract(PyObject* value);

    Kind kind() const { return kind_; }
    // The Python object behind an Array, NumPy or Buffer value.
    PyObject* object() const { return obj_.get(); }

    NdArray<double> into_ndarray() &&;
    NdArray<float> into_f32_ndarray() &&;
    NdArray<int64_t> into_i64_ndarray() &&;
    // float32 for a float32 Array or NumPy array, float64 otherwise.
    FloatNdArray into_float_ndarray() &&;
    // A (rows, dim) query matrix; a one-dimensional input of length dim is one row.
    NdArray<double> into_spatial_query_ndarray(uint64_t dim) &&;
    NdArray<float> into_f32_spatial_query_ndarray(uint64_t dim) &&;

    std::size_t ndim() const;
    bool is_f32() const;

    // The value of a Float or Int (an Int converted to the nearest double).
    double scalar() const { return kind_ == Kind::Int ? double(i_) : f_; }
    bool is_scalar() const { return kind_ == Kind::Int || kind_ == Kind::Float; }

private:
    ArrayLike(Kind k) : kind_(k) {}

    Kind kind_;
    Ref obj_;
    double f_ = 0;
    int64_t i_ = 0;
    Vec<double> list_;
    std::vector<Vec<double>> rows_;
};

}  // namespace qm::py

#include "python/array.h"

namespace qm::py {

// ArrayLike, once per index of a pack.
template <std::size_t>
using ArrayLikeAt = ArrayLike;

// An entry point whose parameters are all array-like values: each extracted in
// parameter order (a TypeError names the one refused) before anything is
// converted, then f(ArrayLike&&...) converts them and computes.
template <std::size_t N, class F>
PyObject* array_like_entry(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           F&& f) {
    return trampoline([&] {
        Args p(sig, args, nargs, kwnames);
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            // A braced list is evaluated left to right.
            std::tuple<ArrayLikeAt<I>...> values{arg(p, I, ArrayLike::extract)...};
            return std::apply(f, std::move(values));
        }(std::make_index_sequence<N>{});
    });
}

template <class F>
auto with_array_arg(PyObject* o, F&& f) -> decltype(f(std::declval<const PyArray&>())) {
    std::optional<Shared<PyArray>> a;
    try {
        a.emplace(o);
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::RuntimeError) fault("Already mutably borrowed");
        throw;
    }
    return f(**a);
}

}  // namespace qm::py
