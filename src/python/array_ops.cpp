// Array arithmetic operators (+ - * / with their reflected forms, unary minus),
// the six rich comparisons, the power operator and the matrix product.
//
// The result element type follows tables that are not symmetric: a float32
// receiver keeps float32 only with a float32 array operand (paired by position)
// or in the reflected forms; an int64 receiver keeps int64 only in + - * with a
// Python int or an int64 Array; / never gives int64.
#include <cmath>

#include "linalg/basic.h"
#include "ops/arithmetic.h"
#include "ops/scalar.h"
#include "python/array.h"
#include "python/array_like.h"
#include "python/array_methods.h"

namespace qm::py {

bool is_int64_array(const ArrayLike& v) {
    return v.kind() == ArrayLike::Kind::Array &&
           with_array_arg(v.object(), [](const PyArray& a) { return a.dtype() == DType::Int64; });
}

namespace {

// ArrayLike::extract, or nothing (an ordinary error discarded).
std::optional<ArrayLike> try_extract(PyObject* o) {
    try {
        return ArrayLike::extract(o);
    } catch (const PythonError&) {
        if (!clear_ordinary_error()) throw;
    } catch (const Error&) {
    }
    return std::nullopt;
}

// ------------------------------------------------------------ forward

// Calls f(y) with the operand as an NdArray<U>: an Array of element type U is
// read in place (borrowed for the call), anything else goes through `convert`.
template <class U, class F, class Convert>
auto with_operand(ArrayLike&& other, Convert&& convert, F&& f) {
    if (other.kind() == ArrayLike::Kind::Array) {
        auto direct = with_array_arg(other.object(), [&](const PyArray& b) -> std::optional<decltype(f(std::declval<const NdArray<U>&>()))> {
            if (const auto* y = std::get_if<NdArray<U>>(&b.data)) return f(*y);
            return std::nullopt;
        });
        if (direct) return std::move(*direct);
    }
    return f(convert(std::move(other)));
}

NdArray<double> converted_f64(ArrayLike&& v) { return std::move(v).into_ndarray(); }
NdArray<float> converted_f32(ArrayLike&& v) { return std::move(v).into_f32_ndarray(); }
NdArray<int64_t> converted_i64(ArrayLike&& v) { return std::move(v).into_i64_ndarray(); }

// The converted float64 copy of a receiver, combined in place with the operand.
template <class T>
NdArray<double> mixed(const NdArray<T>& x, ArrayLike&& other, BinOp op) {
    NdArray<double> copy = astype<double>(x);
    if (other.is_scalar()) return scalar_op_inplace(std::move(copy), other.scalar(), op);
    return with_operand<double>(std::move(other), converted_f64,
                                [&](const NdArray<double>& y) { return binary_op_inplace(std::move(copy), y, op); });
}

PyObject* forward(const PyArray& recv, ArrayLike&& other, BinOp op) {
    switch (recv.dtype()) {
        case DType::Float64: {
            const auto& x = std::get<NdArray<double>>(recv.data);
            if (other.is_scalar()) return PyArray::wrap(scalar_op_copy(x, other.scalar(), op));
            return PyArray::wrap(with_operand<double>(std::move(other), converted_f64, [&](const NdArray<double>& y) {
                return binary_op_copy(x, y, op);
            }));
        }
        case DType::Float32: {
            const auto& x = std::get<NdArray<float>>(recv.data);
            if (other.is_f32())
                return PyArray::wrap(with_operand<float>(std::move(other), converted_f32, [&](const NdArray<float>& y) {
                    return paired_op(x, y, op);
                }));
            return PyArray::wrap(mixed(x, std::move(other), op));
        }
        case DType::Int64: {
            const auto& x = std::get<NdArray<int64_t>>(recv.data);
            bool keeps_int = op != BinOp::Div && (other.kind() == ArrayLike::Kind::Int || is_int64_array(other));
            if (keeps_int)
                return PyArray::wrap(with_operand<int64_t>(std::move(other), converted_i64, [&](const NdArray<int64_t>& y) {
                    return binary_op_copy(x, y, op);
                }));
            return PyArray::wrap(mixed(x, std::move(other), op));
        }
    }
    fault("unknown dtype");
}

PyObject* forward_method(PyObject* self, PyObject* other, BinOp op) {
    return trampoline([&] {
        auto recv = try_borrow_array(self);  // nothing: NotImplemented
        if (!recv) return not_implemented();
        auto value = try_extract(other);
        if (!value) return not_implemented();
        (*recv)->check_alive();
        return forward(**recv, std::move(*value), op);
    });
}

// ------------------------------------------------------------ reflected

PyObject* reflected_method(PyObject* self, PyObject* other, BinOp op) {
    return trampoline([&] {
        auto recv = try_borrow_array(self);  // nothing: NotImplemented
        if (!recv) return not_implemented();
        const PyArray& a = **recv;
        a.check_alive();
        switch (a.dtype()) {
            case DType::Float64:
                return PyArray::wrap(scalar_rop_copy(to_f64(other), std::get<NdArray<double>>(a.data), op));
            case DType::Float32: {
                float s = convert_element<float>(to_f64(other));
                return PyArray::wrap(scalar_rop_copy(s, std::get<NdArray<float>>(a.data), op));
            }
            case DType::Int64: {
                const auto& x = std::get<NdArray<int64_t>>(a.data);
                if (op != BinOp::Div) {
                    try {
                        int64_t n = to_i64(other);
                        return PyArray::wrap(scalar_rop_copy(n, x, op));
                    } catch (const PythonError&) {
                        if (!clear_ordinary_error()) throw;
                    }
                }
                double s = to_f64(other);
                return PyArray::wrap(detail::with_binop<double>(op, [&]<BinOp Op>() {
                    return map<double>(x, [s](int64_t v) { return detail::apply<Op>(s, double(v)); });
                }));
            }
        }
        fault("unknown dtype");
    });
}

// The number slot: the forward method, then the reflected one on NotImplemented.
template <BinOp Op>
PyObject* number_slot(PyObject* left, PyObject* right) {
    PyObject* r = forward_method(left, right, Op);
    if (r != Py_NotImplemented) return r;
    Py_DECREF(r);
    return reflected_method(right, left, Op);
}

PyObject* array_negative(PyObject* self) {
    return trampoline([&] {
        LiveArray a(self);
        return a->visit([](const auto& x) { return PyArray::wrap(negate(x)); });
    });
}

// ------------------------------------------------------------ comparisons

// Pairs the receiver with an Array operand read in place.
template <class T>
PyObject* compare_with_array(const NdArray<T>& x, PyObject* other, CmpOp op, bool float_only) {
    return with_array_arg(other, [&](const PyArray& b) {
        if (float_only && b.dtype() == DType::Int64) type_error("expected float array; got integer array");
        return b.visit([&](const auto& y) { return PyArray::wrap(compare_paired(x, y, op)); });
    });
}

PyObject* compare(const PyArray& recv, ArrayLike&& other, CmpOp op) {
    return recv.visit([&](const auto& x) -> PyObject* {
        using T = typename std::decay_t<decltype(x)>::value_type;
        if (other.is_scalar()) return PyArray::wrap(compare_scalar(x, other.scalar(), op));
        if (other.kind() == ArrayLike::Kind::Array)
            return compare_with_array(x, other.object(), op, std::is_same_v<T, float>);
        if constexpr (std::is_same_v<T, int64_t>)
            return PyArray::wrap(compare_paired(x, std::move(other).into_i64_ndarray(), op));
        else
            return PyArray::wrap(compare_paired(x, std::move(other).into_ndarray(), op));
    });
}

PyObject* array_richcompare(PyObject* self, PyObject* other, int op) {
    return trampoline([&] {
        auto recv = try_borrow_array(self);  // nothing: NotImplemented
        if (!recv) return not_implemented();
        auto value = try_extract(other);
        if (!value || op < 0 || op > 5) return not_implemented();
        (*recv)->check_alive();
        return compare(**recv, std::move(*value), CmpOp(op));
    });
}

// ------------------------------------------------------------ power
//
// `**` never broadcasts: an array operand is paired with the receiver by
// position and the result has the receiver's shape. float32 receivers compute
// in single precision (powf), the others give float64.

// A modulo that pow(a, b, m) may pass along: None, absent, or an int64.
bool modulo_accepted(PyObject* m) {
    if (!m || m == Py_None) return true;
    try {
        (void)to_i64(m);
        return true;
    } catch (const PythonError&) {
        if (!clear_ordinary_error()) throw;
    }
    return false;
}

// x ** y paired by position, y an Array's own elements converted to double.
template <class T>
NdArray<double> pow_paired_array(const NdArray<T>& x, PyObject* other) {
    return with_array_arg(other, [&](const PyArray& b) {
        return b.visit([&](const auto& y) {
            return paired_map<double>(x, y, [](T v, auto w) { return std::pow(double(v), double(w)); });
        });
    });
}

template <class T>
NdArray<double> pow_wide(const NdArray<T>& x, ArrayLike&& other) {
    if (other.is_scalar()) {
        const double s = other.scalar();
        return map<double>(x, [s](T v) { return std::pow(double(v), s); });
    }
    if (other.kind() == ArrayLike::Kind::Array) return pow_paired_array(x, other.object());
    const NdArray<double> y = std::move(other).into_ndarray();
    return paired_map<double>(x, y, [](T v, double w) { return std::pow(double(v), w); });
}

NdArray<float> pow_single(const NdArray<float>& x, ArrayLike&& other) {
    if (other.is_scalar()) {
        // An int beyond 2^53 may round twice here (through double), but every
        // float32 that large is an even whole number, so no power can tell.
        const float s = convert_element<float>(other.scalar());
        return map<float>(x, [s](float v) { return std::pow(v, s); });
    }
    const NdArray<double> y = std::move(other).into_ndarray();
    return paired_map<float>(x, y, [](float v, double w) { return std::pow(v, convert_element<float>(w)); });
}

PyObject* pow_method(PyObject* self, PyObject* other, PyObject* modulo) {
    return trampoline([&] {
        auto recv = try_borrow_array(self);
        if (!recv) return not_implemented();
        auto value = try_extract(other);
        if (!value || !modulo_accepted(modulo)) return not_implemented();
        (*recv)->check_alive();
        return (*recv)->visit([&](const auto& x) {
            using T = typename std::decay_t<decltype(x)>::value_type;
            if constexpr (std::is_same_v<T, float>) return PyArray::wrap(pow_single(x, std::move(*value)));
            else return PyArray::wrap(pow_wide(x, std::move(*value)));
        });
    });
}

// s ** x for a number s on the left.
PyObject* rpow_method(PyObject* self, PyObject* other, PyObject* modulo) {
    return trampoline([&] {
        auto recv = try_borrow_array(self);
        if (!recv || !modulo_accepted(modulo)) return not_implemented();
        (*recv)->check_alive();
        double s;
        try {
            s = to_f64(other);
        } catch (const PythonError&) {
            if (!clear_ordinary_error()) throw;
            s = double(to_i64(other));
        }
        return (*recv)->visit([&](const auto& x) {
            using T = typename std::decay_t<decltype(x)>::value_type;
            if constexpr (std::is_same_v<T, double>) {
                return PyArray::wrap(pow_base(s, x));
            } else if constexpr (std::is_same_v<T, float>) {
                const float sf = convert_element<float>(s);
                return PyArray::wrap(map<float>(x, [sf](float v) { return std::pow(sf, v); }));
            } else {
                return PyArray::wrap(map<double>(x, [s](int64_t v) { return std::pow(s, double(v)); }));
            }
        });
    });
}

PyObject* power_slot(PyObject* left, PyObject* right, PyObject* modulo) {
    PyObject* r = pow_method(left, right, modulo);
    if (r != Py_NotImplemented) return r;
    Py_DECREF(r);
    return rpow_method(right, left, modulo);
}

// ------------------------------------------------------------ matrix product

// Two float64 or two float32 arrays; every other pair is refused.
PyObject* matmul_arrays(const PyArray& a, const PyArray& b) {
    const auto* a32 = std::get_if<NdArray<float>>(&a.data);
    const auto* b32 = std::get_if<NdArray<float>>(&b.data);
    if (a32 && b32) return PyArray::wrap(matmul(*a32, *b32));
    const auto* a64 = std::get_if<NdArray<double>>(&a.data);
    const auto* b64 = std::get_if<NdArray<double>>(&b.data);
    if (!a64 || !b64) type_error("operation not supported for non-float64 arrays");
    return PyArray::wrap(matmul(*a64, *b64));
}

// `a @ b`: an Array on the right only; no reflected form.
PyObject* matmul_slot(PyObject* left, PyObject* right) {
    return trampoline([&] {
        auto recv = try_borrow_array(left);
        if (!recv) return not_implemented();
        auto operand = try_borrow_array(right);
        if (!operand) return not_implemented();
        (*recv)->check_alive();
        return matmul_arrays(**recv, **operand);
    });
}

PyObject* matmul_method(const Signature<1>& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return trampoline([&] {
        Args p(sig, args, nargs, kwnames);
        Shared<PyArray> a(self);
        Shared<PyArray> b = arg(p, 0, [](PyObject* o) { return Shared<PyArray>(o); });
        a->check_alive();
        return matmul_arrays(*a, *b);
    });
}

}  // namespace

PyObject* array_matmul(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return matmul_method(kArrayMatmulSig, self, args, nargs, kwnames);
}

PyObject* array_dot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return matmul_method(kArrayDotSig, self, args, nargs, kwnames);
}

std::vector<PyType_Slot> array_operator_slots() {
    return {
        QM_SLOT(Py_nb_negative, array_negative),
        QM_SLOT(Py_tp_richcompare, array_richcompare),
        QM_SLOT(Py_nb_add, number_slot<BinOp::Add>),
        QM_SLOT(Py_nb_subtract, number_slot<BinOp::Sub>),
        QM_SLOT(Py_nb_multiply, number_slot<BinOp::Mul>),
        QM_SLOT(Py_nb_true_divide, number_slot<BinOp::Div>),
        QM_SLOT(Py_nb_power, power_slot),
        QM_SLOT(Py_nb_matrix_multiply, matmul_slot),
    };
}

}  // namespace qm::py
