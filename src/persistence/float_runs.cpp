#include "persistence/float_runs.h"

#include <bit>
#include <cstring>

#include "quill_float.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qm::persist {

namespace {

#if defined(__x86_64__) && !defined(QM_FORCE_SCALAR_FALLBACK)

bool use_groups() noexcept { return std::endian::native == std::endian::little && cpu_has_avx2(); }

#define QM_AVX2 __attribute__((target("avx2")))

// Reverses the bytes of every 64-bit (or 32-bit) lane.
QM_AVX2 inline __m256i swap64(__m256i v) noexcept {
    const __m256i order = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                           7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    return _mm256_shuffle_epi8(v, order);
}
QM_AVX2 inline __m256i swap32(__m256i v) noexcept {
    const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                                           3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(v, order);
}

// Doubles, 8 a group: 72 bytes, read as the little-endian words w0..w8 at
// 8k. With v_k the big-endian bits of value k, word k (k < 8) holds the tail
// of v_{k-1}, the marker of value k at byte k and the head of v_k:
//   w_k = v_{k-1} >> 8(8 - k)  |  0xcb << 8k  |  v_k << 8(k + 1),   w8 = v7,
// and back, v_k = w_k >> 8(k + 1)  |  w_{k+1} << 8(7 - k). A variable shift
// by 64 gives 0, which drops the parts that do not exist.
QM_AVX2 std::size_t encode_f64(const double* in, std::size_t n, uint8_t* out) noexcept {
    const __m256i tail_a = _mm256_setr_epi64x(64, 56, 48, 40), tail_b = _mm256_setr_epi64x(32, 24, 16, 8);
    const __m256i head_a = _mm256_setr_epi64x(8, 16, 24, 32), head_b = _mm256_setr_epi64x(40, 48, 56, 64);
    const __m256i mark_a = _mm256_setr_epi64x(0xcbLL, 0xcbLL << 8, 0xcbLL << 16, 0xcbLL << 24);
    const __m256i mark_b = _mm256_setr_epi64x(0xcbLL << 32, 0xcbLL << 40, 0xcbLL << 48, 0xcbLL << 56);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8, out += 72) {
        const __m256i a = swap64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
        const __m256i b = swap64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 4)));
        const __m256i a_prev = _mm256_permute4x64_epi64(a, 0x90);  // (v0), v0, v1, v2
        const __m256i b_prev = _mm256_alignr_epi8(b, _mm256_permute2x128_si256(a, b, 0x21), 8);  // v3 .. v6
        const __m256i wa = _mm256_or_si256(_mm256_or_si256(_mm256_srlv_epi64(a_prev, tail_a), mark_a),
                                           _mm256_sllv_epi64(a, head_a));
        const __m256i wb = _mm256_or_si256(_mm256_or_si256(_mm256_srlv_epi64(b_prev, tail_b), mark_b),
                                           _mm256_sllv_epi64(b, head_b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), wa);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), wb);
        const uint64_t last = static_cast<uint64_t>(_mm256_extract_epi64(b, 3));
        std::memcpy(out + 64, &last, 8);
    }
    return i;
}

QM_AVX2 std::size_t decode_f64(const uint8_t* in, std::size_t n, double* out) noexcept {
    const __m256i tail_a = _mm256_setr_epi64x(8, 16, 24, 32), tail_b = _mm256_setr_epi64x(40, 48, 56, 64);
    const __m256i head_a = _mm256_setr_epi64x(56, 48, 40, 32), head_b = _mm256_setr_epi64x(24, 16, 8, 0);
    const __m256i at_a = _mm256_setr_epi64x(0, 8, 16, 24), at_b = _mm256_setr_epi64x(32, 40, 48, 56);
    const __m256i byte = _mm256_set1_epi64x(0xff), marker = _mm256_set1_epi64x(0xcb);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8, in += 72) {
        const __m256i wa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        const __m256i wb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
        const __m256i ma = _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_srlv_epi64(wa, at_a), byte), marker);
        const __m256i mb = _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_srlv_epi64(wb, at_b), byte), marker);
        if (_mm256_movemask_epi8(_mm256_and_si256(ma, mb)) != -1) break;
        const __m256i na = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8));
        const __m256i nb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 40));
        const __m256i va = _mm256_or_si256(_mm256_srlv_epi64(wa, tail_a), _mm256_sllv_epi64(na, head_a));
        const __m256i vb = _mm256_or_si256(_mm256_srlv_epi64(wb, tail_b), _mm256_sllv_epi64(nb, head_b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), swap64(va));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 4), swap64(vb));
    }
    return i;
}

