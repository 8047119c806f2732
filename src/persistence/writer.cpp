#include "persistence/writer.h"

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "common/error.h"

namespace qm::persist {

namespace {

void store_be(uint8_t* p, uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) *p++ = static_cast<uint8_t>(v >> (8 * k));
}

// v with its bytes in big-endian order.
template <class U>
U big_endian(U v) {
    if constexpr (std::endian::native == std::endian::big || sizeof(U) == 1) return v;
    else if constexpr (sizeof(U) == 2) return __builtin_bswap16(v);
    else if constexpr (sizeof(U) == 4) return __builtin_bswap32(v);
    else return __builtin_bswap64(v);
}

// The bytes after the marker of v's shortest form (0 for a positive fixint,
// then 1, 2, 4 or 8), from the number of its significant bits.
constexpr std::array<uint8_t, 65> kUintBytes = [] {
    std::array<uint8_t, 65> t{};
    for (unsigned bits = 0; bits <= 64; ++bits)
        t[bits] = bits <= 7 ? 0 : bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 32 ? 4 : 8;
    return t;
}();
unsigned uint_bytes(uint64_t v) { return kUintBytes[static_cast<unsigned>(std::bit_width(v))]; }
// The marker of v's shortest form: v itself for a positive fixint.
uint8_t uint_marker(uint64_t v, unsigned bytes) {
    return bytes == 0 ? static_cast<uint8_t>(v) : static_cast<uint8_t>(0xcc + std::countr_zero(bytes));
}

}  // namespace

void Writer::overflow() { fault("saved state: the writer ran past the size it counted"); }

void Writer::marked(uint8_t marker, uint64_t v, int bytes) {
    if (uint8_t* p = room(1 + static_cast<uint64_t>(bytes))) {
        *p = marker;
        store_be(p + 1, v, bytes);
    }
}

void Writer::uint(uint64_t v) {
    const unsigned bytes = uint_bytes(v);
    marked(uint_marker(v, bytes), v, static_cast<int>(bytes));
}

void Writer::f32(float x) { marked(0xca, std::bit_cast<uint32_t>(x), 4); }

void Writer::f64(double x) { marked(0xcb, std::bit_cast<uint64_t>(x), 8); }

void Writer::array(uint64_t n) {
    if (n < 16) put(static_cast<uint8_t>(0x90 | n));
    else if (n <= 0xffff) marked(0xdc, n, 2);
    else if (n <= 0xffffffff) marked(0xdd, n, 4);
    else value_error(format("invalid value write: a list of {} elements does not fit a MessagePack array", n));
}

void Writer::str(std::string_view s) {
    const uint64_t n = s.size();
    if (n < 32) put(static_cast<uint8_t>(0xa0 | n));
    else if (n <= 0xff) marked(0xd9, n, 1);
    else if (n <= 0xffff) marked(0xda, n, 2);
    else marked(0xdb, n, 4);
    if (uint8_t* p = room(n)) std::memcpy(p, s.data(), s.size());
}

// The whole list measured first, then one room check. While at least 9 bytes
// of the run's room are left, each value is stored as its marker and 8
// bytes holding its big-endian form first (the bytes beyond its form are
// written over by the next value); the last values are stored exactly.
void Writer::uints(std::span<const uint64_t> values) {
    array(values.size());
    uint64_t total = 0;
    for (uint64_t v : values) total += 1 + uint_bytes(v);
    uint8_t* p = room(total);
    if (!p) return;
    uint8_t* const end = p + total;
    std::size_t i = 0;
    for (; i < values.size() && end - p >= 9; ++i) {
        const uint64_t v = values[i];
        const unsigned bytes = uint_bytes(v);
        p[0] = uint_marker(v, bytes);
        const uint64_t top = big_endian(bytes == 0 ? 0 : v << (64 - 8 * bytes));
        std::memcpy(p + 1, &top, sizeof top);
        p += 1 + bytes;
    }
    for (; i < values.size(); ++i) {
        const uint64_t v = values[i];
        const unsigned bytes = uint_bytes(v);
        *p++ = uint_marker(v, bytes);
        store_be(p, v, static_cast<int>(bytes));
        p += bytes;
    }
}

// One room check for the whole run, then marker and big-endian bits per value.
template <class T>
void Writer::float_run(std::span<const T> values) {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    constexpr uint8_t marker = sizeof(T) == 4 ? 0xca : 0xcb;
    constexpr std::size_t width = 1 + sizeof(T);
    uint8_t* p = room(values.size() * width);
    if (!p) return;
    for (T x : values) {
        const Bits bits = big_endian(std::bit_cast<Bits>(x));
        p[0] = marker;
        std::memcpy(p + 1, &bits, sizeof bits);
        p += width;
    }
}

void Writer::floats(std::span<const float> values) {
    array(values.size());
    float_run(values);
}

void Writer::floats(std::span<const double> values) {
    array(values.size());
    float_run(values);
}

}  // namespace qm::persist
