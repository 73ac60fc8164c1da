// quarl.schemer._schemer: Schemer, the base class of device-output parsers (context dispatch with
// fallback, schema validation, selected keys, key-usage tracing), the classproperty descriptor, the
// tclparser decorator and the two key-usage trace switches.
#include "pyglue/pyglue.hpp"

#include <utility>
#include <vector>

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::class_name;
using pyglue::contains;
using pyglue::global;
using pyglue::import_from;
using pyglue::truthy;
using pyglue::steal_checked;

// A framework name: the module global when it is bound (it is bound at import when the framework is
// there), else imported from the framework now.
nb::object framework_name(nb::handle g, PyObject* name, const char* module) {
    // The dictionary returns a borrowed reference, and null both for a missing name and for a
    // failed lookup. The error check tells the two apart, so only a name that is truly absent goes
    // on to the import.
    PyObject* value = PyDict_GetItemWithError(g.ptr(), name);
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) pyglue::throw_pending();
    return import_from(module, PyUnicode_AsUTF8(name));
}

// Raise type(message), `message` a new reference to the text (null: its error is raised).  Messages are
// made as Python text (PyUnicode_FromFormat, %S for str() of an object), so any text a context or a
// class name holds, lone surrogates included, reaches them unchanged.
[[noreturn]] void raise_new(PyObject* type, PyObject* message, nb::handle cause = nb::handle()) {
    nb::object text = steal_checked(message);
    pyglue::raise(pyglue::make_exception(type, text), cause);
}

// ---- classproperty ----------------------------------------------------------------------------

nb::object cp_get(Args a) {
    enum { p_self, p_obj, p_type_ };
    // The getter is a class method object, so it is bound by hand with None for the instance and
    // the class as owner, then called. Reading `Schemer.tracer` or the same name on an instance
    // therefore runs the getter with the class, and the instance in `p_obj` plays no part.
    nb::object bound = a[p_self].attr("fget").attr("__get__")(nb::none(), a[p_type_]);
    return bound();
}

// ---- Schemer ----------------------------------------------------------------------------------

nb::object sc_init(Args a) {
    enum { p_self, p_device, p_context, p_kwargs };
    nb::handle self = a[p_self];
    nb::object given = nb::borrow(a[p_context]);
    // A string is itself iterable, so a lone "cli" is wrapped in a list first. Without this the
    // loop below would take it as the contexts "c", "l" and "i".
    if (PyUnicode_Check(given.ptr())) {
        nb::list one;
        one.append(given);
        given = one;
    }
    self.attr("device") = a[p_device];
    // `__debug__` is false when Python runs with -O, so the unknown-context check below is
    // switched off there just as an assert statement would be.
    bool assertions = PyDict_GetItemString(PyEval_GetBuiltins(), "__debug__") == Py_True;
    nb::list contexts;
    for (nb::handle context : given) {
        // Repeated contexts keep their first position: ["cli", "xml", "cli"] becomes ["cli",
        // "xml"]. The order matters, since `sc_parse` tries the contexts in it.
        if (!contains(contexts, context)) contexts.append(context);
        if (assertions && !contains(self.attr("CONTEXT_LIST"), context))
            raise_new(PyExc_AssertionError,
                      PyUnicode_FromFormat("unknown context %S supplied in parser", context.ptr()));
    }
    self.attr("context") = contexts;
    // Further keywords become plain attributes of the parser. They are set before `parsed_output`
    // is reset below, so a keyword of that name does not survive construction.
    for (auto [key, value] : nb::borrow<nb::dict>(a[p_kwargs]))
        if (PyObject_SetAttr(self.ptr(), key.ptr(), value.ptr()) < 0) pyglue::throw_pending();
    self.attr("parsed_output") = nb::none();
    return nb::none();
}

// Looks the method up without calling it; `sc_parse` does the call through `call_context`. The
// context doubles as the attribute name, so "cli" resolves to the parser's `cli` method.
nb::object sc_call_parser(Args a) {
    enum { p_self, p_context };
    PyObject* method = PyObject_GetAttr(a.raw(p_self), a.raw(p_context));
    if (method) return nb::steal(method);
    // Only a missing attribute gets the friendlier text below. Another error raised while the
    // attribute is computed passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::throw_pending();
    pyglue::HandledError lookup;
    raise_new(PyExc_AttributeError,
              PyUnicode_FromFormat("'%S' has not been defined in class '%S'.Make sure the parser object has "
                                   "correct context method associate with.",
                                   a.raw(p_context), class_name(a[p_self]).ptr()),
              nb::none());
}