// Floats, 4 a group in each 128-bit half: 20 bytes, the little-endian words
// w0..w4 at 4k, w_k = v_{k-1} >> 8(4 - k)  |  0xca << 8k  |  v_k << 8(k + 1),
// w4 = v3, and back, v_k = w_k >> 8(k + 1)  |  w_{k+1} << 8(3 - k).
QM_AVX2 std::size_t encode_f32(const float* in, std::size_t n, uint8_t* out) noexcept {
    const __m256i tail = _mm256_setr_epi32(32, 24, 16, 8, 32, 24, 16, 8);
    const __m256i head = _mm256_setr_epi32(8, 16, 24, 32, 8, 16, 24, 32);
    const __m256i mark = _mm256_setr_epi32(0xca, 0xca << 8, 0xca << 16, static_cast<int>(0xcau << 24),  //
                                           0xca, 0xca << 8, 0xca << 16, static_cast<int>(0xcau << 24));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8, out += 40) {
        const __m256i v = swap32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
        const __m256i prev = _mm256_slli_si256(v, 4);  // in each half: (v0), v0, v1, v2
        const __m256i w = _mm256_or_si256(_mm256_or_si256(_mm256_srlv_epi32(prev, tail), mark),
                                          _mm256_sllv_epi32(v, head));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(w));
        const uint32_t last_lo = static_cast<uint32_t>(_mm256_extract_epi32(v, 3));
        std::memcpy(out + 16, &last_lo, 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 20), _mm256_extracti128_si256(w, 1));
        const uint32_t last_hi = static_cast<uint32_t>(_mm256_extract_epi32(v, 7));
        std::memcpy(out + 36, &last_hi, 4);
    }
    return i;
}

QM_AVX2 std::size_t decode_f32(const uint8_t* in, std::size_t n, float* out) noexcept {
    const __m256i tail = _mm256_setr_epi32(8, 16, 24, 32, 8, 16, 24, 32);
    const __m256i head = _mm256_setr_epi32(24, 16, 8, 0, 24, 16, 8, 0);
    const __m256i at = _mm256_setr_epi32(0, 8, 16, 24, 0, 8, 16, 24);
    const __m256i byte = _mm256_set1_epi32(0xff), marker = _mm256_set1_epi32(0xca);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8, in += 40) {
        const __m256i w = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + 20),
                                              reinterpret_cast<const __m128i*>(in));
        const __m256i m = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_srlv_epi32(w, at), byte), marker);
        if (_mm256_movemask_epi8(m) != -1) break;
        const __m256i next = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + 24),
                                                 reinterpret_cast<const __m128i*>(in + 4));
        const __m256i v = _mm256_or_si256(_mm256_srlv_epi32(w, tail), _mm256_sllv_epi32(next, head));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), swap32(v));
    }
    return i;
}

#undef QM_AVX2

}  // namespace

std::size_t encode_float_groups(const double* in, std::size_t n, uint8_t* out) noexcept {
    return use_groups() ? encode_f64(in, n, out) : 0;
}
std::size_t encode_float_groups(const float* in, std::size_t n, uint8_t* out) noexcept {
    return use_groups() ? encode_f32(in, n, out) : 0;
}
std::size_t decode_float_groups(const uint8_t* in, std::size_t n, double* out) noexcept {
    return use_groups() ? decode_f64(in, n, out) : 0;
}
std::size_t decode_float_groups(const uint8_t* in, std::size_t n, float* out) noexcept {
    return use_groups() ? decode_f32(in, n, out) : 0;
}

#else

}  // namespace

std::size_t encode_float_groups(const double*, std::size_t, uint8_t*) noexcept { return 0; }
std::size_t encode_float_groups(const float*, std::size_t, uint8_t*) noexcept { return 0; }
std::size_t decode_float_groups(const uint8_t*, std::size_t, double*) noexcept { return 0; }
std::size_t decode_float_groups(const uint8_t*, std::size_t, float*) noexcept { return 0; }

#endif

}  // namespace qm::persist
