// The ProjectionReducer class: dimensionality reduction by a Gaussian random
// projection drawn once, from a seed or from the clock, then applied to rows
// of float64 data; saved, loaded and pickled as its record alone.
#include "python/array.h"
#include "python/array_like.h"
#include "python/array_methods.h"
#include "python/spatial_persist.h"

namespace qm::py {

namespace {

struct PyProjectionReducer {
    static constexpr const char* class_name = "ProjectionReducer";
    static PyTypeObject* type_object() { return reducer_cell().get(); }
    // None until __setstate__ fills an object made by _reconstruct.
    std::optional<ProjectionReducer> state;
};

PyObject* new_reducer(std::optional<ProjectionReducer> r) {
    return new_instance(PyProjectionReducer{std::move(r)});
}

const ProjectionReducer& held(const std::optional<ProjectionReducer>& state) {
    if (!state) value_error("Tree is uninitialized");
    return *state;
}

// projection_type, density and seed, converted in this order from parameter
// `first` on, then the name parsed and the generator made: from the seed, or
// from the clock for a seed absent or None.
struct Drawing {
    ProjectionType type;
    Generator rng;
};

template <std::size_t N>
Drawing drawing_args(const Args<N>& a, std::size_t first) {
    const std::string name = a[first] ? arg(a, first, to_str) : "gaussian";
    const double density = a[first + 1] ? arg(a, first + 1, to_f64) : 0.1;
    const std::optional<uint64_t> seed = opt_arg(a, first + 2, to_u64);
    ProjectionType type = parse_projection_type(name, density);
    return {type, seed ? Generator::from_seed(*seed) : Generator::from_clock()};
}

// A float64 array of (rows, cols) whose size does not fit a machine word:
// ValueError "array is too big" before anything is drawn or computed (the
// allocation would report it as a fault). Checked for the matrix, and for the
// projected rows, which a reducer of a vast output_dim makes from a few rows.
void check_matrix_size(uint64_t rows, uint64_t cols) { checked_shape_size({rows, cols}, sizeof(double)); }

// ProjectionReducer(input_dim, output_dim, projection_type="gaussian", density=0.1, seed=None)
PyObject* reducer_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr auto sig =
        signature("ProjectionReducer", 2, "input_dim", "output_dim", "projection_type", "density", "seed");
    return trampoline([&] {
        Args a(sig, args, kwargs);
        const uint64_t input_dim = arg(a, 0, to_u64);
        const uint64_t output_dim = arg(a, 1, to_u64);
        Drawing d = drawing_args(a, 2);
        check_matrix_size(input_dim, output_dim);
        return new_reducer(ProjectionReducer{RandomProjection::create(input_dim, output_dim, d.type, d.rng)});
    });
}

// fit_transform(data, output_dim, projection_type="gaussian", density=0.1, seed=None)
PyObject* reducer_fit_transform(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig =
        signature("fit_transform", 2, "data", "output_dim", "projection_type", "density", "seed");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        ArrayLike input = arg(a, 0, ArrayLike::extract);
        const uint64_t output_dim = arg(a, 1, to_u64);
        Drawing d = drawing_args(a, 2);
        const NdArray<double> data = std::move(input).into_ndarray();
        // The number of columns is the reducer's input dimension: a vector has none.
        if (data.ndim() < 2)
            value_error(format("fit_transform needs data of 2 dimensions (rows, columns), got {}", data.ndim()));
        check_matrix_size(data.dims()[1], output_dim);
        check_matrix_size(data.dims()[0], output_dim);
        auto [reducer, projected] = ProjectionReducer::fit_transform(data, output_dim, d.type, d.rng);
        Ref made = Ref::steal(new_reducer(std::move(reducer)));
        Ref array = Ref::steal(PyArray::wrap(std::move(projected)));
        return check(PyTuple_Pack(2, made.get(), array.get()));
    });
}

// transform(data): rows times the matrix; a vector is one row and gives one.
PyObject* reducer_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("transform", 1, "data");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        Shared<PyProjectionReducer> me(self);
        ArrayLike input = arg(a, 0, ArrayLike::extract);
        const ProjectionReducer& reducer = held(me->state);
        NdArray<double> data = std::move(input).into_ndarray();
        const std::size_t ndim = data.ndim();
        if (ndim == 0) value_error("transform needs data of 1 or 2 dimensions, got a scalar");
        if (ndim == 1) {
            const uint64_t n = data.dims()[0];
            data = NdArray<double>::from_vec(Shape::d2(1, n), std::move(data).into_contiguous_vec());
        }
        const uint64_t width = data.dims()[1];
        if (width != reducer.projection.input_dim)
            value_error(format("Dimension mismatch: expected {}, got {}", reducer.projection.input_dim, width));
        check_matrix_size(data.dims()[0], reducer.projection.output_dim);
        NdArray<double> out = reducer.transform(data);
        if (ndim == 1) {
            const uint64_t n = out.dims()[1];
            out = NdArray<double>::from_vec(Shape::d1(n), std::move(out).into_contiguous_vec());
        }
        return PyArray::wrap(std::move(out));
    });
}

template <std::size_t RandomProjection::*Field>
PyObject* reducer_dim(PyObject* self, void*) {
    return trampoline([&] {
        Shared<PyProjectionReducer> me(self);
        if (!me->state) value_error("Reducer not initialized");
        return check(PyLong_FromSize_t(me->state->projection.*Field));
    });
}

PyMethodDef reducer_methods[] = {
    QM_STATIC("fit_transform", reducer_fit_transform,
              "fit_transform(data, output_dim, projection_type=\"gaussian\", density=0.1, seed=None)"),
    QM_FAST("transform", reducer_transform, "transform($self, data)"),
    QM_PERSIST_METHODS(PyProjectionReducer),
    QM_END_METHODS,
};

PyGetSetDef reducer_getters[] = {
    {"input_dim", reducer_dim<&RandomProjection::input_dim>, nullptr, "", nullptr},
    {"output_dim", reducer_dim<&RandomProjection::output_dim>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TypeCell cell{"ProjectionReducer", [] {
                  return create_type(
                      "quillmarsh._core.spatial.ProjectionReducer",
                      QM_SIG("ProjectionReducer(input_dim, output_dim, projection_type=\"gaussian\", density=0.1, "
                             "seed=None)"),
                      sizeof(Instance<PyProjectionReducer>), dealloc_instance<PyProjectionReducer>, reducer_methods,
                      reducer_getters, {QM_SLOT(Py_tp_new, reducer_new)});
              }};

}  // namespace

TypeCell& reducer_cell() { return cell; }

PyObject* new_uninitialized_reducer() { return new_reducer(std::nullopt); }

void write_saved(const std::optional<ProjectionReducer>& state, persist::FnRef<uint8_t*(std::size_t)> place) {
    persist::save_to(held(state), place);
}

std::optional<ProjectionReducer> read_saved(std::span<const uint8_t> bytes, const char*,
                                            std::type_identity<std::optional<ProjectionReducer>>) {
    return persist::load<ProjectionReducer>(bytes);
}

}  // namespace qm::py
