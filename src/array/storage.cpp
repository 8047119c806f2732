#include "array/storage.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace qm::detail {

namespace {

constexpr std::size_t kPageBytes = 4096;

// Advice only: where the kernel declines, the block keeps small pages.
void advise_huge_pages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kPageBytes - 1) & ~(kPageBytes - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

std::size_t whole_pages(std::size_t bytes) { return (bytes + kPageBytes - 1) & ~(kPageBytes - 1); }

// A fresh mapping of `bytes` (zero-filled by the system) starting on a huge
// page: one huge page more is mapped and the ends beyond the block unmapped.
void* map_aligned(std::size_t bytes) noexcept {
    const std::size_t len = whole_pages(bytes);
    if (len > SIZE_MAX - kHugePageBytes) return nullptr;
    void* raw = ::mmap(nullptr, len + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = (first + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
    const std::size_t head = start - first, tail = kHugePageBytes - head;
    if (head > 0) ::munmap(raw, head);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(start + len), tail);
    return reinterpret_cast<void*>(start);
}

}  // namespace

void* allocate_block(std::size_t bytes, bool zeroed) noexcept {
    if (bytes >= kHugeAlignBytes) {
        void* p = map_aligned(bytes);
        if (p) advise_huge_pages(p, bytes);
        return p;
    }
    // malloc(0) may answer null; a vector never asks for zero elements, but
    // the answer must be a block all the same.
    const std::size_t n = bytes > 0 ? bytes : 1;
    void* p = zeroed ? std::calloc(n, 1) : std::malloc(n);
    if (p && bytes >= kHugeAdviceBytes) advise_huge_pages(p, bytes);
    return p;
}

void deallocate_block(void* p, std::size_t bytes) noexcept {
    if (bytes >= kHugeAlignBytes) ::munmap(p, whole_pages(bytes));
    else std::free(p);
}

}  // namespace qm::detail