// Flattens the output into pairs whose first item is the key path, collects the pairs whose Path
// equals a requested one, and rebuilds a nested structure from them. The output passed in is not
// narrowed in place.
nb::object sc_parse_selected_keys(Args a) {
    enum { p_self, p_selected_keys, p_output, p_kwargs };
    nb::handle g = a.globals;
    nb::handle self = a[p_self];
    nb::object list_dict = framework_name(g, PYGLUE_ID("ListDict"), "kavex.datastructures.listdict");
    nb::object path_type = global(g, PYGLUE_ID("Path"));
    nb::object result = list_dict();
    // The flattened output, each pair with the Path of its key path.
    std::vector<std::pair<nb::object, nb::object>> pairs;
    // The Path of each entry is built once here, not again for each requested key, because the
    // loops below compare every requested key with every entry.
    for (nb::handle pair : list_dict(a[p_output]))
        pairs.emplace_back(nb::borrow(pair), path_type(pair[0]));
    for (nb::handle keys : a[p_selected_keys]) {
        nb::object selected = path_type(keys);
        bool matched = false;
        // The scan goes on after a match, so one requested key can pick up several entries if
        // their Paths compare equal to it.
        for (auto& [pair, path] : pairs) {
            // The comparison has three results: 1 for equal, 0 for different and -1 with a Python
            // error pending, which has to be raised before the value is used as a truth value.
            int equal = PyObject_RichCompareBool(selected.ptr(), path.ptr(), Py_EQ);
            if (equal < 0) pyglue::throw_pending();
            if (equal) {
                result.attr("append")(pair);
                matched = true;
            }
        }
        if (!matched) {
            // The exception is made without arguments, so the key is left on the parser for
            // `sc_parse` to read into its KeyError. It must be stored before the raise, and the
            // first key without a match ends the selection.
            self.attr("key_unmatched") = keys;
            pyglue::raise(pyglue::make_exception(global(g, PYGLUE_ID("ParseSelectedKeysException"))));
        }
    }
    return result.attr("reconstruct")();
}

// Call a context method with the parse keywords.  The device refusing the command (the connection
// library's SubCommandFailure, looked up now) becomes InvalidCommandError caused by the failure.
nb::object call_context(nb::handle g, nb::handle method, nb::handle kwargs) {
    nb::object no_args = steal_checked(PyTuple_New(0));
    PyObject* output = PyObject_Call(method.ptr(), no_args.ptr(), kwargs.ptr());
    if (output) return nb::steal(output);
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave here untouched
    // and are never turned into a parser error.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
    // The context method's failure is set aside before the import below, which runs Python code
    // and may raise and clear an error of its own.
    pyglue::HandledError failure;
    // Stays empty when the import fails; the type test is then skipped and the original failure is
    // raised again.
    nb::object refused;
    try {
        refused = import_from("connix.core.errors", "SubCommandFailure");
    } catch (const pyglue::error_already_set&) {
        // Without the connection library nothing can have raised its failure; an interrupt still interrupts.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
    }
    if (refused) {
        int match = PyObject_IsInstance(failure.value().ptr(), refused.ptr());
        if (match < 0) pyglue::throw_pending();
        if (match)
            pyglue::raise(pyglue::make_exception(global(g, PYGLUE_ID("InvalidCommandError"))), failure.value());
    }
    failure.reraise();
}

