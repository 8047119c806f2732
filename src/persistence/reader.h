// The MessagePack reader of saved states and the rules every record follows
// when it is read back.
//
// A record is accepted as an array of its fields in declaration order (the
// form written), as a map keyed by field name (string or bin, byte for byte)
// or field index (unknown keys are skipped with their value), or as a bin
// whose bytes are its fields as small unsigned integers. A list is an array,
// or a bin whose bytes are its elements. An enumeration is its variant's name
// or index, or a map of one entry from the name or index to the variant's data
// (nil for a variant without data). Numbers convert between the integer and
// float forms; a size takes any non-negative integer.
//
// Containers nest at most 1023 deep. Reading never looks past the input:
// strings and bins are compared in place, and a list reserves room for at most
// 1 MiB of elements whatever count its header states, so a damaged count ends
// the read at the end of the input rather than in a huge allocation.
//
// Every failure is a qm::Error of kind ValueError carrying the reader's
// message ("invalid type: integer `5`, expected struct KDNode", "missing field
// `metric`", ...); the first failure ends the read, and whatever was read
// before it is released on the way out.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "persistence/float_runs.h"

namespace qm::persist {

// ------------------------------------------------------------------ errors

[[noreturn]] void read_error(std::string message);
[[noreturn]] void invalid_type(std::string_view found, std::string_view expected);
[[noreturn]] void invalid_value(std::string_view found, std::string_view expected);
[[noreturn]] void invalid_length(uint64_t n, std::string_view expected);
// More elements than a record or a fixed-length list takes.
[[noreturn]] void incorrect_length(uint64_t expected);
// The found text of an unsigned integer: "integer `5`".
std::string integer_text(uint64_t v);

// ---------------------------------------------------------------- the input

// The bytes of one saved value, a position that only moves forward, a slot
// for one marker taken but not yet acted upon, and the nesting budget.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    // The marker in the slot, else the next byte.
    uint8_t take_marker();
    void put_back(uint8_t marker) { slot_ = marker; }
    // A big-endian number of `width` bytes.
    uint64_t read_be(int width);
    // The next n bytes in place (the data of a string or bin).
    std::span<const uint8_t> read_data(uint64_t n);
    // Steps over n bytes (the data of an extension).
    void skip_exact(uint64_t n);
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }

    // Fast paths for the forms written: the next value when it is an
    // unsigned integer, a float 64 or a float 32, read at once; false, with
    // nothing read, for anything else (the caller then takes the general way).
    [[gnu::always_inline]] bool next_uint(uint64_t& v) {
        if (slot_ || pos_ >= bytes_.size()) return false;
        const uint8_t m = bytes_[pos_];
        if (m < 0x80) {
            v = m;
            ++pos_;
            return true;
        }
        if (m < 0xcc || m > 0xcf) return false;
        const std::size_t w = std::size_t{1} << (m - 0xcc);
        if (bytes_.size() - pos_ <= w) return false;
        v = be(pos_ + 1, w);
        pos_ += 1 + w;
        return true;
    }
    [[gnu::always_inline]] bool next_f64(double& x) {
        if (slot_ || bytes_.size() - pos_ < 9 || bytes_[pos_] != 0xcb) return false;
        x = std::bit_cast<double>(be(pos_ + 1, 8));
        pos_ += 9;
        return true;
    }
    [[gnu::always_inline]] bool next_f32(float& x) {
        if (slot_ || bytes_.size() - pos_ < 5 || bytes_[pos_] != 0xca) return false;
        x = std::bit_cast<float>(static_cast<uint32_t>(be(pos_ + 1, 4)));
        pos_ += 5;
        return true;
    }

    // The header of an array of any length, taken, its count in n; false,
    // with nothing read, for anything else.
    [[gnu::always_inline]] bool next_array_head(uint64_t& n) {
        if (slot_ || pos_ >= bytes_.size()) return false;
        const uint8_t m = bytes_[pos_];
        if (m >= 0x90 && m <= 0x9f) {
            n = m & 0x0fu;
            ++pos_;
            return true;
        }
        const std::size_t w = m == 0xdc ? 2 : m == 0xdd ? 4 : 0;
        if (w == 0 || bytes_.size() - pos_ <= w) return false;
        n = be(pos_ + 1, w);
        pos_ += 1 + w;
        return true;
    }

    // The next value when it is nil, taken; false, with nothing read, for
    // anything else.
    [[gnu::always_inline]] bool next_nil() {
        if (slot_ || pos_ >= bytes_.size() || bytes_[pos_] != 0xc0) return false;
        ++pos_;
        return true;
    }
    // The header of an array of exactly n elements in the form written
    // (fixarray, array 16, array 32), taken; false, with nothing read, for
    // anything else.
    bool next_array(uint64_t n) {
        if (slot_ || pos_ >= bytes_.size()) return false;
        const uint8_t m = bytes_[pos_];
        const std::size_t w = n < 16 ? 0 : n <= 0xffff ? 2 : 4;
        if (w == 0 ? m != (0x90 | n) : m != (w == 2 ? 0xdc : 0xdd)) return false;
        if (w != 0 && (bytes_.size() - pos_ <= w || be(pos_ + 1, w) != n)) return false;
        pos_ += 1 + w;
        return true;
    }

    // Runs of floats in the form written (float 32 for float, float 64 for
    // double): decodes up to n of them into `out`, stopping before the first
    // value of another form or the end of the input; returns how many. Whole
    // groups whose markers all match go at once, the rest value by value; a
    // long run is decoded in blocks on the worker pool, and then counts up to
    // the first value of another form in the first block that has one.
    template <class T>
    std::size_t float_run(T* out, std::size_t n) {
        constexpr std::size_t width = 1 + sizeof(T);
        if (slot_) return 0;
        const std::size_t fit = std::min(n, remaining() / width);
        const uint8_t* p = bytes_.data() + pos_;
        std::size_t i = 0;
        if (fit < 2 * kReadBlock) {
            i = decode_float_block(p, fit, out);
        } else {
            std::vector<std::size_t> done(block_count(fit, kReadBlock));
            parallel_blocks(fit, kReadBlock, [&](std::size_t b, std::size_t begin, std::size_t end) {
                done[b] = decode_float_block(p + begin * width, end - begin, out + begin);
            });
            i = done_from_start(done, kReadBlock);
        }
        pos_ += i * width;
        return i;
    }

    // The same for unsigned integers in the forms written (positive fixint,
    // uint 8 to 64); it stops short of the last 8 bytes of the input, which
    // it reads whole for each value.
    std::size_t uint_run(uint64_t* out, std::size_t n) {
        if (slot_) return 0;
        const uint8_t* p = bytes_.data();
        const std::size_t size = bytes_.size();
        std::size_t at = pos_, i = 0;
        for (; i < n && size - at > 8; ++i) {
            const unsigned m = p[at];
            const bool fix = m < 0x80;
            if (!fix && (m < 0xcc || m > 0xcf)) break;
            // uint 8, 16, 32, 64: 1 << (m - 0xcc) bytes after the marker.
            const unsigned width = fix ? 0 : 1u << ((m - 0xcc) & 3);
            uint64_t raw;
            std::memcpy(&raw, p + at + 1, sizeof raw);
            raw = big_endian(raw);
            const uint64_t wide = width == 8 ? raw : (raw >> (63 - 8 * width)) >> 1;
            out[i] = fix ? m : wide;
            at += 1 + width;
        }
        pos_ = at;
        return i;
    }

    // One nesting level, taken for the lifetime of the guard.
    class Level {
    public:
        explicit Level(Reader& r) : r_(r) {
            if (r_.depth_ == 1) depth_exceeded();
            --r_.depth_;
        }
        ~Level() { ++r_.depth_; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;

    private:
        Reader& r_;
    };

private:
    [[noreturn]] static void depth_exceeded();

    // Values per block of a float run decoded on the pool.
    static constexpr std::size_t kReadBlock = std::size_t{1} << 15;

    // Decodes up to n floats in the form written at `in` (n of them in
    // bounds), stopping before the first of another form; returns how many.
    template <class T>
    static std::size_t decode_float_block(const uint8_t* in, std::size_t n, T* out) {
        using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
        constexpr uint8_t marker = sizeof(T) == 4 ? 0xca : 0xcb;
        constexpr std::size_t width = 1 + sizeof(T);
        // Fewer values than a group (a node's coordinates, say) go straight
        // to the element loop.
        std::size_t i = n < kFloatGroup ? 0 : decode_float_groups(in, n, out);
        in += i * width;
        for (; i < n && in[0] == marker; ++i, in += width) {
            Bits bits;
            std::memcpy(&bits, in + 1, sizeof bits);
            out[i] = std::bit_cast<T>(big_endian(bits));
        }
        return i;
    }

    uint64_t be(std::size_t at, std::size_t width) const {
        uint64_t v = 0;
        for (std::size_t k = 0; k < width; ++k) v = (v << 8) | bytes_[at + k];
        return v;
    }

    std::span<const uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::optional<uint8_t> slot_;
    uint16_t depth_ = 1024;
};

