// A test extension (not part of quillmarsh): writes and reads saved records
// from Python, so tests can check the bytes against an independent MessagePack
// implementation and feed the readers damaged and hostile input.
//
//   array_bytes(values, dims, dtype)   the saved NdArray of that shape
//   generator_bytes(seed, steps)       the saved Generator seeded, then stepped
//   reducer_bytes(input_dim, output_dim, seed)
//                                      the saved ProjectionReducer made so
//   index_bytes(kind, rows, dtype, metric, leaf_size, option)
//                                      the saved index of `kind` built over the
//                                      rows (option: the vantage-point selection
//                                      "first", "random" or "variance", or the
//                                      random-projection tree's seed)
//   resave(record, data)               the record read from `data` and saved
//                                      again (ValueError with the reader's message)
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "persistence/persistence.h"
#include "python/binding/binding.h"

namespace qm::py {

namespace {

// Builds records with the library's own constructors and returns the bytes persist::save writes
// for them, or reads bytes back through persist::load and saves them again, so a test sees both
// writer and reader through Python. Each entry point unpacks its arguments with Args against its
// signature constant, runs inside trampoline, and passes the byte vector to to_bytes. A name
// string picks the record type in build_and_save, metric_of and the kRecords table, and an unknown
// name raises ValueError. bytes_arg gives a view into the bytes object's own storage, which stays
// valid only while that object lives.
std::span<const uint8_t> bytes_arg(PyObject* o) {
    if (!PyBytes_Check(o)) type_error(format("expected bytes, got {}", type_name(o)));
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
}

// Copies the saved bytes into a new Python bytes object of the same length; an empty vector gives
// an empty bytes object.
PyObject* to_bytes(const std::vector<uint8_t>& b) {
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// Converts each double with static_cast, so float32 rounds every value; values are taken in
// row-major order, e.g. values 1 to 6 with dims {2, 3} make a 2 x 3 array whose first row is 1, 2,
// 3.
template <class T>
NdArray<T> array_of(const Vec<double>& values, const std::vector<uint64_t>& dims) {
    Vec<T> v(values.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<T>(values[i]);
    return NdArray<T>::from_vec(Shape(Dims(dims.begin(), dims.end())), std::move(v));
}

constexpr auto kArrayBytesSig = signature("array_bytes", "values", "dims", "dtype");

PyObject* array_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kArrayBytesSig, args, nargs, kwnames);
        const Vec<double> values = arg(a, 0, to_f64_list);
        const std::vector<uint64_t> dims = arg(a, 1, to_u64_list);
        // Any dtype string other than "float32" gives float64, so a misspelt dtype saves a float64
        // array rather than failing.
        if (arg(a, 2, to_str) == "float32") return to_bytes(persist::save(array_of<float>(values, dims)));
        return to_bytes(persist::save(array_of<double>(values, dims)));
    });
}

constexpr auto kGeneratorBytesSig = signature("generator_bytes", "seed", "steps");

PyObject* generator_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kGeneratorBytesSig, args, nargs, kwnames);
        Generator g = Generator::from_seed(arg(a, 0, to_u64));
        // Advances the generator `steps` times before saving, so the record holds the state after
        // that many draws; steps 0 saves the freshly seeded state.
        for (uint64_t i = arg(a, 1, to_u64); i > 0; --i) g.next_u64();
        return to_bytes(persist::save(g));
    });
}

constexpr auto kReducerBytesSig = signature("reducer_bytes", "input_dim", "output_dim", "seed");

PyObject* reducer_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kReducerBytesSig, args, nargs, kwnames);
        const uint64_t in = arg(a, 0, to_u64), out = arg(a, 1, to_u64);
        Generator g = Generator::from_seed(arg(a, 2, to_u64));
        // The projection type is fixed to gaussian; the seed only seeds the generator that create
        // draws from.
        return to_bytes(persist::save(ProjectionReducer{RandomProjection::create(in, out, ProjectionType::gaussian(), g)}));
    });
}

spatial::DistanceMetric metric_of(const std::string& name) {
    // The position of each name is cast to the enum below, so this order must match the enumerator
    // values 0 to 3; matching is exact and case-sensitive.
    static const char* const kNames[] = {"Euclidean", "Manhattan", "Chebyshev", "Cosine"};
    for (std::size_t i = 0; i < 4; ++i)
        if (name == kNames[i]) return static_cast<spatial::DistanceMetric>(i);
    // An unknown name, such as "euclidean" in lower case, raises ValueError with the name quoted.
    value_error(format("no metric {:?}", name));
}