// Validate `output` against the parser's schema.  Returns the validated output, or an empty object
// when the output misses schema keys and a later context is left to try.
nb::object validate(nb::handle g, nb::handle self, nb::handle output, nb::handle schema, nb::handle context,
                    nb::handle next) {
    // Stays null if the checker cannot be built, its `validate` method is not found or the
    // validation itself raises. In these cases the Python error is left pending, so one block of
    // handling below serves all three.
    PyObject* validated = nullptr;
    {
        nb::object checker = nb::steal(PyObject_CallOneArg(global(g, PYGLUE_ID("Schema")).ptr(), schema.ptr()));
        if (checker) {
            nb::object validate_method = nb::steal(PyObject_GetAttr(checker.ptr(), PYGLUE_ID("validate")));
            if (validate_method) {
                nb::dict kwargs;
                kwargs["command"] = self.attr("command");
                nb::object args = nb::make_tuple(output);
                validated = PyObject_Call(validate_method.ptr(), args.ptr(), kwargs.ptr());
            }
        }
    }
    if (validated) return nb::steal(validated);
    // From here on only Exception subclasses are sorted into outcomes; an interrupt during
    // validation is passed on as it is.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
    pyglue::HandledError error;
    // An empty output or an unsupported key ends the parse at once, even when another context is
    // left to try. Only missing keys can be made good by merging in a later context's result.
    if (error.matches(global(g, PYGLUE_ID("SchemaEmptyParserError")).ptr()) ||
        error.matches(global(g, PYGLUE_ID("SchemaUnsupportedKeyError")).ptr()))
        error.reraise();
    if (error.matches(global(g, PYGLUE_ID("SchemaMissingKeyError")).ptr())) {
        // The parser is attached before the last-context test, so the error carries it when it is
        // raised to the caller.
        error.value().attr("parser") = self;
        // An empty `next` means this was the last context, so nothing more can supply the missing
        // keys.
        if (!next) error.reraise();
        nb::object line = steal_checked(
            PyUnicode_FromFormat("Context '%S' did not satisfy all the schema keys checking now with '%S'",
                                 context.ptr(), next.ptr()));
        global(g, PYGLUE_ID("logger")).attr("info")(line);
        return nb::object();
    }
    // Any other Exception is reported under the parser's class name, with the original error kept
    // as its cause.
    raise_new(PyExc_Exception, PyUnicode_FromFormat("Parser %S schema checking failed", class_name(self).ptr()),
              error.value());
}

// The parse keywords that go on to the key selection: all but a text given as `output` (the device's
// answer parsed in its place), since the selection's `output` is the parsed output.
nb::object selection_keywords(nb::handle kwargs) {
    if (!contains(kwargs, PYGLUE_ID("output"))) return nb::borrow(kwargs);
    // A copy is changed so that the caller's keyword dictionary keeps its `output` entry.
    nb::object rest = steal_checked(PyDict_Copy(kwargs.ptr()));
    // `parse_selected_keys` gets the parsed output by position; leaving the keyword in would give
    // the same parameter twice, which Python rejects with a TypeError.
    if (PyDict_DelItem(rest.ptr(), PYGLUE_ID("output")) < 0) pyglue::throw_pending();
    return rest;
}

