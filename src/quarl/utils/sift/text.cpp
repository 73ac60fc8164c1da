// quarl.utils.sift: query text, a chain of Sift calls written as one line and run against a nested
// dictionary.
#include "sift.hpp"

namespace siftmod {

namespace {

// ---- query text --------------------------------------------------------------------------------------

constexpr const char* step_pattern = R"((?P<function>\w+)\((?P<arguments>[\S\s]+)\))";

// The steps of a query text: split at ";" and at each "." between ")" and a letter, outside quoted
// text (a quote opens with ' or " and ends at the same character; a backslash escapes the character
// after it), so that arguments may hold both.
nb::list split_steps(nb::handle text) {
    PyObject* t = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    nb::list steps;
    Py_ssize_t start = 0;
    Py_UCS4 quote = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = at(i);
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            continue;
        }
        bool boundary = c == ';' || (c == '.' && i > 0 && i + 1 < n && at(i - 1) == ')' && Py_UNICODE_ISALPHA(at(i + 1)));
        if (!boundary) continue;
        steps.append(steal_checked(PyUnicode_Substring(t, start, i)));
        start = i + 1;
    }
    steps.append(steal_checked(PyUnicode_Substring(t, start, n)));
    return steps;
}

nb::list splitted_query_list(nb::handle query_in) {
    nb::object query = nb::borrow(query_in);
    bool iterable = pyglue::drop_result(PyObject_GetIter(query.ptr()));
    if (!iterable) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) pyglue::throw_pending();
        PyErr_Clear();
        query = str_of(query.ptr());
    }
    if (PyUnicode_Check(query.ptr())) return split_steps(query);
    // Only text is split; other sequences are still read position by position.
    Py_ssize_t n = PyObject_Size(query.ptr());
    if (n < 0) pyglue::throw_pending();
    for (Py_ssize_t i = 0; i < n; ++i) nb::object element = steal_checked(PyObject_GetItem(query.ptr(), nb::int_(i).ptr()));
    return nb::list();
}

// What is wrong with a step that is not written as name(arguments).
const char* step_slip(nb::handle globals, nb::handle step) {
    if (PyObject_Size(step.ptr()) == 0) return "the step is empty";
    if (Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(step.ptr(), 0))) return "a blank before the member name";
    nb::object empty = global(globals, PYGLUE_ID("re")).attr("match")(nb::str(R"(\w+\(\))"), step);
    if (!empty.is_none()) return "empty parentheses (a step passes at least one argument)";
    return "not a call written as name(arguments)";
}

// Raise `type` saying which step of the query text is wrong and how, from the error being handled
// (when there is one).
[[noreturn]] void raise_step_error(PyObject* type, nb::handle query, size_t number, nb::handle step,
                                   nb::handle reason, nb::handle cause = nb::handle()) {
    nb::object message = nb::str("invalid Sift query step {} {!r} in {!r}: {}").format(number, step, query, reason);
    raise_text(type, message, cause);
}

