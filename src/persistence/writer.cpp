#include "persistence/writer.h"

#include <bit>

#include "common/error.h"

namespace qm::persist {

namespace {

uint8_t* store_be(uint8_t* p, uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) *p++ = static_cast<uint8_t>(v >> (8 * k));
    return p;
}

template <class T>
void write_floats(std::vector<uint8_t>& out, std::span<const T> values) {
    constexpr int width = static_cast<int>(sizeof(T));
    constexpr uint8_t marker = width == 4 ? 0xca : 0xcb;
    const std::size_t at = out.size();
    out.resize(at + values.size() * (1 + sizeof(T)));
    uint8_t* p = out.data() + at;
    for (T x : values) {
        *p++ = marker;
        if constexpr (width == 4) p = store_be(p, std::bit_cast<uint32_t>(x), 4);
        else p = store_be(p, std::bit_cast<uint64_t>(x), 8);
    }
}

}  // namespace

uint8_t* Writer::grow(std::size_t n) {
    const std::size_t at = out_.size();
    out_.resize(at + n);
    return out_.data() + at;
}

void Writer::big_endian(uint64_t v, int bytes) { store_be(grow(static_cast<std::size_t>(bytes)), v, bytes); }

void Writer::uint(uint64_t v) {
    if (v < 0x80) {
        put(static_cast<uint8_t>(v));
    } else if (v <= 0xff) {
        put(0xcc);
        big_endian(v, 1);
    } else if (v <= 0xffff) {
        put(0xcd);
        big_endian(v, 2);
    } else if (v <= 0xffffffff) {
        put(0xce);
        big_endian(v, 4);
    } else {
        put(0xcf);
        big_endian(v, 8);
    }
}

void Writer::f32(float x) {
    put(0xca);
    big_endian(std::bit_cast<uint32_t>(x), 4);
}

void Writer::f64(double x) {
    put(0xcb);
    big_endian(std::bit_cast<uint64_t>(x), 8);
}

void Writer::array(uint64_t n) {
    if (n < 16) {
        put(static_cast<uint8_t>(0x90 | n));
    } else if (n <= 0xffff) {
        put(0xdc);
        big_endian(n, 2);
    } else if (n <= 0xffffffff) {
        put(0xdd);
        big_endian(n, 4);
    } else {
        value_error(format("invalid value write: a list of {} elements does not fit a MessagePack array", n));
    }
}

void Writer::str(std::string_view s) {
    const uint64_t n = s.size();
    if (n < 32) {
        put(static_cast<uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
        put(0xd9);
        big_endian(n, 1);
    } else if (n <= 0xffff) {
        put(0xda);
        big_endian(n, 2);
    } else {
        put(0xdb);
        big_endian(n, 4);
    }
    out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::uints(std::span<const uint64_t> values) {
    array(values.size());
    for (uint64_t v : values) uint(v);
}

void Writer::floats(std::span<const float> values) {
    array(values.size());
    write_floats(out_, values);
}

void Writer::floats(std::span<const double> values) {
    array(values.size());
    write_floats(out_, values);
}

}  // namespace qm::persist
