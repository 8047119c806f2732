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
// A class adds its five members with QM_PERSIST_METHODS(P) in its method
// table; P holds its payload in `state`, an IndexState or, for the reducer, an
// optional ProjectionReducer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "persistence/persistence.h"
#include "python/spatial.h"

namespace qm::py {

// ------------------------------------------------------------ plain helpers

// The bytes of a `state` argument in place: a bytes object (or a subclass);
// anything else is a TypeError.
std::span<const uint8_t> bytes_view(PyObject* o);
// A new bytes object of n bytes held by `out`, for the caller to fill; a
// failure to make it is std::bad_alloc.
uint8_t* new_bytes(Ref& out, std::size_t n);

// Writes `bytes` to `path`, creating the file (mode 0o666 less the umask) or
// truncating it; reads a whole file. ValueError with the system's message.
void write_whole_file(const std::string& path, std::span<const uint8_t> bytes);
Vec<uint8_t> read_whole_file(const std::string& path);

// (quillmarsh._core.spatial._reconstruct, (cls,), state), the module imported
// on every call.
PyObject* reduce_tuple(PyTypeObject* cls, Ref state);

// ------------------------------------------------------------ saved states
//
// write_saved(state, place) writes the saved bytes of a payload state where
// place(n) says, n being their count ("Tree is uninitialized" for none);
// read_saved(bytes, empty, type) reads one back, `empty` being the message for
// no bytes at all where the state has a tag.

// An index: the tag byte, then the record.
template <template <class> class Tree>
void write_saved(const IndexState<Tree>& state, persist::FnRef<uint8_t*(std::size_t)> place) {
    with_index(state, [&](const auto& index) {
        using T = typename std::decay_t<decltype(index)>::value_type;
        persist::save_to(index, [&](std::size_t n) {
            uint8_t* out = place(n + 1);
            out[0] = std::is_same_v<T, float> ? 1 : 0;
            return out + 1;
        });
    });
}

template <template <class> class Tree>
IndexState<Tree> read_saved(std::span<const uint8_t> bytes, const char* empty, std::type_identity<IndexState<Tree>>) {
    if (bytes.empty()) value_error(empty);
    const std::span<const uint8_t> record = bytes.subspan(1);
    switch (bytes[0]) {
        case 0: return IndexState<Tree>(std::in_place_index<0>, persist::load<Tree<double>>(record));
        case 1: return IndexState<Tree>(std::in_place_index<1>, persist::load<Tree<float>>(record));
        default: value_error(format("Unknown dtype tag: {}", unsigned(bytes[0])));
    }
}

// A ProjectionReducer: its record alone (spatial_reducer.cpp).
void write_saved(const std::optional<ProjectionReducer>& state, persist::FnRef<uint8_t*(std::size_t)> place);
std::optional<ProjectionReducer> read_saved(std::span<const uint8_t> bytes, const char* empty,
                                            std::type_identity<std::optional<ProjectionReducer>>);

// The saved bytes as a new bytes object, or in a buffer.
template <class State>
PyObject* saved_object(const State& state) {
    Ref out;
    write_saved(state, [&](std::size_t n) { return new_bytes(out, n); });
    return out.release();
}
template <class State>
Vec<uint8_t> saved_buffer(const State& state) {
    Vec<uint8_t> out;
    write_saved(state, [&](std::size_t n) {
        out = uninit_vec<uint8_t>(n);
        return out.data();
    });
    return out;
}

template <class P>
using state_of = decltype(P::state);

template <class P>
state_of<P> read_state(std::span<const uint8_t> bytes, const char* empty) {
    return read_saved(bytes, empty, std::type_identity<state_of<P>>{});
}

// ---------------------------------------------------------------- members

inline constexpr auto kSaveSig = signature("save", "path");
inline constexpr auto kLoadSig = signature("load", "path");
inline constexpr auto kSetstateSig = signature("__setstate__", "state");

template <class P>
PyObject* persist_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kSaveSig, args, nargs, kwnames);
        const std::string path = arg(a, 0, to_str);
        Shared<P> me(self);
        write_whole_file(path, saved_buffer(me->state));
        return none();
    });
}

template <class P>
PyObject* persist_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kLoadSig, args, nargs, kwnames);
        const Vec<uint8_t> bytes = read_whole_file(arg(a, 0, to_str));
        P p;
        p.state = read_state<P>(bytes, "Empty file");
        return new_instance<P>(std::move(p));
    });
}

template <class P>
PyObject* persist_getstate(PyObject* self, PyObject*) {
    return trampoline([&] { return saved_object(Shared<P>(self)->state); });
}

template <class P>
PyObject* persist_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kSetstateSig, args, nargs, kwnames);
        // The payload replaced is dropped once the borrow has ended (an index
        // may hold a NumPy array, whose release can run Python code).
        std::optional<state_of<P>> replaced;
        Exclusive<P> me(self);
        const std::span<const uint8_t> state = arg(a, 0, bytes_view);
        replaced.emplace(std::exchange(me->state, read_state<P>(state, "Empty state")));
        return none();
    });
}

template <class P>
PyObject* persist_reduce(PyObject* self, PyObject*) {
    return trampoline([&] {
        Ref state = Ref::steal(saved_object(Shared<P>(self)->state));
        return reduce_tuple(P::type_object(), std::move(state));
    });
}

#define QM_PERSIST_METHODS(P)                                                                              \
    QM_FAST(persist_save<P>, kSaveSig), QM_STATIC(persist_load<P>, kLoadSig),                              \
        QM_NOARGS("__getstate__", persist_getstate<P>, "__getstate__($self)"),                             \
        QM_FAST(persist_setstate<P>, kSetstateSig), QM_NOARGS("__reduce__", persist_reduce<P>, "__reduce__($self)")

}  // namespace qm::py
