// The MessagePack writer of saved states: every value in its one fixed form,
// written front to back, each header with the exact count that follows it.
//
//   unsigned integer   the shortest of positive fixint, uint 8, 16, 32, 64
//   float              float 32 (0xca) or float 64 (0xcb), bit for bit
//   flag, nil          0xc2 / 0xc3, 0xc0
//   list, record       an array: fixarray, array 16, array 32
//   name               a string: fixstr, str 8, 16, 32
//   variant with data  a map of one entry (0x81), the name, then the data
//
// A record is written twice: once by a counting writer, which stores nothing
// and gives the exact size, then by a storing writer into memory of exactly
// that size, made once (no buffer grows while it is written). A storing
// writer checks its room once per value, once per run for a list of floats,
// and for a list of sizes once per value of the widest form; writing past its
// end is a fault.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qm::persist {

class Writer {
public:
    // A writer that only counts.
    Writer() = default;
    // A writer into `out`, which must have room for everything written.
    explicit Writer(std::span<uint8_t> out) : at_(out.data()), end_(out.data() + out.size()), storing_(true) {}

    // Bytes counted so far (a counting writer).
    uint64_t counted() const { return counted_; }
    // Bytes of `out` not yet written (a storing writer).
    std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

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
    // Where the next n bytes go, or null for a counting writer.
    uint8_t* room(uint64_t n) {
        if (!storing_) {
            counted_ += n;
            return nullptr;
        }
        if (n > left()) overflow();
        uint8_t* p = at_;
        at_ += n;
        return p;
    }
    [[noreturn]] static void overflow();
    void put(uint8_t b) {
        if (uint8_t* p = room(1)) *p = b;
    }
    // A marker byte then `bytes` bytes of v, big-endian.
    void marked(uint8_t marker, uint64_t v, int bytes);
    template <class T>
    void float_run(std::span<const T> values);

    uint8_t* at_ = nullptr;
    uint8_t* end_ = nullptr;
    uint64_t counted_ = 0;
    bool storing_ = false;
};

}  // namespace qm::persist
