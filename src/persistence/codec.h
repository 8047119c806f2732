// The saved form of one record type: Codec<R>::write appends the record to a
// writer in the form written (an array of its fields), Codec<R>::read reads it
// back in any accepted form (see reader.h). Specialised by the record files.
#pragma once

#include "persistence/reader.h"
#include "persistence/writer.h"

namespace qm::persist {

template <class R>
struct Codec;

}  // namespace qm::persist
