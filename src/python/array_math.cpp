// Array element-wise math and whole-array reductions. One entry template each
// for the maps and the reductions: a single dtype dispatch, then typed code.
// float64 data is read in place (a view gathered once where flat data is
// needed); float32 data is mapped in single precision or widened, method by
// method; int64 data is refused by everything but mode.
#include <cmath>
#include <limits>
#include <optional>

#include "array/element.h"
#include "ops/scalar.h"
#include "python/array_like.h"
#include "python/array_methods.h"
#include "stats/stats.h"

namespace qm::py {

namespace {

// The result of an empty float64 mean, max or min; the float32 path does not use it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Raises a TypeError naming the method and never returns, so an int64 branch of a dispatching
// lambda needs no return value.
[[noreturn]] void integer_refused(const char* method) {
    type_error(format("{} not supported for integer arrays", method));
}

// The array itself when its storage can be read flat, else its row-major copy.
template <class T>
class Flat {
public:
    // Copies only when the array is a view. The class keeps a reference to `a`, so a Flat must not
    // outlive the array it was built from.
    explicit Flat(const NdArray<T>& a) : a_(a) {
        if (a.is_view()) copy_.emplace(a.to_contiguous());
    }
    const NdArray<T>& get() const { return copy_ ? *copy_ : a_; }

private:
    std::optional<NdArray<T>> copy_;
    const NdArray<T>& a_;
};

// A float64 copy of float32 data, for the methods that compute in double precision.
NdArray<double> widened(const NdArray<float>& a) { return astype<double>(a); }

// ------------------------------------------------------------ element-wise

constexpr const char* kMapNames[] = {"sin", "cos", "tan", "arcsin", "arccos", "arctan",
                                     "exp", "log", "sqrt", "abs", "sign"};

// One instantiation per UnaryFn. The refusal message indexes kMapNames by the enumerator's value,
// so that table's order must follow UnaryFn's.
template <UnaryFn Fn>
PyObject* elementwise(PyObject* self, PyObject*) {
    return trampoline([&] {
        // The explicit PyObject* return type lets the int64 branch, which only throws, share the
        // lambda with the returning branches.
        return LiveArray(self)->visit([](const auto& x) -> PyObject* {
            using T = typename std::decay_t<decltype(x)>::value_type;
            if constexpr (std::is_same_v<T, int64_t>) integer_refused(kMapNames[int(Fn)]);
            else return PyArray::wrap(unary_map(x, Fn));
        });
    });
}

// ------------------------------------------------------------- reductions

constexpr const char* kReductionNames[] = {"sum", "mean", "var", "std", "median", "max", "min", "any", "all"};

// float32 data: sum and mean widen element by element, max, min, any and all
// stay in float32 (an empty array's max is -inf, its min +inf), the rest run
// on a widened copy.
PyObject* reduce_f32(Reduction r, const NdArray<float>& a) {
    // The data is read flat through this slice even when the receiver is a view.
    const ContiguousSlice<float> x = a.as_contiguous_slice();
    switch (r) {
        case Reduction::Sum: return from_f64(sum_of(x.span()));
        // The sum is accumulated in double precision and divided by the element count without an
        // empty check. Unlike reduce_f64, this path does not map an empty array to NaN.
        case Reduction::Mean: return from_f64(sum_of(x.span()) / static_cast<double>(x.size()));
        // The maximum and minimum are found in float32 and only then widened, so the returned
        // value is exactly one of the elements.
        case Reduction::Max: return from_f64(double(max_of(x.span())));
        case Reduction::Min: return from_f64(double(min_of(x.span())));
        case Reduction::Any: return from_bool(any_nonzero(x.span()));
        case Reduction::All: return from_bool(all_nonzero(x.span()));
        // Var, Std and Median take a float64 copy and reuse the float64 code.
        default: return reduce_f64(r, widened(a));
    }
}

// The names table matches the Reduction enum's order. For example, Reduction::Median has the value
// 4, which indexes "median" in kReductionNames.
template <Reduction R>
PyObject* reduction(PyObject* self, PyObject*) {
    return trampoline([&] {
        return LiveArray(self)->visit([](const auto& x) -> PyObject* {
            using T = typename std::decay_t<decltype(x)>::value_type;
            if constexpr (std::is_same_v<T, int64_t>) integer_refused(kReductionNames[int(R)]);
            else if constexpr (std::is_same_v<T, float>) return reduce_f32(R, x);
            else return reduce_f64(R, x);
        });
    });
}

}  // namespace

// The first switch handles the reductions that need the array itself or a flat copy of it. The
// second switch handles those that read a contiguous slice.
PyObject* reduce_f64(Reduction r, const NdArray<double>& a) {
    const uint64_t n = a.size();
    switch (r) {
        // Flat copies only a view, and the temporary lives until the end of the full expression,
        // so var always reads row-major data.
        case Reduction::Var: return from_f64(var(Flat<double>(a).get()));
        case Reduction::Std: return from_f64(std::sqrt(var(Flat<double>(a).get())));
        // The median takes the array as it is, view or not.
        case Reduction::Median: return from_f64(median(a));
        default: break;
    }
    const ContiguousSlice<double> x = a.as_contiguous_slice();
    switch (r) {
        case Reduction::Sum: return from_f64(sum_of(x.span()));
        // An empty array gives NaN for mean, max and min. Sum, any and all return whatever sum_of,
        // any_nonzero and all_nonzero give for no elements.
        case Reduction::Mean: return from_f64(n == 0 ? kNaN : sum_of(x.span()) / static_cast<double>(n));
        case Reduction::Max: return from_f64(n == 0 ? kNaN : max_of(x.span()));
        case Reduction::Min: return from_f64(n == 0 ? kNaN : min_of(x.span()));
        case Reduction::Any: return from_bool(any_nonzero(x.span()));
        case Reduction::All: return from_bool(all_nonzero(x.span()));
        default: fault("unknown reduction");
    }
}

PyObject* array_sin(PyObject* self, PyObject* o) { return elementwise<UnaryFn::Sin>(self, o); }
PyObject* array_cos(PyObject* self, PyObject* o) { return elementwise<UnaryFn::Cos>(self, o); }
PyObject* array_exp(PyObject* self, PyObject* o) { return elementwise<UnaryFn::Exp>(self, o); }
PyObject* array_sqrt(PyObject* self, PyObject* o) { return elementwise<UnaryFn::Sqrt>(self, o); }
PyObject* array_tan(PyObject* self, PyObject* o) { return elementwise<UnaryFn::Tan>(self, o); }
PyObject* array_arcsin(PyObject* self, PyObject* o) { return elementwise<UnaryFn::Arcsin>(self, o); }
PyObject* array_arccos(PyObject* self, PyObject* o) { return elementwise<UnaryFn::Arccos>(self, o); }
PyObject* array_arctan(PyObject* self, PyObject* o) { return elementwise<UnaryFn::Arctan>(self, o); }
PyObject* array_log(PyObject* self, PyObject* o) { return elementwise<UnaryFn::Log>(self, o); }
PyObject* array_abs(PyObject* self, PyObject* o) { return elementwise<UnaryFn::Abs>(self, o); }
PyObject* array_sign(PyObject* self, PyObject* o) { return elementwise<UnaryFn::Sign>(self, o); }

// Both bounds are converted from Python numbers before the array is checked, so a bad argument is
// reported before a dead receiver.
PyObject* array_clip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(kArrayClipSig, args, nargs, kwnames);
        Shared<PyArray> a(self);
        const double lo = arg(p, 0, to_f64), hi = arg(p, 1, to_f64);
        a->check_alive();
        return a->visit([&](const auto& x) -> PyObject* {
            using T = typename std::decay_t<decltype(x)>::value_type;
            // A float32 receiver is clipped against bounds converted to float32, so the result
            // stays float32.
            if constexpr (std::is_same_v<T, int64_t>) integer_refused("clip");
            else if constexpr (std::is_same_v<T, float>)
                return PyArray::wrap(clip(x, convert_element<float>(lo), convert_element<float>(hi)));
            else return PyArray::wrap(clip(x, lo, hi));
        });
    });
}