// The positional and keyword arguments of one step, read from its argument text as literals.
std::pair<nb::tuple, nb::dict> step_arguments(nb::handle globals, nb::handle query, size_t number, nb::handle step,
                                              nb::handle arguments) {
    // The literal parser is imported by the first step with arguments (start-up stays quick); it is the
    // module's `ast` from then on.
    if (!PyDict_GetItemWithError(globals.ptr(), PYGLUE_ID("ast"))) {
        if (PyErr_Occurred() || PyDict_SetItem(globals.ptr(), PYGLUE_ID("ast"), nb::module_::import_("ast").ptr()) < 0)
            pyglue::throw_pending();
    }
    nb::object ast = global(globals, PYGLUE_ID("ast"));
    nb::dict mode;
    mode["mode"] = nb::str("eval");
    nb::object text = nb::make_tuple(nb::str("f({})").format(arguments));
    PyObject* parsed = PyObject_Call(ast.attr("parse").ptr(), text.ptr(), mode.ptr());
    if (!parsed) {
        if (!PyErr_ExceptionMatches(PyExc_SyntaxError)) pyglue::throw_pending();
        pyglue::HandledError error;
        nb::object reason = nb::str("the arguments do not parse ({})").format(error.value().attr("msg"));
        raise_step_error(PyExc_SyntaxError, query, number, step, reason, error.value());
    }
    nb::object call = getattr(nb::steal(parsed), PYGLUE_ID("body"));
    auto literal = [&](nb::handle node) {
        PyObject* value = PyObject_CallOneArg(ast.attr("literal_eval").ptr(), node.ptr());
        if (value) return nb::steal(value);
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) pyglue::throw_pending();
        pyglue::HandledError error;
        nb::object reason = nb::str("argument {} is not a literal").format(ast.attr("unparse")(node));
        raise_step_error(PyExc_ValueError, query, number, step, reason, error.value());
    };
    nb::list args;
    for (nb::handle node : call.attr("args")) args.append(literal(node));
    nb::dict kwargs;
    for (nb::handle keyword : call.attr("keywords")) kwargs[keyword.attr("arg")] = literal(keyword.attr("value"));
    return {nb::tuple(args), kwargs};
}

}  // namespace

nb::object sift_splitted_query_list(Args a) {
    enum { p_query };
    return splitted_query_list(a[p_query]);
}

nb::object sift_query_validator(Args a) {
    enum { p_query };
    // Held, here and below: the module's `re` and the steps' functions may empty any list holding a step.
    pyglue::Held steps = pyglue::held_items(splitted_query_list(a[p_query]));
    if (steps.empty()) return nb::bool_(false);
    nb::object match = global(a.globals, PYGLUE_ID("re")).attr("match");
    nb::object cls = global(a.globals, PYGLUE_ID("Sift"));
    for (const nb::object& step : steps) {
        nb::object found = match(nb::str(step_pattern), step);
        if (found.is_none()) return nb::bool_(false);
        nb::object name = found.attr("group")(nb::str("function"));
        if (!pyglue::has_attr(cls, name)) return nb::bool_(false);
    }
    return nb::bool_(true);
}

nb::object sift_str_to_sift_query(Args a) {
    enum { p_output, p_query };
    nb::handle query = a[p_query];
    pyglue::Held steps = pyglue::held_items(splitted_query_list(query));
    nb::object cls = global(a.globals, PYGLUE_ID("Sift"));
    PyObject* made = PyObject_CallOneArg(cls.ptr(), a.raw(p_output));
    if (!made) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
        pyglue::HandledError error;
        raise_text(PyExc_Exception,
                   nb::str("Issue creating filtering object, as the output is not as expected, {}").format(error.value()));
    }
    nb::object current = nb::steal(made);
    nb::object re = global(a.globals, PYGLUE_ID("re"));
    nb::object function = nb::none();
    size_t number = 0;
    for (const nb::object& step : steps) {
        ++number;
        cls = global(a.globals, PYGLUE_ID("Sift"));
        if (!pyglue::is_instance(current, cls))
            raise_text(PyExc_Exception,
                       nb::str("The output of the previous function does not provide the appropriate input for the "
                               "next function ==> {}")
                           .format(function));
        nb::object found = re.attr("match")(nb::str(step_pattern), step);
        if (found.is_none())
            raise_step_error(PyExc_ValueError, query, number, step, nb::str(step_slip(a.globals, step)));
        function = found.attr("group")(nb::str("function"));
        auto [args, kwargs] = step_arguments(a.globals, query, number, step, found.attr("group")(nb::str("arguments")));
        current = call_method_with(current, function.ptr(), args, kwargs);
    }
    cls = global(a.globals, PYGLUE_ID("Sift"));
    if (pyglue::is_instance(current, cls)) return current.attr("reconstruct")();
    return current;
}

}  // namespace siftmod