// Where a field's value comes from: the next value of the input, or one byte
// of a bin read as a sequence (an unsigned integer 0 to 255).
struct Src {
    Reader& r;
    std::optional<uint8_t> byte = std::nullopt;
};

// A light reference to a callable, for the field and content callbacks.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
    FnRef(F&& f)  // NOLINT: implicit on purpose
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

// ------------------------------------------------------------- field kinds

// An unsigned integer; `expected` names the type in messages ("usize", "u64").
uint64_t read_any_size(Src s, std::string_view expected);
[[gnu::always_inline]] inline uint64_t read_size(Src s, std::string_view expected = "usize") {
    uint64_t v;
    if (!s.byte && s.r.next_uint(v)) return v;
    return read_any_size(s, expected);
}
// nil for none, else a size.
std::optional<uint64_t> read_any_opt_size(Src s);
[[gnu::always_inline]] inline std::optional<uint64_t> read_opt_size(Src s) {
    uint64_t v;
    if (!s.byte && s.r.next_uint(v)) return v;
    if (!s.byte && s.r.next_nil()) return std::nullopt;
    return read_any_opt_size(s);
}
double read_any_f64(Src s);
[[gnu::always_inline]] inline double read_f64(Src s) {
    double x;
    if (!s.byte && s.r.next_f64(x)) return x;
    return read_any_f64(s);
}
// Doubles round to the nearest float, beyond its range to an infinity.
float read_any_f32(Src s);
[[gnu::always_inline]] inline float read_f32(Src s) {
    float x;
    if (!s.byte && s.r.next_f32(x)) return x;
    return read_any_f32(s);
}
// A list of sizes.
inline std::vector<uint64_t> read_sizes(Src s);
template <class T>
T read_float(Src s) {
    if constexpr (sizeof(T) == 4) return read_f32(s);
    else return read_f64(s);
}
bool read_flag(Src s);
// The four words of a generator state: exactly four in an array, the first
// four bytes of a bin.
std::array<uint64_t, 4> read_words4(Src s);

