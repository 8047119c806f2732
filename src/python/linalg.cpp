// The linalg submodule: matrix products, decompositions and least squares on
// any array-like input. Every function extracts all its array arguments, then
// converts its scalar parameters, then converts the arrays in parameter order,
// then runs one core operation.
#include "linalg/basic.h"
#include "linalg/decomposition.h"
#include "linalg/solve.h"
#include "ops/arithmetic.h"
#include "ops/scalar.h"
#include "python/array.h"
#include "python/array_like.h"
#include "python/modules.h"

namespace qm::py {

namespace {

// A float64 array is moved out without a copy; a float32 one is converted by `astype`.
NdArray<double> as_f64(FloatNdArray&& v) {
    if (auto* x = std::get_if<NdArray<double>>(&v)) return std::move(*x);
    return astype<double>(std::get<NdArray<float>>(v));
}

// f(a, b) in float32 when both operands converted to float32, else in float64
// (a float32 operand widened).
template <class F>
PyObject* float_pair(ArrayLike&& a, ArrayLike&& b, F&& f) {
    // `a` converts before `b`, so an error in `a` is the one reported.
    FloatNdArray x = std::move(a).into_float_ndarray();
    FloatNdArray y = std::move(b).into_float_ndarray();
    auto* x32 = std::get_if<NdArray<float>>(&x);
    auto* y32 = std::get_if<NdArray<float>>(&y);
    // Only both-float32 stays float32: a float32 `a` with a float64 `b` widens `a` and computes in
    // float64.
    if (x32 && y32) return PyArray::wrap(f(*x32, *y32));
    return PyArray::wrap(f(as_f64(std::move(x)), as_f64(std::move(y))));
}

PyObject* pair(NdArray<double>&& first, NdArray<double>&& second) {
    // Each wrapped array is owned by a Ref, so if the second wrap or PyTuple_Pack fails, nothing
    // created so far leaks; PyTuple_Pack takes its own references and the Refs drop theirs.
    Ref a = Ref::steal(PyArray::wrap(std::move(first)));
    Ref b = Ref::steal(PyArray::wrap(std::move(second)));
    return check(PyTuple_Pack(2, a.get(), b.get()));
}

// For decompositions that return their two arrays as a std::pair.
PyObject* pair(std::pair<NdArray<double>, NdArray<double>>&& p) { return pair(std::move(p.first), std::move(p.second)); }

// The two-operand products: a, then b, as float arrays.
template <class F>
PyObject* product(const Signature<2>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, F&& f) {
    return array_like_entry(sig, args, nargs, kwnames,
                            [&](ArrayLike&& a, ArrayLike&& b) { return float_pair(std::move(a), std::move(b), f); });
}

// The one-matrix float64 operations.
template <class F>
PyObject* on_matrix(const Signature<1>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, F&& f) {
    // `into_ndarray` yields float64, so these operations never run in float32.
    return array_like_entry(sig, args, nargs, kwnames, [&](ArrayLike&& a) { return f(std::move(a).into_ndarray()); });
}

constexpr auto kMatmulSig = signature("matmul", "a", "b");

PyObject* linalg_matmul(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return product(kMatmulSig, args, nargs, kwnames, [](const auto& x, const auto& y) { return matmul(x, y); });
}

constexpr auto kDotSig = signature("dot", "a", "b");

PyObject* linalg_dot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // dot shares matmul's core operation; only its signature name differs.
    return product(kDotSig, args, nargs, kwnames, [](const auto& x, const auto& y) { return matmul(x, y); });
}

constexpr auto kOuterSig = signature("outer", "a", "b");

PyObject* linalg_outer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return product(kOuterSig, args, nargs, kwnames, [](const auto& x, const auto& y) { return outer(x, y); });
}

constexpr auto kTransposeSig = signature("transpose", "a");

PyObject* linalg_transpose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Visiting the variant keeps float32 input as float32.
    return array_like_entry(kTransposeSig, args, nargs, kwnames, [](ArrayLike&& a) {
        return std::visit([](const auto& x) { return PyArray::wrap(transpose(x)); },
                          std::move(a).into_float_ndarray());
    });
}

constexpr auto kDiagonalSig = signature("diagonal", "a", opt("k", "None"));

PyObject* linalg_diagonal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(kDiagonalSig, args, nargs, kwnames);
        ArrayLike a = arg(p, 0, ArrayLike::extract);
        // Left out, `k` is 0, the main diagonal.
        const int64_t k = opt_arg(p, 1, to_i64).value_or(0);
        return std::visit(
            [k](const auto& x) {
                // Checked after conversion, so a conversion error comes before the dimension
                // error.
                if (x.ndim() != 2) value_error("diagonal requires a 2D array");
                return PyArray::wrap(diagonal(x, k));
            },
            std::move(a).into_float_ndarray());
    });
}

constexpr auto kCholeskySig = signature("cholesky", "a");

PyObject* linalg_cholesky(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return on_matrix(kCholeskySig, args, nargs, kwnames,
                     [](NdArray<double>&& x) { return PyArray::wrap(cholesky(x)); });
}

constexpr auto kQrSig = signature("qr", "a");

