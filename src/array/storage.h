// Where an array's elements live.
//
//   Owned    a vector owned by the array; the only writable variant.
//   External read-only memory of a foreign object (a NumPy array), kept alive by
//            an opaque owner handle whose release the binding layer supplies.
//   Strided  a view: an offset and element count into a shared, immutable block.
//   Buffer   read-only C-contiguous memory of a buffer-protocol export; the handle
//            keeps the export itself alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <span>
#include <variant>
#include <vector>

#include "common/error.h"

namespace qm {

namespace detail {

// Large blocks are advised to use transparent huge pages (where the system
// enables them on request): first touching a large result then faults in
// 2 MiB at a time instead of 4 KiB, which is most of the cost of an
// element-wise operation at that size. From kHugeAdviceBytes on a block is
// advised; from kHugeAlignBytes on (where the C library maps every block
// afresh) it is mapped by us, aligned to a huge page, so all of it can use
// them. Blocks in between stay where the C library puts them, since it reuses
// their memory from one operation to the next, which huge-page alignment would
// defeat.
inline constexpr std::size_t kHugeAdviceBytes = std::size_t{4} << 20;
inline constexpr std::size_t kHugeAlignBytes = std::size_t{32} << 20;
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Element blocks come from the C library's malloc family (so a zeroed block can
// come from calloc, whose fresh pages need no clearing) or, from
// kHugeAlignBytes on, from mappings of our own (always zero). Null when the
// memory is not there.
void* allocate_block(std::size_t bytes, bool zeroed) noexcept;
void deallocate_block(void* p, std::size_t bytes) noexcept;

}  // namespace detail

// The allocator of element vectors: new elements are left uninitialised on
// resize(n), so buffers that are about to be written in full are not
// zero-filled first, and large blocks ask for huge pages. An allocator made by
// zeroed() hands out zero-filled blocks, cleared by the system where it can:
// a vector of zeros made through it costs no writes until it is touched.
// Every instance frees what any other allocated, so they all compare equal.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>& o) noexcept : zero(o.zero) {}

    static DefaultInitAllocator zeroed() noexcept {
        DefaultInitAllocator a;
        a.zero = true;
        return a;
    }
    // Copies of a vector allocate plainly: they are written in full.
    DefaultInitAllocator select_on_container_copy_construction() const noexcept { return {}; }

    T* allocate(std::size_t n) {
        if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            T* p = std::allocator<T>::allocate(n);
            if (zero) std::memset(static_cast<void*>(p), 0, n * sizeof(T));
            return p;
        } else {
            if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
            void* p = detail::allocate_block(n * sizeof(T), zero);
            if (!p) throw std::bad_alloc();
            return static_cast<T*>(p);
        }
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) std::allocator<T>::deallocate(p, n);
        else detail::deallocate_block(p, n * sizeof(T));
    }

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const DefaultInitAllocator<U>&) const noexcept {
        return true;
    }

    bool zero = false;
};

// The element vector used throughout the native code.
template <class T>
using Vec = std::vector<T, DefaultInitAllocator<T>>;

template <class T>
Vec<T> uninit_vec(std::size_t n) {
    Vec<T> v;
    v.resize(n);
    return v;
}

// n elements of value zero (all bits clear), cleared by the system where it can.
template <class T>
Vec<T> zeroed_vec(std::size_t n) {
    static_assert(std::is_trivially_default_constructible_v<T>, "zeroed blocks hold plain values");
    Vec<T> v(DefaultInitAllocator<T>::zeroed());
    v.resize(n);
    return v;
}

// n copies of `value`; a value whose bits are all clear (+0.0, not -0.0) takes
// the zeroed block.
template <class T>
Vec<T> filled_vec(std::size_t n, T value) {
    static_assert(std::has_unique_object_representations_v<T> || std::is_floating_point_v<T>);
    const T zero{};
    if (std::memcmp(&value, &zero, sizeof(T)) == 0) return zeroed_vec<T>(n);
    return Vec<T>(n, value);
}

// Keeps a foreign object (or buffer export) alive; its deleter is the binding
// layer's release, safe to run on any thread.
using ForeignHandle = std::shared_ptr<const void>;