namespace detail {
// What a list reads from: an array (its element count) or a bin (its bytes).
struct ListHead {
    uint64_t count = 0;
    std::span<const uint8_t> bin;
    bool is_bin = false;
};
// Takes the list's marker: an array enters a level (the caller holds it in
// `level`); anything else but a bin fails as "a sequence".
ListHead read_list_head(Src s, std::optional<Reader::Level>& level);
[[gnu::always_inline]] inline ListHead list_head(Src s, std::optional<Reader::Level>& level) {
    ListHead h;
    if (!s.byte && s.r.next_array_head(h.count)) {
        level.emplace(s.r);
        return h;
    }
    return read_list_head(s, level);
}
// Room reserved before the elements arrive: at most 1 MiB of them.
inline std::size_t reserve_count(uint64_t count, std::size_t item_size) {
    const uint64_t cap = (uint64_t{1} << 20) / std::max<std::size_t>(item_size, 1);
    return static_cast<std::size_t>(std::min(count, cap));
}
}  // namespace detail

// A list of elements, each read by elem(Src) into V (a vector type).
template <class V, class F>
V read_list(Src s, F&& elem) {
    std::optional<Reader::Level> level;
    const detail::ListHead h = detail::list_head(s, level);
    V out;
    out.reserve(detail::reserve_count(h.count, sizeof(typename V::value_type)));
    if (h.is_bin) {
        for (uint8_t b : h.bin) out.push_back(elem(Src{s.r, b}));
    } else {
        for (uint64_t i = 0; i < h.count; ++i) out.push_back(elem(Src{s.r}));
    }
    return out;
}

