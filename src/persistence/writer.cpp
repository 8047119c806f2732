#include "persistence/writer.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "common/error.h"
#include "persistence/float_runs.h"

namespace qm::persist {

void Writer::overflow() { fault("saved state: the writer ran past the size it counted"); }

void Writer::too_long(uint64_t n) {
    value_error(format("invalid value write: a list of {} elements does not fit a MessagePack array", n));
}

void Writer::str(std::string_view s) {
    const uint64_t n = s.size();
    if (n < 32) put(static_cast<uint8_t>(0xa0 | n));
    else if (n <= 0xff) marked(0xd9, n, 1);
    else if (n <= 0xffff) marked(0xda, n, 2);
    else marked(0xdb, n, 4);
    if (uint8_t* p = room(n)) std::memcpy(p, s.data(), s.size());
}

// A counting writer adds up the forms. A storing writer stores each value as
// its marker and 8 bytes holding its big-endian form first while at least 9
// bytes of its memory are left (the bytes beyond the form are written over by
// the next value, or by whatever follows the list: every byte of the memory
// is written, front to back); the last values go one by one, each with its
// own room check.
void Writer::uints(std::span<const uint64_t> values) {
    array(values.size());
    blocks(values.size(),
           [&](Writer& w, std::size_t begin, std::size_t end) { w.uint_run(values.subspan(begin, end - begin)); });
}

void Writer::uint_run(std::span<const uint64_t> values) {
    if (!storing_) {
        // Summed apart from counted_, which the compiler would otherwise
        // keep in memory for fear that it is one of the values.
        uint64_t bytes = 0;
        for (uint64_t v : values) bytes += 1 + uint_bytes(v);
        counted_ += bytes;
        return;
    }
    uint8_t* p = at_;
    std::size_t i = 0;
    for (; i < values.size() && end_ - p >= 9; ++i) {
        const uint64_t v = values[i];
        const unsigned bytes = uint_bytes(v);
        p[0] = uint_marker(v, bytes);
        const uint64_t top = big_endian(bytes == 0 ? 0 : v << (64 - 8 * bytes));
        std::memcpy(p + 1, &top, sizeof top);
        p += 1 + bytes;
    }
    at_ = p;
    for (; i < values.size(); ++i) uint(values[i]);
}

// One room check for the whole run, then whole groups of values at once and
// the rest as marker and big-endian bits per value.
template <class T>
void Writer::float_run(std::span<const T> values) {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    constexpr uint8_t marker = sizeof(T) == 4 ? 0xca : 0xcb;
    constexpr std::size_t width = 1 + sizeof(T);
    uint8_t* p = room(values.size() * width);
    if (!p) return;
    // A node's few coordinates go straight to the element loop.
    const std::size_t grouped = values.size() < kFloatGroup ? 0 : encode_float_groups(values.data(), values.size(), p);
    p += grouped * width;
    for (T x : values.subspan(grouped)) {
        const Bits bits = big_endian(std::bit_cast<Bits>(x));
        p[0] = marker;
        std::memcpy(p + 1, &bits, sizeof bits);
        p += width;
    }
}

void Writer::floats(std::span<const float> values) {
    array(values.size());
    blocks(values.size(),
           [&](Writer& w, std::size_t begin, std::size_t end) { w.float_run(values.subspan(begin, end - begin)); });
}

void Writer::floats(std::span<const double> values) {
    array(values.size());
    blocks(values.size(),
           [&](Writer& w, std::size_t begin, std::size_t end) { w.float_run(values.subspan(begin, end - begin)); });
}

std::vector<uint64_t> Writer::take_offsets(std::size_t count) {
    if (memo_->blocks.size() - memo_->next < count)
        fault("saved state: the writer met blocks the counting writer did not note");
    std::vector<uint64_t> at(count + 1, 0);
    for (std::size_t b = 0; b < count; ++b) at[b + 1] = at[b] + memo_->blocks[memo_->next + b];
    memo_->next += count;
    return at;
}

}  // namespace qm::persist
