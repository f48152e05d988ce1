// Iterators that stand for the generator expressions of the method bodies.
//
// A body hands sum() such an iterator; each item is produced by a C++ object.
// A failure while producing one adds the expression's own "genexpr" entry,
// at its line, before the entry of the method around it.
#pragma once

#include <Python.h>

#include <memory>

#include "module/refs.hpp"

namespace pulsaro {

// The entry name of every generator expression's own traceback entry.
inline constexpr const char* kGenExprEntry = "genexpr";

class GenExprTerms {
public:
    virtual ~GenExprTerms() = default;
    // The next item (a new reference), or nullptr: with an exception set on
    // failure, without one when the expression is exhausted.
    virtual PyObject* next() = 0;
};

// Start-up: readies the iterator type, like the function type.
int ready_genexpr_type();

// A new iterator object over terms; nullptr with an exception on failure.
Ref make_genexpr(std::unique_ptr<GenExprTerms> terms, int line);

}  // namespace pulsaro
