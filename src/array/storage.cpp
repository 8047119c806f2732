#include "array/storage.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace qm::detail {

namespace {

// Advice only: where the kernel declines, the block keeps small pages.
void advise_huge_pages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kPage = 4096;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

}  // namespace

void* allocate_large(std::size_t bytes) {
    void* p = bytes >= kHugeAlignBytes ? ::operator new(bytes, std::align_val_t{kHugePageBytes}) : ::operator new(bytes);
    advise_huge_pages(p, bytes);
    return p;
}

void deallocate_large(void* p, std::size_t bytes) noexcept {
    if (bytes >= kHugeAlignBytes) ::operator delete(p, std::align_val_t{kHugePageBytes});
    else ::operator delete(p);
}

}  // namespace qm::detail
