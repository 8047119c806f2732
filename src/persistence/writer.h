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
//
// Long lists (the points, the indices, the node list) are written in blocks
// of consecutive elements on the worker pool when the two writers share a
// Sizes memo: the counting writer notes the size of every block, and the
// storing writer gives each block exactly that stretch of its memory, so
// every block is written at once and the bytes are those of a writer going
// front to back. Writers without a memo write the blocks in order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/parallel.h"

namespace qm::persist {

// The block sizes a counting writer notes for a storing writer, in the order
// the blocks are written.
struct Sizes {
    std::vector<uint64_t> blocks;
    std::size_t next = 0;  // the first not yet taken by the storing writer
};

class Writer {
public:
    // A writer that only counts; with a memo, it notes the sizes of blocks.
    Writer() = default;
    explicit Writer(Sizes* memo) : memo_(memo) {}
    // A writer into `out`, which must have room for everything written; with
    // a memo, the one the counting writer filled for the same record.
    explicit Writer(std::span<uint8_t> out, Sizes* memo = nullptr)
        : at_(out.data()), end_(out.data() + out.size()), storing_(true), memo_(memo) {}

    // Bytes counted so far (a counting writer).
    uint64_t counted() const { return counted_; }
    // Bytes of `out` not yet written (a storing writer).
    std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

    void nil() { put(0xc0); }
    void flag(bool b) { put(b ? 0xc3 : 0xc2); }
    void uint(uint64_t v) {
        const unsigned bytes = uint_bytes(v);
        marked(uint_marker(v, bytes), v, static_cast<int>(bytes));
    }
    void f32(float x) { marked(0xca, std::bit_cast<uint32_t>(x), 4); }
    void f64(double x) { marked(0xcb, std::bit_cast<uint64_t>(x), 8); }
    // The bytes after the marker of v's shortest form: 0 for a positive
    // fixint, then 1, 2, 4 or 8.
    static unsigned uint_bytes(uint64_t v) {
        return unsigned{v > 0x7f} + unsigned{v > 0xff} + 2u * unsigned{v > 0xffff} + 4u * unsigned{v > 0xffffffff};
    }
    // The marker of that form: v itself for a positive fixint, else uint 8,
    // 16, 32 or 64.
    static uint8_t uint_marker(uint64_t v, unsigned bytes) {
        return bytes == 0 ? static_cast<uint8_t>(v) : static_cast<uint8_t>(0xcc + std::countr_zero(bytes));
    }
    template <class T>
    void float_of(T x) {
        if constexpr (sizeof(T) == 4) f32(x);
        else f64(x);
    }
    // An array header for n elements; more than 2^32 - 1 is a ValueError.
    void array(uint64_t n) {
        if (n < 16) put(static_cast<uint8_t>(0x90 | n));
        else if (n <= 0xffff) marked(0xdc, n, 2);
        else if (n <= 0xffffffff) marked(0xdd, n, 4);
        else too_long(n);
    }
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

    // The elements [0, n) of a list, each block of consecutive elements
    // written by block(w, begin, end) to a writer of its own (on the pool,
    // see above) or to this one; block must write the same bytes for a range
    // whichever writer it is given.
    template <class Block>
    void blocks(std::size_t n, Block&& block);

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
    [[noreturn]] static void too_long(uint64_t n);
    void put(uint8_t b) {
        if (uint8_t* p = room(1)) *p = b;
    }
    // A marker byte then `bytes` bytes of v, big-endian.
    void marked(uint8_t marker, uint64_t v, int bytes) {
        if (uint8_t* p = room(1 + static_cast<uint64_t>(bytes))) {
            *p = marker;
            for (int k = bytes - 1; k >= 0; --k) *++p = static_cast<uint8_t>(v >> (8 * k));
        }
    }
    template <class T>
    void float_run(std::span<const T> values);

    void uint_run(std::span<const uint64_t> values);
    // The byte offsets of the blocks of a list the memo holds, from its next
    // entry on: where each of the `count` blocks starts, then where the last
    // ends.
    std::vector<uint64_t> take_offsets(std::size_t count);

    uint8_t* at_ = nullptr;
    uint8_t* end_ = nullptr;
    uint64_t counted_ = 0;
    bool storing_ = false;
    Sizes* memo_ = nullptr;
};

// Elements per block: enough that a block outweighs handing it to a thread.
inline constexpr std::size_t kWriteBlock = 8192;

template <class Block>
void Writer::blocks(std::size_t n, Block&& block) {
    const std::size_t count = block_count(n, kWriteBlock);
    if (!memo_ || count < 2) {
        block(*this, std::size_t{0}, n);
        return;
    }
    if (!storing_) {
        std::vector<uint64_t> sizes(count);
        parallel_blocks(n, kWriteBlock, [&](std::size_t b, std::size_t begin, std::size_t end) {
            Writer counter;
            block(counter, begin, end);
            sizes[b] = counter.counted();
        });
        for (uint64_t size : sizes) counted_ += size;
        memo_->blocks.insert(memo_->blocks.end(), sizes.begin(), sizes.end());
        return;
    }
    const std::vector<uint64_t> at = take_offsets(count);
    uint8_t* out = room(at[count]);
    parallel_blocks(n, kWriteBlock, [&](std::size_t b, std::size_t begin, std::size_t end) {
        Writer w(std::span<uint8_t>(out + at[b], static_cast<std::size_t>(at[b + 1] - at[b])));
        block(w, begin, end);
        if (w.left() != 0) fault("saved state: a block wrote less than the size it counted");
    });
}

}  // namespace qm::persist
