// The random submodule and the Generator class: a thin layer over the native
// Generator. Each method parses its arguments, borrows the receiver
// exclusively, converts the arguments in parameter order (shape last), draws,
// and wraps the float64 result into a new Array. Parameter values are the
// native generator's to refuse (as faults, before any draw).
#include "python/array.h"
#include "python/modules.h"
#include "random/generator.h"

namespace qm::py {

namespace {

struct PyGenerator {
    static constexpr const char* class_name = "Generator";
    Generator rng;
    static PyTypeObject* type_object() { return generator_type_cell().get(); }
};

PyObject* new_generator(Generator rng) { return new_instance(PyGenerator{rng}); }

// A `shape` argument: a sequence of non-negative ints whose float64 array must
// fit in memory ("array is too big" before any draw).
template <std::size_t N>
Shape shape_arg(const Args<N>& a, std::size_t i) {
    Dims dims = arg(a, i, to_u64_list);
    if (!checked_size(dims, sizeof(double))) value_error("array is too big");
    return Shape(std::move(dims));
}

// A drawing method: `body(rng, args)` converts the arguments and draws.
template <std::size_t N, class F>
PyObject* draw(PyObject* self, const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               F&& body) {
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        Exclusive<PyGenerator> g(self);
        return PyArray::wrap(body(g->rng, a));
    });
}

using FastArgs = PyObject* const*;

constexpr auto kGeneratorNewSig = signature("Generator");

PyObject* generator_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return trampoline([&] {
        Args a(kGeneratorNewSig, args, kwargs);
        return new_generator(Generator::from_clock());
    });
}

constexpr auto kFromSeedSig = signature("Generator.from_seed", "seed");

PyObject* from_seed(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kFromSeedSig, args, nargs, kwnames);
        return new_generator(Generator::from_seed(arg(a, 0, to_u64)));
    });
}

// The methods of two float64 parameters and a shape: both parameters
// converted in order, then the shape, then `Fill` draws.
template <const auto& Sig, NdArray<double> (Generator::*Fill)(Shape, double, double)>
PyObject* two_floats(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return draw(self, Sig, args, nargs, kwnames, [](Generator& rng, const auto& a) {
        const double first = arg(a, 0, to_f64);
        const double second = arg(a, 1, to_f64);
        return (rng.*Fill)(shape_arg(a, 2), first, second);
    });
}

constexpr auto kUniformSig = signature("Generator.uniform", "low", "high", "shape");
constexpr auto kNormalSig = signature("Generator.normal", "mu", "sigma", "shape");
constexpr auto kGammaSig = signature("Generator.gamma", "shape_param", "scale", "shape");
constexpr auto kBetaSig = signature("Generator.beta", "alpha", "beta_param", "shape");
constexpr auto kLognormalSig = signature("Generator.lognormal", "mu", "sigma", "shape");

constexpr auto kStandardNormalSig = signature("Generator.standard_normal", "shape");

PyObject* standard_normal(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return draw(self, kStandardNormalSig, args, nargs, kwnames,
                [](Generator& rng, const auto& a) { return rng.standard_normal(shape_arg(a, 0)); });
}

constexpr auto kRandintSig = signature("Generator.randint", "low", "high", "shape");

PyObject* randint(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return draw(self, kRandintSig, args, nargs, kwnames, [](Generator& rng, const auto& a) {
        const int64_t low = arg(a, 0, to_i64);
        const int64_t high = arg(a, 1, to_i64);
        return rng.randint_f64(low, high, shape_arg(a, 2));
    });
}

PyMethodDef kGeneratorMethods[] = {
    QM_STATIC(from_seed, kFromSeedSig),
    QM_FAST((two_floats<kUniformSig, &Generator::uniform>), kUniformSig),
    QM_FAST(standard_normal, kStandardNormalSig),
    QM_FAST((two_floats<kNormalSig, &Generator::normal>), kNormalSig),
    QM_FAST(randint, kRandintSig),
    QM_FAST((two_floats<kGammaSig, &Generator::gamma>), kGammaSig),
    QM_FAST((two_floats<kBetaSig, &Generator::beta>), kBetaSig),
    QM_FAST((two_floats<kLognormalSig, &Generator::lognormal>), kLognormalSig),
    QM_END_METHODS,
};

PyTypeObject* create_generator_type() {
    return create_type("Generator", class_doc(kGeneratorNewSig), sizeof(Instance<PyGenerator>),
                       dealloc_instance<PyGenerator>, kGeneratorMethods, nullptr,
                       {QM_SLOT(Py_tp_new, generator_new)});
}

TypeCell generator_cell{"Generator", create_generator_type};

// ------------------------------------------------------ module functions

constexpr auto kSeedSig = signature("seed", "seed");

PyObject* seed(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kSeedSig, args, nargs, kwnames);
        return new_generator(Generator::from_seed(arg(a, 0, to_u64)));
    });
}

// Fast call with an empty signature rather than the no-arguments convention,
// so that a surplus argument's message names the bare function.
constexpr auto kNewSig = signature("new");

PyObject* new_(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kNewSig, args, nargs, kwnames);
        return new_generator(Generator::from_clock());
    });
}

PyMethodDef kFunctions[] = {
    QM_FUNCTION(seed, kSeedSig),
    QM_FUNCTION(new_, kNewSig),
    QM_END_METHODS,
};

}  // namespace

TypeCell& generator_type_cell() { return generator_cell; }

void register_random(PyObject* module) {
    add_class(module, generator_cell);
    add_functions(module, kFunctions);
}

}  // namespace qm::py