PyObject* linalg_qr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return on_matrix(kQrSig, args, nargs, kwnames, [](NdArray<double>&& x) { return pair(qr(x)); });
}

constexpr auto kEigSig = signature("eig", "a");

PyObject* linalg_eig(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Uses the same iteration limit and tolerance as the defaults of eig_with_params.
    return on_matrix(kEigSig, args, nargs, kwnames,
                     [](NdArray<double>&& x) { return pair(eig_with_params(x, 1000, 1e-10)); });
}

// Defaults only when left out: None does not convert.
constexpr auto kEigWithParamsSig = signature("eig_with_params", "a", opt("max_iter", "1000").none_converted(),
                                             opt("tol", "1e-10").none_converted());

PyObject* linalg_eig_with_params(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(kEigWithParamsSig, args, nargs, kwnames);
        ArrayLike a = arg(p, 0, ArrayLike::extract);
        // With `none_converted`, an explicit None reaches `to_u64` and fails instead of taking the
        // default.
        const uint64_t max_iter = arg(p, 1, to_u64);
        const double tol = arg(p, 2, to_f64);
        return pair(eig_with_params(std::move(a).into_ndarray(), max_iter, tol));
    });
}

constexpr auto kEigvalsSig = signature("eigvals", "a");

PyObject* linalg_eigvals(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return on_matrix(kEigvalsSig, args, nargs, kwnames, [](NdArray<double>&& x) { return PyArray::wrap(eigvals(x)); });
}

// b - A x, by the broadcasting subtraction.
NdArray<double> residual(const NdArray<double>& a, const NdArray<double>& b, const NdArray<double>& x) {
    // For b of shape (m,) and x of shape (n,), matmul gives (m,) and the subtraction is
    // elementwise.
    return binary_op_copy(b, matmul(a, x), BinOp::Sub);
}

constexpr auto kLstsqSig = signature("lstsq", "a", "b");

PyObject* linalg_lstsq(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(kLstsqSig, args, nargs, kwnames);
        ArrayLike av = arg(p, 0, ArrayLike::extract);
        // Both arguments are extracted before either converts, so an extraction error on `b`
        // precedes a conversion error on `a`.
        ArrayLike bv = arg(p, 1, ArrayLike::extract);
        const NdArray<double> a = std::move(av).into_ndarray();
        const NdArray<double> b = std::move(bv).into_ndarray();
        NdArray<double> x = least_squares(a, b);
        NdArray<double> r = residual(a, b, x);
        return pair(std::move(x), std::move(r));
    });
}

constexpr auto kWeightedLstsqSig = signature("weighted_lstsq", "a", "b", "weights");

PyObject* linalg_weighted_lstsq(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(kWeightedLstsqSig, args, nargs, kwnames);
        ArrayLike av = arg(p, 0, ArrayLike::extract);
        ArrayLike bv = arg(p, 1, ArrayLike::extract);
        ArrayLike wv = arg(p, 2, ArrayLike::extract);
        const NdArray<double> a = std::move(av).into_ndarray();
        const NdArray<double> b = std::move(bv).into_ndarray();
        const NdArray<double> w = std::move(wv).into_ndarray();
        // The residual uses the unweighted `a` and `b`; the weighting is applied to it afterwards.
        NdArray<double> x = weighted_least_squares(a, b, w);
        NdArray<double> r = residual(a, b, x);
        // Entry (row) i of the residual times the root of weight i.
        const Vec<double> roots = weight_roots(w);
        std::span<double> rv = r.as_mut_slice();
        // Elements per row of the residual: 6 entries and 3 roots give width 2, so row i covers
        // rv[2i] and rv[2i+1], each scaled by roots[i]. No roots gives width 0 and skips the loop.
        const std::size_t width = roots.empty() ? 0 : rv.size() / roots.size();
        for (std::size_t i = 0; i < roots.size(); ++i)
            for (std::size_t l = 0; l < width; ++l) rv[i * width + l] = rv[i * width + l] * roots[i];
        return pair(std::move(x), std::move(r));
    });
}

// The sentinel QM_END_METHODS marks the end of the table for CPython.
PyMethodDef kFunctions[] = {
    QM_FUNCTION(linalg_matmul, kMatmulSig),
    QM_FUNCTION(linalg_dot, kDotSig),
    QM_FUNCTION(linalg_transpose, kTransposeSig),
    QM_FUNCTION(linalg_cholesky, kCholeskySig),
    QM_FUNCTION(linalg_qr, kQrSig),
    QM_FUNCTION(linalg_eig, kEigSig),
    QM_FUNCTION(linalg_eig_with_params, kEigWithParamsSig),
    QM_FUNCTION(linalg_eigvals, kEigvalsSig),
    QM_FUNCTION(linalg_diagonal, kDiagonalSig),
    QM_FUNCTION(linalg_outer, kOuterSig),
    QM_FUNCTION(linalg_lstsq, kLstsqSig),
    QM_FUNCTION(linalg_weighted_lstsq, kWeightedLstsqSig),
    QM_END_METHODS,
};

}  // namespace

// Throws the first error from adding a function.
void register_linalg(PyObject* module) { add_functions(module, kFunctions); }

}  // namespace qm::py
