// quarl.verity._verity: what the module's source files share.
#pragma once

#include "pyglue/pyglue.hpp"

namespace veritymod {

namespace nb = nanobind;

// The abstract classes of collections.abc, fixed at import (type objects, kept for the process).
extern PyObject* iterable_abc;
extern PyObject* sequence_abc;
extern PyObject* mapping_abc;

// ---- the parts of the module ----------------------------------------------------------------------

// isstr, flatten, the signals and the Predicate base; returns the Predicate class.
nb::object define_base(pyglue::Module& mod);
void define_timed(pyglue::Module& mod, nb::handle predicate_class);
void define_combinators(pyglue::Module& mod, nb::handle predicate_class);
void define_calls(pyglue::Module& mod, nb::handle predicate_class);
void define_comparisons(pyglue::Module& mod, nb::handle predicate_class);
void define_sequence(pyglue::Module& mod, nb::handle predicate_class);

}  // namespace veritymod
