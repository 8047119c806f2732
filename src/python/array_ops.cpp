// Array arithmetic operators (+ - * / with their reflected forms, unary minus)
// and the six rich comparisons.
//
// The result element type follows tables that are not symmetric: a float32
// receiver keeps float32 only with a float32 array operand (paired by position)
// or in the reflected forms; an int64 receiver keeps int64 only in + - * with a
// Python int or an int64 Array; / never gives int64.
#include "ops/arithmetic.h"
#include "ops/scalar.h"
#include "python/array.h"
#include "python/array_like.h"

namespace qm::py {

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

bool is_int64_array(const ArrayLike& v) {
    return v.kind() == ArrayLike::Kind::Array &&
           with_array_arg(v.object(), [](const PyArray& a) { return a.dtype() == DType::Int64; });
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

}  // namespace

std::vector<PyType_Slot> array_operator_slots() {
    return {
        QM_SLOT(Py_nb_negative, array_negative),
        QM_SLOT(Py_tp_richcompare, array_richcompare),
        QM_SLOT(Py_nb_add, number_slot<BinOp::Add>),
        QM_SLOT(Py_nb_subtract, number_slot<BinOp::Sub>),
        QM_SLOT(Py_nb_multiply, number_slot<BinOp::Mul>),
        QM_SLOT(Py_nb_true_divide, number_slot<BinOp::Div>),
    };
}

}  // namespace qm::py