// Runs the contexts in order, merging each result into the output so far, until the merged output
// passes the schema. It then narrows the output to the selected keys, checks the type of the
// parser's own result and, with tracing on, returns a traced conversion. With "cli" and "xml", a
// "cli" result that misses keys is merged with the "xml" result, and the merged whole is validated
// again.
nb::object sc_parse(Args a) {
    enum { p_self, p_selected_keys, p_context, p_ignore_update, p_kwargs };
    nb::handle g = a.globals;
    nb::handle self = a[p_self], selected_keys = a[p_selected_keys], ignore_update = a[p_ignore_update];
    nb::handle kwargs = a[p_kwargs];
    nb::object given =
        steal_checked(PySequence_Fast(self.attr("context").ptr(), "the parser's context must be a list"));
    // The contexts as the parse starts, held apart from the parser's list, which a context method may change.
    nb::object contexts = steal_checked(PySequence_Tuple(given.ptr()));
    Py_ssize_t count = PyTuple_GET_SIZE(contexts.ptr());
    // An empty tuple has to be refused before the next step, which reads item `count - 1` and
    // would otherwise read index -1.
    if (count == 0)
        raise_new(PyExc_ValueError,
                  PyUnicode_FromFormat("parser '%S' has no context to parse", class_name(self).ptr()));
    // A borrowed reference that stays valid because `contexts` owns the item until the method
    // returns.
    PyObject* last = PyTuple_GET_ITEM(contexts.ptr(), count - 1);

    nb::object output, context;
    for (Py_ssize_t position = 0; position < count; ++position) {
        context = nb::borrow(PyTuple_GET_ITEM(contexts.ptr(), position));
        nb::object method =
            steal_checked(PyObject_CallMethodOneArg(self.ptr(), PYGLUE_ID("call_parser"), context.ptr()));
        nb::object result = call_context(g, method, kwargs);
        // The first result is taken as it is, since there is nothing to merge with yet. Later ones
        // are merged into it under the caller's `ignore_update` setting.
        if (position == 0) {
            output = result;
        } else {
            output = global(g, PYGLUE_ID("merge_dict"))(output, result, nb::arg("ignore_update") = ignore_update);
        }
        // Stored before validation, so the raw merged output can still be read from the parser if
        // the schema check raises.
        self.attr("parsed_output") = output;
        nb::object schema = self.attr("schema");
        // Without a schema nothing can ask for a fallback: the first context's output is final,
        // later contexts are not run and `schema_validated` is not set.
        if (!truthy(schema)) break;
        // At the final position the context is `last` itself, so `position + 1` is never read past
        // the end of the tuple.
        nb::handle next = context.ptr() == last
                              ? nb::handle()
                              : nb::handle(PyTuple_GET_ITEM(contexts.ptr(), position + 1));
        nb::object validated = validate(g, self, output, schema, context, next);
        // This tests for an object, not for a truthy value, so an empty but valid dict also ends
        // the loop. For the last context `validate` either returns an object or raises, so the
        // loop cannot run out with unvalidated output.
        if (validated) {
            output = validated;
            self.attr("parsed_output") = output;
            self.attr("schema_validated") = nb::bool_(true);
            break;
        }
    }

    // Only the caller's keys narrow the output: after a fallback the merged output validated whole, and
    // the keys an earlier context missed are part of it, not all of it.
    if (truthy(selected_keys)) {
        nb::object args = nb::make_tuple(selected_keys, output);
        nb::object method = steal_checked(PyObject_GetAttr(self.ptr(), PYGLUE_ID("parse_selected_keys")));
        PyObject* selected = PyObject_Call(method.ptr(), args.ptr(), selection_keywords(kwargs).ptr());
        if (selected) {
            output = nb::steal(selected);
        } else {
            // Only the selection's own exception becomes the KeyError below; a failure of another
            // kind keeps its type.
            if (!PyErr_ExceptionMatches(global(g, PYGLUE_ID("ParseSelectedKeysException")).ptr()))
                pyglue::throw_pending();
            pyglue::HandledError failure;
            // The attribute may not exist, for instance when the parser has no schema. An
            // AttributeError then counts as not validated, while other errors are raised.
            nb::object validated = nb::steal(PyObject_GetAttr(self.ptr(), PYGLUE_ID("schema_validated")));
            int was_validated = 0;
            if (validated) {
                was_validated = PyObject_IsTrue(validated.ptr());
                if (was_validated < 0) pyglue::throw_pending();
            } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
            } else {
                pyglue::throw_pending();
            }
            // Stores the opposite of the validation state: False after a schema passed, True when
            // `schema_validated` is missing or false.
            self.attr("schema_not_validated") = nb::bool_(!was_validated);
            // Keys the caller asked for must be there, whatever the number of contexts.
            nb::object unmatched = self.attr("key_unmatched");
            raise_new(PyExc_KeyError,
                      PyUnicode_FromFormat("The selected key '%S' is not found in parser output, key selection "
                                           "failed",
                                           unmatched.ptr()));
        }
    }

    nb::object parsed_output = self.attr("parsed_output");
    // The test looks at the parser's attribute, which still holds the whole output, not the
    // narrowed one. Falsy results pass whatever their type, so None is accepted while a non-empty
    // list raises; dict subclasses also pass.
    if (truthy(parsed_output) && !PyDict_Check(parsed_output.ptr())) {
        nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(parsed_output.ptr()));
        raise_new(PyExc_TypeError,
                  PyUnicode_FromFormat("Output of parser '%S'.'%S' is of type '%S' while the parser output "
                                       "should be a 'dict'.",
                                       self.ptr(), context.ptr(), type.ptr()));
    }

    // The flag is read from `Schemer` itself, so one switch serves all parsers. The dict test is
    // still needed, because a falsy output of another type gets past the check above.
    if (truthy(global(g, PYGLUE_ID("Schemer")).attr("key_traceable")) && PyDict_Check(output.ptr())) {
        nb::object module = self.attr("__module__");
        nb::object name = steal_checked(PyUnicode_FromFormat("%S.%S", module.ptr(), class_name(self).ptr()));
        nb::object spoormap = global(g, PYGLUE_ID("SpoorMap"));
        nb::object tracer = spoormap.attr("tracer");
        // The usage set is made only on the first traced parse under this name, so keys recorded
        // by earlier parses are kept.
        if (!contains(tracer, name)) {
            nb::object usage = steal_checked(PySet_New(nullptr));
            if (PyObject_SetItem(tracer.ptr(), name.ptr(), usage.ptr()) < 0) pyglue::throw_pending();
        }
        return spoormap.attr("convert")(output, name);
    }
    return output;
}

