// quarl.verity._verity: what the module's source files share.
//
// Cold-path code: nb::object holders, a Python error thrown on as pyglue::error_already_set and translated
// once, where pyglue::adapt returns to the interpreter; the truth protocol and the flatten walk answer
// the C-API way (null with the error set).
#pragma once

#include "pyglue/pyglue.hpp"

namespace veritymod {

namespace nb = nanobind;
using pyglue::append;
using pyglue::Args;
using pyglue::call_method;
using pyglue::check;
using pyglue::class_name;
using pyglue::contains;
using pyglue::equal;
using pyglue::getattr;
using pyglue::global;
using pyglue::is_instance;
using pyglue::join;
using pyglue::less;
using pyglue::new_list;
using pyglue::setattr;
using pyglue::steal_checked;
using pyglue::truthy;

// The abstract classes of collections.abc, fixed at import (type objects, kept for the process).
extern PyObject* iterable_abc;
extern PyObject* sequence_abc;
extern PyObject* mapping_abc;

// ---- helpers the predicates share (predicate.cpp) -------------------------------------------------

// logger.<level>(text), through the module's `logger`.
void log(nb::handle g, PyObject* level, nb::handle text);
// An object's own dump when it has an attribute `dump`, else its text form.
nb::object dump_or_str(nb::handle obj);
// ValueError(message): an argument of a comparison that is not the collection it must be.
[[noreturn]] void bad_argument(const char* message);
// mapping[key]
nb::object item(nb::handle mapping, nb::handle key);

// How the walk treats a mapping nested in the collection: unwrapped into its keys (flatten's rule), or
// kept whole as one hashable item that compares by value (the collection predicates' rule).
enum class Mappings { keys, whole };
// The leaves of nested iterables, in order, as a new list.
nb::object flatten_to_list(nb::handle seq, Mappings mappings = Mappings::keys);
// The items that the collection predicates compare: nested mappings count by value, not by their keys.
nb::object items_to_list(nb::handle seq);
nb::object items_to_set(nb::handle seq);

// The opening the equality dumps share: "{class} (\n(test if actual {} \n== expected {})" and the verdict.
// True when the last test failed: the caller then lists what differs and closes the verdict's bracket.
bool open_equality_dump(nb::handle self, nb::handle pieces, nb::handle actual, nb::handle expected);

enum class Order { test_first, dump_first };
// A predicate class of a constructor, a test and a dump, the two methods in the given source order.
void declare_predicate(pyglue::Module& mod, nb::handle base, const char* name, const char* doc,
                       const pyglue::FunctionDef& init, pyglue::Impl test, pyglue::Impl dump,
                       Order order = Order::test_first);

// ---- the parts of the module ----------------------------------------------------------------------

// isstr, flatten, the signals and the Predicate base; returns the Predicate class.
nb::object define_base(pyglue::Module& mod);                               // predicate.cpp
void define_timed(pyglue::Module& mod, nb::handle predicate_class);        // timed.cpp
void define_combinators(pyglue::Module& mod, nb::handle predicate_class);  // combinators.cpp
void define_calls(pyglue::Module& mod, nb::handle predicate_class);        // calls.cpp
void define_comparisons(pyglue::Module& mod, nb::handle predicate_class);  // comparisons.cpp
void define_sequence(pyglue::Module& mod, nb::handle predicate_class);     // sequence.cpp

}  // namespace veritymod
