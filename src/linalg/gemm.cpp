#include "linalg/gemm.h"

#include <algorithm>
#include <cstring>

#include "array/storage.h"
#include "quill_float.h"

namespace qm::detail {

namespace {

template <class T, std::size_t Lanes>
struct VecOf {
    typedef T type __attribute__((vector_size(Lanes * sizeof(T))));
};

// One register tile: MR rows by NV vectors of L lanes (NR = L * NV columns),
// with the panel sizes that keep a packed b panel in the first-level cache
// and a packed block of a in the second.
template <class T, std::size_t L, std::size_t MR_, std::size_t NV>
struct Tile {
    using V = typename VecOf<T, L>::type;
    static constexpr std::size_t MR = MR_;
    static constexpr std::size_t NR = L * NV;
    static constexpr std::size_t KC = std::max<std::size_t>(64, 16384 / (NR * sizeof(T)));
    static constexpr std::size_t MC = MR * (393216 / (MR * KC * sizeof(T)));
    static constexpr std::size_t NC = NR * (2097152 / (NR * KC * sizeof(T)));

    // *p in every lane. 256- and 512-bit vectors broadcast straight from
    // memory, which needs only a load port: left to itself the compiler loads
    // a whole step of a at once and shuffles it apart on the port that the
    // multiplications and additions need.
    [[gnu::always_inline]] static inline void splat(V& x, const T* p) {
#if defined(__x86_64__)
        if constexpr (sizeof(V) >= 32) {
            if constexpr (sizeof(T) == 8) asm("vbroadcastsd %1, %0" : "=v"(x) : "m"(*p));
            else asm("vbroadcastss %1, %0" : "=v"(x) : "m"(*p));
            return;
        }
#endif
        for (std::size_t l = 0; l < L; ++l) x[l] = *p;
    }