nb::object sc_tracer(Args a) {
    nb::handle g = a.globals;
    return global(g, PYGLUE_ID("SpoorMap")).attr("tracer");
}

// ---- tclparser and the trace switches ----------------------------------------------------------

nb::object tcl_evaluation(Args a) {
    enum { p_function };
    nb::handle g = a.globals;
    // `pkgrequire` arrives as the closure data that `tclparser` attached, while `function` is the
    // one being decorated.
    nb::handle function = a[p_function], pkgrequire = a.data;
    nb::object tclparser = global(g, PYGLUE_ID("tclparser"));
    // The mark is an attribute on the module's `tclparser` function, so it is shared by every
    // decorator made from it.
    if (pyglue::has_attr(tclparser, PYGLUE_ID("ran"))) return nb::borrow(function);
    // Set ahead of the environment and Tcl steps, so later decorators skip those steps whether or
    // not this one completes them.
    tclparser.attr("ran") = nb::bool_(true);

    nb::object os = global(g, PYGLUE_ID("os"));
    nb::object environ = os.attr("environ");
    // TAMO_SHARED takes precedence and is used as given. Only without it is the path derived from
    // KORVATH: a root of /opt/tree gives /opt/tree/tamo-shared, which must be an existing
    // directory.
    nb::object path = nb::steal(PyObject_GetItem(environ.ptr(), PYGLUE_ID("TAMO_SHARED")));
    if (!path) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
        pyglue::HandledError no_shared;
        nb::object root = nb::steal(PyObject_GetItem(environ.ptr(), PYGLUE_ID("KORVATH")));
        if (!root) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
            pyglue::HandledError no_root;
            raise_new(PyExc_KeyError,
                      PyUnicode_FromString("'KORVATH' and 'TAMO_SHARED'                               are not "
                                           "defined under user environ"));
        }
        path = os.attr("path").attr("join")(root, "tamo-shared");
        if (!truthy(os.attr("path").attr("isdir")(path)))
            pyglue::raise(pyglue::make_exception(
                PyExc_ValueError,
                nb::str("{path} is not an accessible path").format(nb::arg("path") = path)));
    }

    nb::object tcl = global(g, PYGLUE_ID("tcl"));
    // In Tcl, `set` with a name and no value returns the current value, so this reads `auto_path`
    // without changing it.
    nb::object current = tcl.attr("eval")("set auto_path");
    if (contains(current, path)) return nb::borrow(function);
    // The directory has to be on `auto_path` before `pkgrequire` is evaluated, since Tcl searches
    // that list for packages.
    tcl.attr("eval")(nb::str("lappend ::auto_path {0}").format(path));
    tcl.attr("eval")(pkgrequire);
    return nb::borrow(function);
}

nb::object tclparser(Args a) {
    enum { p_pkgrequire };
    // Nothing touches Tcl yet; the work happens when the returned `evaluation` is applied to a
    // function.
    return pyglue::make_closure({"evaluation", "(function)", pyglue::adapt<tcl_evaluation>}, a.function,
                                a[p_pkgrequire]);
}

nb::object enable_key_usage_trace(Args a) {
    nb::handle g = a.globals;
    // Affects parses that finish after this call, since `sc_parse` reads the flag at its end.
    global(g, PYGLUE_ID("Schemer")).attr("key_traceable") = nb::bool_(true);
    return nb::none();
}

nb::object log_key_usage_trace(Args a) {
    nb::handle g = a.globals;
    nb::object logger = global(g, PYGLUE_ID("logger"));
    nb::object banner = framework_name(g, PYGLUE_ID("banner"), "kavex.log.utils");
    logger.attr("info")(banner("Schemer Key Usage"));
    // `tracer` is a classproperty, so reading it from the class yields the record itself, with no
    // call.
    logger.attr("info")(global(g, PYGLUE_ID("pprint")).attr("pformat")(global(g, PYGLUE_ID("Schemer")).attr("tracer")));
    return nb::none();
}

// Bind `name` from `module` as a module global when the import works; leave it unbound otherwise.
void bind_if_importable(pyglue::Module& mod, const char* module, const char* name) {
    try {
        mod.attr(name, import_from(module, name));
    } catch (const pyglue::error_already_set&) {
        // Only ordinary exceptions count as "not installed"; an interrupt during the import still
        // stops the module from loading.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
    }
}

}  // namespace

