#include "persistence/persistence.h"

#include <new>
#include <stdexcept>

#include "persistence/array_records.h"
#include "persistence/index_records.h"
#include "persistence/projection_records.h"

namespace qm::persist {

template <class R>
void save_into(std::vector<uint8_t>& out, const R& record) {
    const std::size_t at = out.size();
    try {
        Writer w(out);
        Codec<R>::write(w, record);
    } catch (const std::bad_alloc&) {
        out.resize(at);
        value_error("invalid value write: error while writing multi-byte MessagePack value");
    } catch (const std::length_error&) {
        out.resize(at);
        value_error("invalid value write: error while writing multi-byte MessagePack value");
    } catch (...) {
        out.resize(at);
        throw;
    }
}

template <class R>
R load(std::span<const uint8_t> bytes) {
    Reader r(bytes);
    return Codec<R>::read(Src{r});
}

#define QM_DEFINE_PERSISTED(R)                                          \
    template void save_into<R>(std::vector<uint8_t>&, const R&);        \
    template R load<R>(std::span<const uint8_t>);
QM_PERSISTED_RECORDS(QM_DEFINE_PERSISTED)
#undef QM_DEFINE_PERSISTED

}  // namespace qm::persist