    // c (MR x NR, row stride ldc) gains kc steps of packed a (MR values per
    // step) times packed b (NR values per step): per element one rounded
    // product, then one rounded addition, k ascending.
    [[gnu::always_inline]] static inline void run(std::size_t kc, const T* ap, const T* bp, T* c, std::size_t ldc) {
        V acc[MR][NV];
        for (std::size_t i = 0; i < MR; ++i)
            for (std::size_t v = 0; v < NV; ++v) std::memcpy(&acc[i][v], c + i * ldc + v * L, sizeof(V));
        for (std::size_t p = 0; p < kc; ++p) {
            V b[NV];
            for (std::size_t v = 0; v < NV; ++v) std::memcpy(&b[v], bp + v * L, sizeof(V));
            for (std::size_t i = 0; i < MR; ++i) {
                V x;
                splat(x, ap + i);
                for (std::size_t v = 0; v < NV; ++v) {
                    const V prod = x * b[v];
                    acc[i][v] = acc[i][v] + prod;
                }
            }
            ap += MR;
            bp += NR;
        }
        for (std::size_t i = 0; i < MR; ++i)
            for (std::size_t v = 0; v < NV; ++v) std::memcpy(c + i * ldc + v * L, &acc[i][v], sizeof(V));
    }
};

// Rows [0, mc) and steps [0, kc) of `a` in micro-panels of MR rows: for each
// step, the MR values of the panel's rows (zeros past the last row).
template <class T, std::size_t MR>
[[gnu::always_inline]] inline void pack_a(std::size_t mc, std::size_t kc, MatRef<T> a, T* out) {
    for (std::size_t i0 = 0; i0 < mc; i0 += MR) {
        const std::size_t h = std::min(MR, mc - i0);
        const T* base = a.p + i0 * a.row_stride;
        for (std::size_t p = 0; p < kc; ++p) {
            const T* src = base + p * a.col_stride;
            std::size_t i = 0;
            for (; i < h; ++i) out[i] = src[i * a.row_stride];
            for (; i < MR; ++i) out[i] = T(0);
            out += MR;
        }
    }
}

// Steps [0, kc) and columns [0, nc) of `b` in micro-panels of NR columns: for
// each step, the NR values of the panel's columns (zeros past the last column).
template <class T, std::size_t NR>
[[gnu::always_inline]] inline void pack_b(std::size_t kc, std::size_t nc, MatRef<T> b, T* out) {
    for (std::size_t j0 = 0; j0 < nc; j0 += NR) {
        const std::size_t w = std::min(NR, nc - j0);
        for (std::size_t p = 0; p < kc; ++p) {
            const T* src = b.p + p * b.row_stride + j0 * b.col_stride;
            std::size_t j = 0;
            if (b.col_stride == 1) {
                for (; j < w; ++j) out[j] = src[j];
            } else {
                for (; j < w; ++j) out[j] = src[j * b.col_stride];
            }
            for (; j < NR; ++j) out[j] = T(0);
            out += NR;
        }
    }
}

constexpr std::size_t round_up(std::size_t n, std::size_t m) { return (n + m - 1) / m * m; }

// The blocked loops: column blocks of b, then k-panels in ascending order (so
// every running sum meets its terms in k order), then row blocks of a, then
// register tiles. Edge tiles run on a zero-padded copy and write back only
// their own elements.
template <class K, class T>
[[gnu::always_inline]] inline void drive(std::size_t rows, std::size_t cols, std::size_t depth, MatRef<T> a,
                                         MatRef<T> b, T* c, std::size_t ldc) {
    constexpr std::size_t MR = K::MR, NR = K::NR;
    const std::size_t kc_max = std::min(K::KC, depth);
    Vec<T> bbuf = uninit_vec<T>(round_up(std::min(K::NC, cols), NR) * kc_max);
    Vec<T> abuf = uninit_vec<T>(round_up(std::min(K::MC, rows), MR) * kc_max);
    for (std::size_t jc = 0; jc < cols; jc += K::NC) {
        const std::size_t nc = std::min(K::NC, cols - jc);
        for (std::size_t pc = 0; pc < depth; pc += K::KC) {
            const std::size_t kc = std::min(K::KC, depth - pc);
            pack_b<T, NR>(kc, nc, {b.p + pc * b.row_stride + jc * b.col_stride, b.row_stride, b.col_stride},
                          bbuf.data());
            for (std::size_t ic = 0; ic < rows; ic += K::MC) {
                const std::size_t mc = std::min(K::MC, rows - ic);
                pack_a<T, MR>(mc, kc, {a.p + ic * a.row_stride + pc * a.col_stride, a.row_stride, a.col_stride},
                              abuf.data());
                for (std::size_t jr = 0; jr < nc; jr += NR) {
                    const std::size_t w = std::min(NR, nc - jr);
                    const T* bp = bbuf.data() + jr * kc;
                    for (std::size_t ir = 0; ir < mc; ir += MR) {
                        const std::size_t h = std::min(MR, mc - ir);
                        const T* ap = abuf.data() + ir * kc;
                        T* ct = c + (ic + ir) * ldc + (jc + jr);
                        if (h == MR && w == NR) {
                            K::run(kc, ap, bp, ct, ldc);
                            continue;
                        }
                        T tile[MR * NR] = {};
                        for (std::size_t i = 0; i < h; ++i)
                            for (std::size_t j = 0; j < w; ++j) tile[i * NR + j] = ct[i * ldc + j];
                        K::run(kc, ap, bp, tile, NR);
                        for (std::size_t i = 0; i < h; ++i)
                            for (std::size_t j = 0; j < w; ++j) ct[i * ldc + j] = tile[i * NR + j];
                    }
                }
            }
        }
    }
}

template <class T>
void gemm_baseline(std::size_t rows, std::size_t cols, std::size_t depth, MatRef<T> a, MatRef<T> b, T* c,
                   std::size_t ldc) {
    drive<Tile<T, 16 / sizeof(T), 4, 2>>(rows, cols, depth, a, b, c, ldc);
}

#if defined(__x86_64__)
template <class T>
__attribute__((target("avx2"), flatten)) void gemm_avx2(std::size_t rows, std::size_t cols, std::size_t depth,
                                                        MatRef<T> a, MatRef<T> b, T* c, std::size_t ldc) {
    drive<Tile<T, 32 / sizeof(T), 4, 2>>(rows, cols, depth, a, b, c, ldc);
}

template <class T>
__attribute__((target("avx512f"), flatten)) void gemm_avx512(std::size_t rows, std::size_t cols, std::size_t depth,
                                                             MatRef<T> a, MatRef<T> b, T* c, std::size_t ldc) {
    drive<Tile<T, 64 / sizeof(T), 8, 2>>(rows, cols, depth, a, b, c, ldc);
}
#endif

}  // namespace

template <class T>
void gemm_accumulate(std::size_t rows, std::size_t cols, std::size_t depth, MatRef<T> a, MatRef<T> b, T* c,
                     std::size_t ldc) {
    if (rows == 0 || cols == 0 || depth == 0) return;
    switch (vector_isa()) {
#if defined(__x86_64__)
        case VectorIsa::Avx512: return gemm_avx512(rows, cols, depth, a, b, c, ldc);
        case VectorIsa::Avx2: return gemm_avx2(rows, cols, depth, a, b, c, ldc);
#else
        case VectorIsa::Avx512:
        case VectorIsa::Avx2:
#endif
        case VectorIsa::Baseline: return gemm_baseline(rows, cols, depth, a, b, c, ldc);
    }
}

#define QM_GEMM(T)                                                                                           \
    template void gemm_accumulate(std::size_t, std::size_t, std::size_t, MatRef<T>, MatRef<T>, T*, std::size_t);
QM_GEMM(double)
QM_GEMM(float)
#undef QM_GEMM

}  // namespace qm::detail