PYGLUE_MODULE(_schemer, m) {
    pyglue::Module mod(m);
    for (const char* name : {"os", "logging", "pprint"})
        mod.attr(name, nb::module_::import_(name));
    // The framework's Tcl bridge is optional: tclparser needs it, parsing does not.
    bind_if_importable(mod, "kavex", "tcl");
    // Framework helpers, bound here when the framework is installed and imported when first used
    // otherwise.
    bind_if_importable(mod, "kavex.log.utils", "banner");
    bind_if_importable(mod, "kavex.datastructures.listdict", "ListDict");
    // Unlike the optional names above, these imports are not guarded: if one fails, importing this
    // module fails.
    for (const char* name : {"Schema", "Path", "Any"})
        mod.attr(name, import_from("quarl.schemer.util.schemaengine", name));
    mod.attr("merge_dict", import_from("quarl.schemer.util", "merge_dict"));
    mod.attr("SpoorMap", import_from("quarl.schemer.util.spoormap", "SpoorMap"));
    for (const char* name : {"SchemaEmptyParserError", "SchemaMissingKeyError", "ParseSelectedKeysException",
                             "InvalidCommandError", "SchemaUnsupportedKeyError"})
        mod.attr(name, import_from("quarl.schemer.util.exceptions", name));
    mod.attr("logger", pyglue::get_logger(mod.name()));

    nb::object property = nb::module_::import_("builtins").attr("property");
    // Deriving from `property` supplies the constructor that takes the getter and the `fget`
    // attribute that `cp_get` reads; only `__get__` is replaced.
    pyglue::ClassBuilder classproperty(
        mod, "classproperty", property,
        "A read-only property computed on the class: its getter is a class method.");
    classproperty.def({"__get__", "(self, obj, type_)", pyglue::adapt<cp_get>});
    nb::object classproperty_type = classproperty.finish();

    pyglue::ClassBuilder schemer(
        mod, "Schemer", nb::handle(),
        "Base class of device-output parsers: runs the method of each requested context "
        "(\"cli\", \"xml\", \"yang\", \"rest\") until the output satisfies the schema, "
        "validates it, keeps the selected keys and can trace which keys are read.");
    // These are the defaults that parser classes override. A `schema` of None turns validation
    // off, and `CONTEXT_LIST` holds the names that `sc_init` accepts.
    schemer.attr("schema", nb::none())
        .attr("command", nb::none())
        .attr("key_traceable", nb::bool_(false))
        .attr("CONTEXT_LIST", nb::make_tuple("cli", "xml", "yang", "rest"))
        .attr("DEFAULT_CONTEXT", nb::str("cli"))
        .def({"__init__", "(self, device, *, context=DEFAULT_CONTEXT, **kwargs)", pyglue::adapt<sc_init>})
        .def({"call_parser", "(self, context)", pyglue::adapt<sc_call_parser>,
              "Return the attribute named by the context: the context's parsing method."})
        .def({"parse_selected_keys", "(self, selected_keys, output, **kwargs)",
              pyglue::adapt<sc_parse_selected_keys>,
              "Return a new nested dict holding only the entries of output selected by the key lists."})
        .def({"parse", "(self, *, selected_keys=None, context=None, ignore_update=True, **kwargs)",
              pyglue::adapt<sc_parse>, "Run the parser's contexts and return the validated output."})
        .def_class({"tracer", "(cls)", pyglue::adapt<sc_tracer>, "The key-usage record of SpoorMap."});
    // The class method registered just above is fetched and wrapped, and the wrapper replaces it
    // under the same name. This has to follow `def_class`, which provides the function to wrap.
    schemer.attr("tracer", classproperty_type(schemer.function("tracer")));
    schemer.finish();

    mod.def({"tclparser", "(pkgrequire)", pyglue::adapt<tclparser>,
             "Decorator factory: the first decorator applied in the process puts the shared Tcl tree on the "
             "Tcl bridge's auto_path and evaluates pkgrequire there; the function is returned unchanged."});
    mod.def({"enable_key_usage_trace", "(section)", pyglue::adapt<enable_key_usage_trace>,
             "Switch key-usage tracing on for every parser of the process."});
    mod.def({"log_key_usage_trace", "(section)", pyglue::adapt<log_key_usage_trace>,
             "Log the key-usage record of the process."});
}
