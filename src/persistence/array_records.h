// The saved form of arrays and generator states.
//
//   NdArray    [shape, strides, storage]: shape is the record [dims], strides a
//              list of sizes, storage the elements in storage order as float 32
//              or float 64, whatever storage the array had. Read back as an
//              Owned array holding exactly the fields read: nothing is compared
//              between them (the index readers check the arrays they hold).
//   Generator  [state]: the four xoshiro256** words.
#pragma once

#include "array/ndarray.h"
#include "persistence/codec.h"
#include "random/generator.h"

namespace qm::persist {

template <class T>
struct Codec<NdArray<T>> {
    static void write(Writer& w, const NdArray<T>& a);
    static NdArray<T> read(Src s);
};

template <>
struct Codec<Generator> {
    static void write(Writer& w, const Generator& g);
    static Generator read(Src s);
};

}  // namespace qm::persist
