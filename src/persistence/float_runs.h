// Runs of floats in their saved form, a marker byte (0xca for float, 0xcb for
// double) then the value's bits big-endian, converted whole groups at a time
// with AVX2 where the processor offers it (8 values a group); elsewhere the
// functions convert nothing and the caller's element loop does all the work.
// Bytes and values are exactly those of the element loop.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace qm::persist {

// v with its bytes swapped between the machine's order and the saved form's
// big-endian order (either way: the swap is its own inverse).
template <class U>
constexpr U big_endian(U v) noexcept {
    if constexpr (std::endian::native == std::endian::big || sizeof(U) == 1) return v;
    else if constexpr (sizeof(U) == 2) return __builtin_bswap16(v);
    else if constexpr (sizeof(U) == 4) return __builtin_bswap32(v);
    else return __builtin_bswap64(v);
}

// Values per group: fewer than this, and the functions below convert none.
inline constexpr std::size_t kFloatGroup = 8;

// Writes the saved forms of the first values of in[0, n), a whole number of
// groups, to `out` (which has room for all n) and returns how many it wrote.
std::size_t encode_float_groups(const double* in, std::size_t n, uint8_t* out) noexcept;
std::size_t encode_float_groups(const float* in, std::size_t n, uint8_t* out) noexcept;

// Reads values from the saved forms at `in` (n of them there, all in bounds)
// into `out`, a whole group at a time while every value of the group carries
// the type's marker; returns how many it read (the caller goes on from there,
// element by element).
std::size_t decode_float_groups(const uint8_t* in, std::size_t n, double* out) noexcept;
std::size_t decode_float_groups(const uint8_t* in, std::size_t n, float* out) noexcept;

}  // namespace qm::persist