template <class T>
std::vector<uint8_t> build_and_save(const std::string& kind, NdArray<T> data, spatial::DistanceMetric metric,
                                    uint64_t leaf_size, PyObject* option) {
    using namespace spatial;
    if (kind == "KDTree") return persist::save(KDTree<T>::build(std::move(data), leaf_size, metric));
    if (kind == "BallTree") return persist::save(BallTree<T>::build(std::move(data), leaf_size, metric));
    // BruteForce takes no leaf size, so leaf_size and option are ignored for it; option matters
    // only for VPTree and RPTree.
    if (kind == "BruteForce") return persist::save(BruteForce<T>::build(std::move(data), metric));
    if (kind == "VPTree") {
        const std::string sel = option ? to_str(option) : "variance";
        // Any string other than "first" or "random", including a missing option, selects
        // variance(10), so an unknown selection does not fail.
        const VantagePointSelection s = sel == "first"    ? VantagePointSelection::first()
                                        : sel == "random" ? VantagePointSelection::random()
                                                          : VantagePointSelection::variance(10);
        return persist::save(VPTree<T>::build(std::move(data), leaf_size, metric, s));
    }
    if (kind == "RPTree") {
        // A missing option builds the random-projection tree with seed 0.
        const uint64_t seed = option ? to_u64(option) : 0;
        return persist::save(RPTree<T>::build(std::move(data), leaf_size, metric, ProjectionType::gaussian(), seed));
    }
    value_error(format("no index {:?}", kind));
}

// The four optional arguments default to None and are filled in index_bytes with float64,
// Euclidean, leaf size 20 and no option.
constexpr auto kIndexBytesSig = signature("index_bytes", "kind", "rows", opt("dtype", "None"), opt("metric", "None"),
                                          opt("leaf_size", "None"), opt("option", "None"));

PyObject* index_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kIndexBytesSig, args, nargs, kwnames);
        const std::string kind = arg(a, 0, to_str);
        const std::vector<Vec<double>> rows = arg(a, 1, to_f64_rows);
        const std::string dtype = opt_arg(a, 2, to_str).value_or("float64");
        const spatial::DistanceMetric metric = metric_of(opt_arg(a, 3, to_str).value_or("Euclidean"));
        const uint64_t leaf_size = opt_arg(a, 4, to_u64).value_or(20);
        // A missing or None option becomes nullptr, which makes build_and_save use its defaults.
        PyObject* option = a[5] && a[5] != Py_None ? a[5] : nullptr;
        Vec<double> flat;
        for (const Vec<double>& r : rows) flat.insert(flat.end(), r.begin(), r.end());
        // The rows are joined row-major and the column count comes from the first row, e.g. [[1,
        // 2], [3, 4], [5, 6]] gives six values with dims {3, 2}; no rows give dims {0, 0}.
        const std::vector<uint64_t> dims{rows.size(), rows.empty() ? 0 : rows[0].size()};
        if (dtype == "float32")
            return to_bytes(build_and_save(kind, array_of<float>(flat, dims), metric, leaf_size, option));
        return to_bytes(build_and_save(kind, array_of<double>(flat, dims), metric, leaf_size, option));
    });
}

template <class R>
std::vector<uint8_t> resave_as(std::span<const uint8_t> data) {
    // An error raised by load leaves here before save runs, and trampoline turns it into the
    // ValueError the test sees.
    return persist::save(persist::load<R>(data));
}

constexpr auto kResaveSig = signature("resave", "record", "data");

PyObject* resave(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using Resave = std::vector<uint8_t> (*)(std::span<const uint8_t>);
    // Each name maps to one template instantiation, and the f64 or f32 suffix chooses the element
    // type the bytes are read as.
    static const std::pair<const char*, Resave> kRecords[] = {
        {"NdArray<f64>", resave_as<NdArray<double>>},
        {"NdArray<f32>", resave_as<NdArray<float>>},
        {"Generator", resave_as<Generator>},
        {"RandomProjection", resave_as<RandomProjection>},
        {"ProjectionReducer", resave_as<ProjectionReducer>},
        {"KDTree<f64>", resave_as<spatial::KDTree<double>>},
        {"KDTree<f32>", resave_as<spatial::KDTree<float>>},
        {"BallTree<f64>", resave_as<spatial::BallTree<double>>},
        {"BallTree<f32>", resave_as<spatial::BallTree<float>>},
        {"BruteForce<f64>", resave_as<spatial::BruteForce<double>>},
        {"BruteForce<f32>", resave_as<spatial::BruteForce<float>>},
        {"VPTree<f64>", resave_as<spatial::VPTree<double>>},
        {"VPTree<f32>", resave_as<spatial::VPTree<float>>},
        {"RPTree<f64>", resave_as<spatial::RPTree<double>>},
        {"RPTree<f32>", resave_as<spatial::RPTree<float>>},
    };
    return trampoline([&] {
        Args a(kResaveSig, args, nargs, kwnames);
        const std::string record = arg(a, 0, to_str);
        const std::span<const uint8_t> data = arg(a, 1, bytes_arg);
        for (const auto& [name, fn] : kRecords)
            if (record == name) return to_bytes(fn(data));
        value_error(format("no record {:?}", record));
    });
}

PyMethodDef kFunctions[] = {
    QM_FUNCTION(array_bytes, kArrayBytesSig),
    QM_FUNCTION(generator_bytes, kGeneratorBytesSig),
    QM_FUNCTION(reducer_bytes, kReducerBytesSig),
    QM_FUNCTION(index_bytes, kIndexBytesSig),
    QM_FUNCTION(resave, kResaveSig),
    QM_END_METHODS,
};

// A module state size of 0 means the module keeps no per-module state.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "qm_persist_probe", "", 0, kFunctions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace qm::py

// Python finds this entry point by the module name, so the function name must stay PyInit_
// followed by qm_persist_probe.
extern "C" PyMODINIT_FUNC PyInit_qm_persist_probe() { return PyModule_Create(&qm::py::kModule); }
