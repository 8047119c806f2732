// The MessagePack writer of saved states: every value in its one fixed form,
// appended front to back to a growing byte buffer, each header written with
// the exact count that follows it.
//
//   unsigned integer   the shortest of positive fixint, uint 8, 16, 32, 64
//   float              float 32 (0xca) or float 64 (0xcb), bit for bit
//   flag, nil          0xc2 / 0xc3, 0xc0
//   list, record       an array: fixarray, array 16, array 32
//   name               a string: fixstr, str 8, 16, 32
//   variant with data  a map of one entry (0x81), the name, then the data
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qm::persist {

class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

    void nil() { put(0xc0); }
    void flag(bool b) { put(b ? 0xc3 : 0xc2); }
    void uint(uint64_t v);
    void f32(float x);
    void f64(double x);
    template <class T>
    void float_of(T x) {
        if constexpr (sizeof(T) == 4) f32(x);
        else f64(x);
    }
    // An array header for n elements; more than 2^32 - 1 is a ValueError.
    void array(uint64_t n);
    // A map header of one entry and the variant's name: the data follows.
    void variant(std::string_view name) {
        put(0x81);
        str(name);
    }
    void str(std::string_view s);

    // Whole lists: the header, then every element.
    void uints(std::span<const uint64_t> values);
    void floats(std::span<const float> values);
    void floats(std::span<const double> values);

private:
    void put(uint8_t b) { out_.push_back(b); }
    // Appends n bytes and returns where they start.
    uint8_t* grow(std::size_t n);
    void big_endian(uint64_t v, int bytes);

    std::vector<uint8_t>& out_;
};

}  // namespace qm::persist