// The block of an Owned array may be shared with views sliced from it; it is
// copied before the first write while shared (copy on write), so a view never
// sees later writes to its source and slicing copies nothing.
template <class T>
struct Owned {
    std::shared_ptr<Vec<T>> block;

    Owned() : block(std::make_shared<Vec<T>>()) {}
    explicit Owned(Vec<T> v) : block(std::make_shared<Vec<T>>(std::move(v))) {}

    const Vec<T>& data() const { return *block; }
    // The elements for writing, unshared first.
    Vec<T>& mut() {
        if (block.use_count() > 1) block = std::make_shared<Vec<T>>(*block);
        return *block;
    }
    // The block for a view to read.
    std::shared_ptr<const Vec<T>> share() const { return block; }
    // The vector itself, moved out when unshared and copied otherwise.
    Vec<T> take() {
        if (block.use_count() == 1) return std::move(*block);
        return *block;
    }
};

template <class T>
struct External {
    const T* ptr;
    uint64_t len;
    ForeignHandle owner;
};

template <class T>
struct Strided {
    uint64_t offset;
    uint64_t len;
    std::shared_ptr<const Vec<T>> data;
};

template <class T>
struct Buffer {
    const T* ptr;
    uint64_t len;
    ForeignHandle buffer;
};

template <class T>
struct Storage {
    std::variant<Owned<T>, External<T>, Strided<T>, Buffer<T>> v;

    Storage() : v(Owned<T>{}) {}
    Storage(Owned<T> s) : v(std::move(s)) {}
    Storage(External<T> s) : v(std::move(s)) {}
    Storage(Strided<T> s) : v(std::move(s)) {}
    Storage(Buffer<T> s) : v(std::move(s)) {}
    Storage(Vec<T> data) : v(Owned<T>(std::move(data))) {}

    bool is_owned() const { return std::holds_alternative<Owned<T>>(v); }
    bool is_external() const { return std::holds_alternative<External<T>>(v); }
    bool is_strided() const { return std::holds_alternative<Strided<T>>(v); }
    bool is_buffer() const { return std::holds_alternative<Buffer<T>>(v); }

    Owned<T>* owned() { return std::get_if<Owned<T>>(&v); }
    const Strided<T>* strided() const { return std::get_if<Strided<T>>(&v); }

    uint64_t len() const {
        return std::visit(
            [](const auto& s) -> uint64_t {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, Owned<T>>) return s.data().size();
                else return s.len;
            },
            v);
    }

    // The flat element slice of a non-strided storage; a view is a fault.
    std::span<const T> flat() const {
        return std::visit(
            [](const auto& s) -> std::span<const T> {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, Owned<T>>) return {s.data().data(), s.data().size()};
                else if constexpr (std::is_same_v<S, Strided<T>>)
                    fault("as_slice_unchecked() called on Strided storage; call to_contiguous() first");
                else return {s.ptr, s.len};
            },
            v);
    }

    // A copy of the storage's elements: the whole slice, or for a view the run
    // of `len` block elements from `offset`.
    Vec<T> to_owned_vec() const {
        if (const auto* s = strided()) {
            const Vec<T>& block = *s->data;
            if (s->offset > block.size() || s->len > block.size() - s->offset)
                fault("range end index out of range for slice");
            const T* first = block.data() + s->offset;
            return Vec<T>(first, first + s->len);
        }
        std::span<const T> slice = flat();
        return Vec<T>(slice.begin(), slice.end());
    }

    // Moves the vector out of an Owned storage.
    Vec<T> into_vec() && {
        return std::visit(
            [](auto& s) -> Vec<T> {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, Owned<T>>) return s.take();
                else if constexpr (std::is_same_v<S, External<T>>)
                    fault("into_vec() called on read-only External storage; clone the NdArray first to get an Owned copy");
                else if constexpr (std::is_same_v<S, Strided<T>>)
                    fault("into_vec() called on Strided storage; call to_contiguous() on the NdArray first");
                else fault("into_vec() called on read-only Buffer storage; clone the NdArray first to get an Owned copy");
            },
            v);
    }
};

}  // namespace qm