PyObject* array_sum(PyObject* self, PyObject* o) { return reduction<Reduction::Sum>(self, o); }
PyObject* array_mean(PyObject* self, PyObject* o) { return reduction<Reduction::Mean>(self, o); }
PyObject* array_var(PyObject* self, PyObject* o) { return reduction<Reduction::Var>(self, o); }
PyObject* array_std(PyObject* self, PyObject* o) { return reduction<Reduction::Std>(self, o); }
PyObject* array_median(PyObject* self, PyObject* o) { return reduction<Reduction::Median>(self, o); }
PyObject* array_max(PyObject* self, PyObject* o) { return reduction<Reduction::Max>(self, o); }
PyObject* array_min(PyObject* self, PyObject* o) { return reduction<Reduction::Min>(self, o); }
PyObject* array_any(PyObject* self, PyObject* o) { return reduction<Reduction::Any>(self, o); }
PyObject* array_all(PyObject* self, PyObject* o) { return reduction<Reduction::All>(self, o); }

// The most frequent element, for every dtype: float32 on a widened copy.
PyObject* array_mode(PyObject* self, PyObject*) {
    // Unlike the other reductions, mode accepts int64 data and returns a Python int for it, read
    // through Flat.
    return trampoline([&] {
        return LiveArray(self)->visit([](const auto& x) -> PyObject* {
            using T = typename std::decay_t<decltype(x)>::value_type;
            // For a float32 receiver, widened already yields a fresh contiguous copy, so no Flat
            // is needed there.
            if constexpr (std::is_same_v<T, int64_t>) return from_i64(mode(Flat<int64_t>(x).get()));
            else if constexpr (std::is_same_v<T, float>) return from_f64(mode(widened(x)));
            else return from_f64(mode(Flat<double>(x).get()));
        });
    });
}

// Levels of a quantile call: one Python number, or any array-like of levels.
PyObject* quantile_of(const NdArray<double>& data, ArrayLike&& q) {
    // A scalar level gives one Python float. For example, q=0.5 returns the median as a float.
    if (q.is_scalar()) return from_f64(quantile(data, q.scalar()));
    // Any other level input is converted to float64 and read flat, one result per level. For
    // example, [0.25, 0.75] yields an Array of two values.
    const NdArray<double> levels = std::move(q).into_ndarray();
    const ContiguousSlice<double> l = levels.as_contiguous_slice();
    return PyArray::wrap(quantiles(data, l.span()));
}

// The levels are extracted before the receiver is checked alive, mirroring array_clip's order of
// steps.
PyObject* array_quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(kArrayQuantileSig, args, nargs, kwnames);
        Shared<PyArray> a(self);
        ArrayLike q = arg(p, 0, ArrayLike::extract);
        a->check_alive();
        return a->visit([&](const auto& x) -> PyObject* {
            using T = typename std::decay_t<decltype(x)>::value_type;
            // A float32 receiver is widened, so its quantiles are computed in float64 and returned
            // as float64.
            if constexpr (std::is_same_v<T, int64_t>) integer_refused("quantile");
            else if constexpr (std::is_same_v<T, float>) return quantile_of(widened(x), std::move(q));
            else return quantile_of(x, std::move(q));
        });
    });
}

}  // namespace qm::py
