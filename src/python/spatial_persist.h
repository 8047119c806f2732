// Saving, loading and pickling of the spatial classes.
//
// The saved state of an index is one tag byte, 0 for float64 points and 1 for
// float32 points, then the index's record (persistence/); a ProjectionReducer's
// is its record alone. save(path) writes those bytes to a file (created or
// truncated), load(path) reads a whole file back, __getstate__ returns them as
// bytes and __setstate__ replaces the payload from them; __reduce__ gives
// (_reconstruct, (cls,), state), so pickle and copy rebuild through
// _reconstruct and __setstate__. Every failure of these is a ValueError: the
// codec's message, the system's for a file ("No such file or directory (os
// error 2)"), "Empty file", "Empty state", "Unknown dtype tag: {}".
//
// An index class adds its five members with QM_PERSIST_METHODS(P) in its
// method table; P holds an IndexState in `state`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "persistence/persistence.h"
#include "python/spatial.h"

namespace qm::py {

// ------------------------------------------------------------ plain helpers

// The bytes of a `state` argument in place: a bytes object (or a subclass);
// anything else is a TypeError.
std::span<const uint8_t> bytes_view(PyObject* o);
PyObject* bytes_object(std::span<const uint8_t> bytes);

// Writes `bytes` to `path`, creating the file (mode 0o666 less the umask) or
// truncating it; reads a whole file. ValueError with the system's message.
void write_whole_file(const std::string& path, std::span<const uint8_t> bytes);
Vec<uint8_t> read_whole_file(const std::string& path);

// (quillmarsh._core.spatial._reconstruct, (cls,), state), the module imported
// on every call.
PyObject* reduce_tuple(PyTypeObject* cls, Ref state);

// ------------------------------------------------------------- index states

// The tag byte, then the record.
template <template <class> class Tree>
std::vector<uint8_t> index_state(const IndexState<Tree>& state) {
    return with_index(state, [](const auto& index) {
        using T = typename std::decay_t<decltype(index)>::value_type;
        std::vector<uint8_t> out{uint8_t(std::is_same_v<T, float> ? 1 : 0)};
        persist::save_into(out, index);
        return out;
    });
}

// The index held by saved bytes: the record read by the tag's reader.
// `empty` is the message for no bytes at all.
template <template <class> class Tree>
IndexState<Tree> read_index_state(std::span<const uint8_t> bytes, const char* empty) {
    if (bytes.empty()) value_error(empty);
    const std::span<const uint8_t> record = bytes.subspan(1);
    switch (bytes[0]) {
        case 0: return IndexState<Tree>(std::in_place_index<0>, persist::load<Tree<double>>(record));
        case 1: return IndexState<Tree>(std::in_place_index<1>, persist::load<Tree<float>>(record));
        default: value_error(format("Unknown dtype tag: {}", unsigned(bytes[0])));
    }
}

// --------------------------------------------------------- index members

template <class P>
PyObject* index_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("save", 1, "path");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        const std::string path = arg(a, 0, to_str);
        Shared<P> me(self);
        write_whole_file(path, index_state(me->state));
        return none();
    });
}

template <class P>
PyObject* index_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("load", 1, "path");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        const Vec<uint8_t> bytes = read_whole_file(arg(a, 0, to_str));
        P p;
        p.state = read_index_state<P::template Tree>(bytes, "Empty file");
        return new_instance<P>(std::move(p));
    });
}

template <class P>
PyObject* index_getstate(PyObject* self, PyObject*) {
    return trampoline([&] { return bytes_object(index_state(Shared<P>(self)->state)); });
}

template <class P>
PyObject* index_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("__setstate__", 1, "state");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        // The index replaced is dropped once the borrow has ended (it may hold
        // a NumPy array, whose release can run Python code).
        IndexState<P::template Tree> replaced{std::in_place_index<2>};
        Exclusive<P> me(self);
        const std::span<const uint8_t> state = arg(a, 0, bytes_view);
        replaced = std::exchange(me->state, read_index_state<P::template Tree>(state, "Empty state"));
        return none();
    });
}

template <class P>
PyObject* index_reduce(PyObject* self, PyObject*) {
    return trampoline([&] {
        Ref state = Ref::steal(bytes_object(index_state(Shared<P>(self)->state)));
        return reduce_tuple(P::type_object(), std::move(state));
    });
}

#define QM_PERSIST_METHODS(P)                                                        \
    QM_FAST("save", index_save<P>, "save($self, path)"),                             \
        QM_STATIC("load", index_load<P>, "load(path)"),                              \
        QM_NOARGS("__getstate__", index_getstate<P>, "__getstate__($self)"),         \
        QM_FAST("__setstate__", index_setstate<P>, "__setstate__($self, state)"),    \
        QM_NOARGS("__reduce__", index_reduce<P>, "__reduce__($self)")

}  // namespace qm::py