// A list of floats of T appended to `out` (a vector of T). A run in the form
// written is decoded at once; its elements are reserved in full only when the
// input holds the bytes of all of them in that form.
template <class V>
void append_floats(Src s, V& out) {
    using T = typename V::value_type;
    std::optional<Reader::Level> level;
    const detail::ListHead h = detail::list_head(s, level);
    if (h.is_bin) {
        for (uint8_t b : h.bin) out.push_back(read_float<T>(Src{s.r, b}));
        return;
    }
    uint64_t done = 0;
    constexpr std::size_t kShort = 16;
    if (h.count <= kShort) {
        // A node's few coordinates: decoded on the stack, without filling
        // room in `out` first.
        T run[kShort];
        done = s.r.float_run(run, static_cast<std::size_t>(h.count));
        out.insert(out.end(), run, run + done);
    } else if (s.r.remaining() / (1 + sizeof(T)) >= h.count) {
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(h.count));
        done = s.r.float_run(out.data() + at, static_cast<std::size_t>(h.count));
        out.resize(at + static_cast<std::size_t>(done));
    } else {
        out.reserve(out.size() + detail::reserve_count(h.count, sizeof(T)));
    }
    for (uint64_t i = done; i < h.count; ++i) out.push_back(read_float<T>(Src{s.r}));
}

template <class V>
V read_floats(Src s) {
    V out;
    append_floats(s, out);
    return out;
}

// Sizes in the forms written are decoded a run at a time, into room that
// grows as they arrive like that of any other list.
inline std::vector<uint64_t> read_sizes(Src s) {
    std::optional<Reader::Level> level;
    const detail::ListHead h = detail::list_head(s, level);
    std::vector<uint64_t> out;
    if (h.is_bin) {
        out.assign(h.bin.begin(), h.bin.end());
        return out;
    }
    out.reserve(detail::reserve_count(h.count, sizeof(uint64_t)));
    while (out.size() < h.count) {
        const std::size_t at = out.size();
        const std::size_t want = static_cast<std::size_t>(
            std::min<uint64_t>(h.count - at, std::max<std::size_t>(out.capacity() - at, 1)));
        out.resize(at + want);
        const std::size_t got = s.r.uint_run(out.data() + at, want);
        out.resize(at + got);
        if (got < want) out.push_back(read_size(Src{s.r}));
    }
    return out;
}

// ----------------------------------------------------------------- records

// A record's description: its name in messages ("struct KDTree"), its fields
// in declaration order and which of them may be absent from the map form.
struct RecordDesc {
    std::string_view name;
    std::span<const std::string_view> fields;
    uint32_t optional_mask = 0;
};

// "struct KDTree with 8 elements", "struct Shape with 1 element".
std::string length_text(const RecordDesc& d);

// Reads a record, calling field(i, src) once for every field present, in
// declaration order for the array and bin forms and in entry order for the
// map form. An optional field absent from the map form is not called.
void read_record(Src s, const RecordDesc& d, FnRef<void(std::size_t, Src)> field);

// ------------------------------------------------------------ enumerations

enum class Content : uint8_t { Unit, Value, Fields };

// An enumeration's description: its name in messages ("enum DistanceMetric"),
// its variant names and what each carries.
struct EnumDesc {
    std::string_view name;
    std::span<const std::string_view> variants;
    std::span<const Content> contents;
};

// Reads an enumeration and returns the variant's index; content(i, src) reads
// the data of a variant that has any (a value, or a record of named fields).
std::size_t read_enum(Src s, const EnumDesc& d, FnRef<void(std::size_t, Src)> content);
// The same for an enumeration whose variants carry nothing.
std::size_t read_unit_enum(Src s, const EnumDesc& d);

// ------------------------------------------------------------ whole values

// Reads one complete value of any kind and drops it.
void skip_value(Reader& r);

}  // namespace qm::persist
