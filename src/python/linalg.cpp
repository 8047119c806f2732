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

NdArray<double> as_f64(FloatNdArray&& v) {
    if (auto* x = std::get_if<NdArray<double>>(&v)) return std::move(*x);
    return astype<double>(std::get<NdArray<float>>(v));
}

// f(a, b) in float32 when both operands converted to float32, else in float64
// (a float32 operand widened).
template <class F>
PyObject* float_pair(ArrayLike&& a, ArrayLike&& b, F&& f) {
    FloatNdArray x = std::move(a).into_float_ndarray();
    FloatNdArray y = std::move(b).into_float_ndarray();
    auto* x32 = std::get_if<NdArray<float>>(&x);
    auto* y32 = std::get_if<NdArray<float>>(&y);
    if (x32 && y32) return PyArray::wrap(f(*x32, *y32));
    return PyArray::wrap(f(as_f64(std::move(x)), as_f64(std::move(y))));
}

PyObject* pair(NdArray<double>&& first, NdArray<double>&& second) {
    Ref a = Ref::steal(PyArray::wrap(std::move(first)));
    Ref b = Ref::steal(PyArray::wrap(std::move(second)));
    return check(PyTuple_Pack(2, a.get(), b.get()));
}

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
    return array_like_entry(sig, args, nargs, kwnames, [&](ArrayLike&& a) { return f(std::move(a).into_ndarray()); });
}

PyObject* linalg_matmul(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("matmul", 2, "a", "b");
    return product(sig, args, nargs, kwnames, [](const auto& x, const auto& y) { return matmul(x, y); });
}

PyObject* linalg_dot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("dot", 2, "a", "b");
    return product(sig, args, nargs, kwnames, [](const auto& x, const auto& y) { return matmul(x, y); });
}

PyObject* linalg_outer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("outer", 2, "a", "b");
    return product(sig, args, nargs, kwnames, [](const auto& x, const auto& y) { return outer(x, y); });
}

PyObject* linalg_transpose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("transpose", 1, "a");
    return array_like_entry(sig, args, nargs, kwnames, [](ArrayLike&& a) {
        return std::visit([](const auto& x) { return PyArray::wrap(transpose(x)); },
                          std::move(a).into_float_ndarray());
    });
}

PyObject* linalg_diagonal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("diagonal", 1, "a", "k");
    return trampoline([&] {
        Args p(sig, args, nargs, kwnames);
        ArrayLike a = arg(p, 0, ArrayLike::extract);
        const int64_t k = opt_arg(p, 1, to_i64).value_or(0);
        return std::visit(
            [k](const auto& x) {
                if (x.ndim() != 2) value_error("diagonal requires a 2D array");
                return PyArray::wrap(diagonal(x, k));
            },
            std::move(a).into_float_ndarray());
    });
}

PyObject* linalg_cholesky(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("cholesky", 1, "a");
    return on_matrix(sig, args, nargs, kwnames, [](NdArray<double>&& x) { return PyArray::wrap(cholesky(x)); });
}

PyObject* linalg_qr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("qr", 1, "a");
    return on_matrix(sig, args, nargs, kwnames, [](NdArray<double>&& x) { return pair(qr(x)); });
}

PyObject* linalg_eig(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("eig", 1, "a");
    return on_matrix(sig, args, nargs, kwnames,
                     [](NdArray<double>&& x) { return pair(eig_with_params(x, 1000, 1e-10)); });
}

PyObject* linalg_eig_with_params(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("eig_with_params", 1, "a", "max_iter", "tol");
    return trampoline([&] {
        Args p(sig, args, nargs, kwnames);
        ArrayLike a = arg(p, 0, ArrayLike::extract);
        // Defaults only when left out: None does not convert.
        const uint64_t max_iter = p[1] ? arg(p, 1, to_u64) : 1000;
        const double tol = p[2] ? arg(p, 2, to_f64) : 1e-10;
        return pair(eig_with_params(std::move(a).into_ndarray(), max_iter, tol));
    });
}

PyObject* linalg_eigvals(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("eigvals", 1, "a");
    return on_matrix(sig, args, nargs, kwnames, [](NdArray<double>&& x) { return PyArray::wrap(eigvals(x)); });
}

// b - A x, by the broadcasting subtraction.
NdArray<double> residual(const NdArray<double>& a, const NdArray<double>& b, const NdArray<double>& x) {
    return binary_op_copy(b, matmul(a, x), BinOp::Sub);
}

PyObject* linalg_lstsq(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("lstsq", 2, "a", "b");
    return trampoline([&] {
        Args p(sig, args, nargs, kwnames);
        ArrayLike av = arg(p, 0, ArrayLike::extract);
        ArrayLike bv = arg(p, 1, ArrayLike::extract);
        const NdArray<double> a = std::move(av).into_ndarray();
        const NdArray<double> b = std::move(bv).into_ndarray();
        NdArray<double> x = least_squares(a, b);
        NdArray<double> r = residual(a, b, x);
        return pair(std::move(x), std::move(r));
    });
}

PyObject* linalg_weighted_lstsq(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("weighted_lstsq", 3, "a", "b", "weights");
    return trampoline([&] {
        Args p(sig, args, nargs, kwnames);
        ArrayLike av = arg(p, 0, ArrayLike::extract);
        ArrayLike bv = arg(p, 1, ArrayLike::extract);
        ArrayLike wv = arg(p, 2, ArrayLike::extract);
        const NdArray<double> a = std::move(av).into_ndarray();
        const NdArray<double> b = std::move(bv).into_ndarray();
        const NdArray<double> w = std::move(wv).into_ndarray();
        NdArray<double> x = weighted_least_squares(a, b, w);
        NdArray<double> r = residual(a, b, x);
        // Entry (row) i of the residual times the root of weight i.
        const Vec<double> roots = weight_roots(w);
        std::span<double> rv = r.as_mut_slice();
        const std::size_t width = roots.empty() ? 0 : rv.size() / roots.size();
        for (std::size_t i = 0; i < roots.size(); ++i)
            for (std::size_t l = 0; l < width; ++l) rv[i * width + l] = rv[i * width + l] * roots[i];
        return pair(std::move(x), std::move(r));
    });
}

PyMethodDef kFunctions[] = {
    QM_FAST("matmul", linalg_matmul, "matmul(a, b)"),
    QM_FAST("dot", linalg_dot, "dot(a, b)"),
    QM_FAST("transpose", linalg_transpose, "transpose(a)"),
    QM_FAST("cholesky", linalg_cholesky, "cholesky(a)"),
    QM_FAST("qr", linalg_qr, "qr(a)"),
    QM_FAST("eig", linalg_eig, "eig(a)"),
    QM_FAST("eig_with_params", linalg_eig_with_params, "eig_with_params(a, max_iter=1000, tol=1e-10)"),
    QM_FAST("eigvals", linalg_eigvals, "eigvals(a)"),
    QM_FAST("diagonal", linalg_diagonal, "diagonal(a, k=None)"),
    QM_FAST("outer", linalg_outer, "outer(a, b)"),
    QM_FAST("lstsq", linalg_lstsq, "lstsq(a, b)"),
    QM_FAST("weighted_lstsq", linalg_weighted_lstsq, "weighted_lstsq(a, b, weights)"),
    QM_END_METHODS,
};

}  // namespace

void register_linalg(PyObject* module) { add_functions(module, kFunctions); }

}  // namespace qm::py
