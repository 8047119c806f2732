// A saved record described once, as a table of its fields: each field's name,
// where its value lives and how the value is encoded. The one table gives the
// writer its array header and its write order, and the reader the names the
// map form accepts, the fields that form may leave out and what to read for
// each field, so the four can never disagree. The encodings of a table are
// also the record's single written shape, field by field.
//
// An encoding is a small object with
//   write(Writer&, const V&, const Ctx&)   the value in the form written
//   read(Src, V&, Ctx&)                    the value in any accepted form
// for the type V it encodes; Ctx is what the record's caller passes along
// (where the lists of a node record live, say), unused by most encodings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "persistence/codec.h"

namespace qm::persist {

// ------------------------------------------------------------ encodings

// An unsigned integer.
struct SizeEnc {
    static void write(Writer& w, uint64_t v, const auto&) { w.uint(v); }
    static void read(Src s, uint64_t& v, auto&) { v = read_size(s); }
};

// A child index, nil in a leaf; the map form may leave it out.
struct ChildEnc {
    static constexpr bool optional = true;
    static void write(Writer& w, const std::optional<uint64_t>& v, const auto&) {
        if (v) w.uint(*v);
        else w.nil();
    }
    static void read(Src s, std::optional<uint64_t>& v, auto&) {
        // In place: the value and its flag stored apart, not as a whole
        // optional assembled on the stack.
        uint64_t child;
        if (!s.byte && s.r.next_uint(child)) v.emplace(child);
        else v = read_opt_size(s);
    }
};

// A float 32 for float, a float 64 for double.
struct RealEnc {
    template <class T>
    static void write(Writer& w, T x, const auto&) {
        w.float_of(x);
    }
    template <class T>
    static void read(Src s, T& x, auto&) {
        x = read_float<T>(s);
    }
};

struct FlagEnc {
    static void write(Writer& w, bool b, const auto&) { w.flag(b); }
    static void read(Src s, bool& b, auto&) { b = read_flag(s); }
};

// A list of unsigned integers.
struct SizesEnc {
    static void write(Writer& w, const std::vector<uint64_t>& v, const auto&) { w.uints(v); }
    static void read(Src s, std::vector<uint64_t>& v, auto&) { v = read_sizes(s); }
};

// A list of floats.
struct FloatsEnc {
    template <class V>
    static void write(Writer& w, const V& v, const auto&) {
        w.floats(std::span<const typename V::value_type>(v));
    }
    template <class V>
    static void read(Src s, V& v, auto&) {
        v = read_floats<V>(s);
    }
};

// A value of a type with a codec of its own.
struct CodedEnc {
    template <class V>
    static void write(Writer& w, const V& v, const auto&) {
        Codec<V>::write(w, v);
    }
    template <class V>
    static void read(Src s, V& v, auto&) {
        v = Codec<V>::read(s);
    }
};

// An enumeration whose variants carry nothing, saved as its variant's name.
struct UnitEnumEnc {
    const EnumDesc* desc;
    template <class E>
    void write(Writer& w, E v, const auto&) const {
        w.str(desc->variants[static_cast<std::size_t>(v)]);
    }
    template <class E>
    void read(Src s, E& v, auto&) const {
        v = static_cast<E>(read_unit_enum(s, *desc));
    }
};

// --------------------------------------------------------------- fields

// A field whose value is the record's owner itself, for an encoding that
// takes the whole owner (the node list of an index).
struct Whole {};

template <class Enc, class At>
struct Field {
    std::string_view name;
    At at;  // a member pointer, or Whole
    Enc enc;

    template <class Owner>
    static constexpr auto& of(Owner& o, At at) {
        if constexpr (std::is_same_v<At, Whole>) return o;
        else return o.*at;
    }
    template <class Owner, class Ctx>
    void write(Writer& w, const Owner& o, const Ctx& c) const {
        enc.write(w, of(o, at), c);
    }
    template <class Owner, class Ctx>
    void read(Src s, Owner& o, Ctx& c) const {
        enc.read(s, of(o, at), c);
    }
    static constexpr bool optional() {
        if constexpr (requires { Enc::optional; }) return Enc::optional;
        else return false;
    }
};

template <class Enc, class At>
constexpr Field<Enc, At> field(std::string_view name, At at, Enc enc = {}) {
    return {name, at, enc};
}

// A record's name in messages ("struct KDNode") and its fields in order.
template <class... F>
struct Table {
    std::string_view name;
    std::tuple<F...> fields;
};

template <class... F>
constexpr Table<F...> record(std::string_view name, std::tuple<F...> fields) {
    return {name, fields};
}

// Writes and reads the record that the table `Tbl` (a constant of static
// storage) describes.
template <const auto& Tbl>
struct Record {
    static constexpr std::size_t size = std::tuple_size_v<decltype(Tbl.fields)>;

    static constexpr auto names = std::apply(
        [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, Tbl.fields);
    static constexpr uint32_t optional_mask = [] {
        uint32_t mask = 0;
        std::size_t i = 0;
        std::apply([&](const auto&... f) { ((mask |= (f.optional() ? uint32_t{1} << i : 0), ++i), ...); }, Tbl.fields);
        return mask;
    }();
    static_assert(size <= 32, "the reader marks the fields of a record in 32 bits");
    static constexpr RecordDesc desc{Tbl.name, names, optional_mask};

    // The array of the fields, in table order.
    template <class Owner, class Ctx>
    static void write(Writer& w, const Owner& o, const Ctx& c) {
        w.array(size);
        std::apply([&](const auto&... f) { (f.write(w, o, c), ...); }, Tbl.fields);
    }

    // Reads the record in any accepted form into `o`, each field by its own
    // encoding. The form written, an array of exactly the fields, is read
    // straight through the fields (what read_record does for it, without
    // looking up each field by its place); every other form goes through
    // read_record.
    template <class Owner, class Ctx>
    static void read(Src s, Owner& o, Ctx& c) {
        if (!s.byte && s.r.next_array(size)) {
            Reader::Level level(s.r);
            std::apply([&](const auto&... f) { (f.read(Src{s.r}, o, c), ...); }, Tbl.fields);
            return;
        }
        read_record(s, desc, [&](std::size_t i, Src f) { read_field(i, f, o, c, std::make_index_sequence<size>{}); });
    }

private:
    template <class Owner, class Ctx, std::size_t... I>
    static void read_field(std::size_t i, Src f, Owner& o, Ctx& c, std::index_sequence<I...>) {
        (void)((i == I && (std::get<I>(Tbl.fields).read(f, o, c), true)) || ...);
    }
};

// The context of a record whose encodings need none.
struct NoCtx {};

// A record of type R read in any accepted form, its fields starting as R's
// defaults.
template <const auto& Tbl, class R>
R read_as(Src s) {
    R r{};
    NoCtx none;
    Record<Tbl>::read(s, r, none);
    return r;
}

}  // namespace qm::persist
