/*
 * Writes a record in two passes through its codec: a counting Writer sizes the output and keeps
 * block sizes in a Sizes memo, place supplies exactly that many bytes, and a second Writer fills
 * them from the same memo. load reads one record from a Reader over the bytes. Both are
 * instantiated here for each record in QM_PERSISTED_RECORDS.
 */
#include "persistence/persistence.h"

#include <new>
#include <stdexcept>

#include "persistence/array_records.h"
#include "persistence/index_records.h"
#include "persistence/projection_records.h"

namespace qm::persist {

template <class R>
void save_to(const R& record, FnRef<uint8_t*(std::size_t)> place) {
    Sizes memo;
    Writer counter(&memo);
    Codec<R>::write(counter, record);
    const uint64_t n = counter.counted();
    uint8_t* out = nullptr;
    try {
        out = place(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        value_error("invalid value write: error while writing multi-byte MessagePack value");
    } catch (const std::length_error&) {
        value_error("invalid value write: error while writing multi-byte MessagePack value");
    }
    Writer w(std::span<uint8_t>(out, static_cast<std::size_t>(n)), &memo);
    Codec<R>::write(w, record);
    // Both passes must match: bytes left unfilled or memo blocks not consumed mean they wrote
    // differently.
    if (w.left() != 0 || memo.next != memo.blocks.size())
        fault("saved state: the writer wrote less than the size it counted");
}

template <class R>
R load(std::span<const uint8_t> bytes) {
    Reader r(bytes);
    return Codec<R>::read(Src{r});
}

#define QM_DEFINE_PERSISTED(R)                                          \
    template void save_to<R>(const R&, FnRef<uint8_t*(std::size_t)>);   \
    template R load<R>(std::span<const uint8_t>);
QM_PERSISTED_RECORDS(QM_DEFINE_PERSISTED)
#undef QM_DEFINE_PERSISTED

}  // namespace qm::persist
