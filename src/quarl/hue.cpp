// quarl.hue: a regular-expression match recorder for parser authors.  Importing the module puts a
// `hue` recorder in place of the `re` module for every later import; patterns compiled through it
// record the texts their `match` was tried on, which the recorder renders in terminal colours.
#include "pyglue/pyglue.hpp"

#include <vector>

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::append;
using pyglue::call_method_with;
using pyglue::call_with;
using pyglue::getattr;
using pyglue::setattr;
using pyglue::steal_checked;

// The compiled pattern behind a recording pattern, so the real module accepts it where it accepts a
// compiled pattern; any other value is returned unchanged.
nb::object unwrap_pattern(nb::handle globals, nb::handle value) {
    nb::object pattern_class = pyglue::global(globals, PYGLUE_ID("hue_pattern"));
    int is_recording = PyObject_IsInstance(value.ptr(), pattern_class.ptr());
    if (is_recording < 0) pyglue::throw_pending();
    if (!is_recording) return nb::borrow(value);
    return steal_checked(PyObject_GenericGetAttr(value.ptr(), PYGLUE_ID("compiled")));
}

// The call's arguments with a recording pattern, given first or as `pattern`, replaced by its compiled
// pattern: (args, kwargs), copied only when something changed.
std::pair<nb::object, nb::object> unwrap_arguments(nb::handle globals, nb::handle args, nb::handle kwargs) {
    nb::object new_args = nb::borrow(args), new_kwargs = nb::borrow(kwargs);
    if (PyTuple_GET_SIZE(args.ptr()) > 0) {
        nb::handle first = PyTuple_GET_ITEM(args.ptr(), 0);
        nb::object unwrapped = unwrap_pattern(globals, first);
        if (!unwrapped.is(first)) {
            Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
            new_args = steal_checked(PyTuple_New(n));
            PyTuple_SET_ITEM(new_args.ptr(), 0, unwrapped.release().ptr());
            for (Py_ssize_t i = 1; i < n; ++i)
                PyTuple_SET_ITEM(new_args.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), i)));
        }
    }
    PyObject* keyword = PyDict_GetItemWithError(kwargs.ptr(), PYGLUE_ID("pattern"));
    if (!keyword && PyErr_Occurred()) pyglue::throw_pending();
    if (keyword) {
        nb::object unwrapped = unwrap_pattern(globals, keyword);
        if (!unwrapped.is(keyword)) {
            new_kwargs = steal_checked(PyDict_Copy(kwargs.ptr()));
            if (PyDict_SetItem(new_kwargs.ptr(), PYGLUE_ID("pattern"), unwrapped.ptr()) < 0) pyglue::throw_pending();
        }
    }
    return {new_args, new_kwargs};
}

// ---- hue --------------------------------------------------------------------------------------

// __init__ and reset: an empty record and no pending text.
void hue_reset(Args a) {
    enum { p_self };
    setattr(a[p_self], PYGLUE_ID("lines"), nb::list());
    setattr(a[p_self], PYGLUE_ID("_current_line"), nb::none());
}

nb::object hue_compile(Args a) {
    enum { p_self, p_args, p_kwargs };
    nb::object pattern_class = pyglue::global(a.globals, PYGLUE_ID("hue_pattern"));
    nb::handle args = a[p_args];
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    nb::object call_args = steal_checked(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(call_args.ptr(), 0, Py_NewRef(a.raw(p_self)));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(call_args.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), i)));
    return call_with(pattern_class, call_args, a[p_kwargs]);
}

// The module-level functions of `re` that take a pattern first.  The recorder hands them out as
// methods bound to the real function, so a recording pattern given to them is replaced by its compiled
// pattern and `re.match(compiled, text)` works as with the real module.
constexpr const char* pattern_functions[] = {"match", "fullmatch", "search",   "sub",     "subn",
                                             "split", "findall",   "finditer", "template"};

nb::object pattern_function_call(Args a) {
    enum { p_function, p_args, p_kwargs };
    auto [args, kwargs] = unwrap_arguments(a.globals, a[p_args], a[p_kwargs]);
    return call_with(a[p_function], args, kwargs);
}

nb::object hue_getattr(Args a) {
    enum { p_self, p_attr };
    nb::object real = pyglue::global(a.globals, PYGLUE_ID("re"));
    nb::object value = steal_checked(PyObject_GetAttr(real.ptr(), a.raw(p_attr)));
    // a.data: name -> the function that unwraps the pattern argument of the real function of that name
    PyObject* unwrapping = PyDict_GetItemWithError(a.data, a.raw(p_attr));
    if (!unwrapping) {
        if (PyErr_Occurred()) pyglue::throw_pending();
        return value;
    }
    if (!PyCallable_Check(value.ptr())) return value;
    return steal_checked(PyMethod_New(unwrapping, value.ptr()));
}

// ---- rendering --------------------------------------------------------------------------------

// A text as UCS4 code points.
struct Codes {
    std::vector<Py_UCS4> red, green, blue, endc;
};

void append_text(std::vector<Py_UCS4>& out, nb::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(PyUnicode_READ(kind, data, i));
}

std::vector<Py_UCS4> colour_code(nb::handle colours, PyObject* name) {
    // "{r}".format(r=code): the code's text form.
    nb::object empty = steal_checked(PyUnicode_FromStringAndSize("", 0));
    nb::object text = steal_checked(PyObject_Format(getattr(colours, name).ptr(), empty.ptr()));
    std::vector<Py_UCS4> out;
    append_text(out, text);
    return out;
}

void append_codes(std::vector<Py_UCS4>& out, const std::vector<Py_UCS4>& code) {
    out.insert(out.end(), code.begin(), code.end());
}

void render_unmatched(std::vector<Py_UCS4>& out, nb::handle text, const Codes& codes) {
    append_codes(out, codes.red);
    append_text(out, text);
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) {
        out.push_back(' ');
        append_codes(out, codes.blue);
        for (int i = 0; i < 4; ++i) out.push_back('<');
    }
    append_codes(out, codes.endc);
}

// A position of the span of group `group`: any integer (through __index__), clamped to the C range (a
// position past the text colours nothing more); another value is a TypeError naming the group and span.
Py_ssize_t span_position(nb::handle span, Py_ssize_t index, Py_ssize_t group) {
    nb::object value = steal_checked(PySequence_GetItem(span.ptr(), index));
    Py_ssize_t position = PyNumber_AsSsize_t(value.ptr(), nullptr);
    if (position == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) pyglue::throw_pending();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "the span %R of group %zd of a recorded match holds %R, not an integer",
                     span.ptr(), group, value.ptr());
        pyglue::throw_pending();
    }
    return position;
}

// A matched text: the characters that a group captured in green, every other one in red.
void render_match(std::vector<Py_UCS4>& out, nb::handle match, const Codes& codes) {
    nb::object subject = getattr(match, PYGLUE_ID("string"));
    if (!PyUnicode_Check(subject.ptr())) subject = steal_checked(PyObject_Str(subject.ptr()));
    Py_ssize_t n = PyUnicode_GET_LENGTH(subject.ptr());
    std::vector<bool> green(size_t(n), false);
    nb::object regs = getattr(match, PYGLUE_ID("regs"));  // the spans of group 0 and of every group
    Py_ssize_t groups = PyObject_Size(regs.ptr());
    if (groups < 0) pyglue::throw_pending();
    for (Py_ssize_t g = 1; g < groups; ++g) {
        nb::object span = steal_checked(PySequence_GetItem(regs.ptr(), g));
        Py_ssize_t start = span_position(span, 0, g), end = span_position(span, 1, g);
        if (start < 0 || end <= start) continue;  // took no part, or captured nothing
        for (Py_ssize_t i = start; i < end && i < n; ++i) green[size_t(i)] = true;
    }
    append_codes(out, codes.red);
    bool current = false;
    int kind = PyUnicode_KIND(subject.ptr());
    const void* data = PyUnicode_DATA(subject.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (green[size_t(i)] != current) {
            current = green[size_t(i)];
            append_codes(out, current ? codes.green : codes.red);
        }
        out.push_back(PyUnicode_READ(kind, data, i));
    }
}

nb::object hue_colour_output(Args a) {
    enum { p_self };
    nb::object colours = pyglue::global(a.globals, PYGLUE_ID("bcolours"));
    Codes codes{colour_code(colours, PYGLUE_ID("RED")), colour_code(colours, PYGLUE_ID("GREEN")),
                colour_code(colours, PYGLUE_ID("BLUE")), colour_code(colours, PYGLUE_ID("ENDC"))};
    std::vector<Py_UCS4> out;
    nb::object entries = steal_checked(PyObject_GetIter(getattr(a[p_self], PYGLUE_ID("lines")).ptr()));
    while (PyObject* item = PyIter_Next(entries.ptr())) {
        nb::object entry = nb::steal(item);
        if (PyUnicode_Check(entry.ptr())) render_unmatched(out, entry, codes);
        else render_match(out, entry, codes);
        out.push_back('\n');
    }
    if (PyErr_Occurred()) pyglue::throw_pending();
    append_codes(out, codes.endc);
    return steal_checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), Py_ssize_t(out.size())));
}

nb::object hue_percentage(Args a) {
    enum { p_self };
    Py_ssize_t total = 0, captured = 0;
    nb::object entries = steal_checked(PyObject_GetIter(getattr(a[p_self], PYGLUE_ID("lines")).ptr()));
    while (PyObject* item = PyIter_Next(entries.ptr())) {
        nb::object entry = nb::steal(item);
        if (PyUnicode_Check(entry.ptr())) {
            total += PyUnicode_GET_LENGTH(entry.ptr());
            continue;
        }
        Py_ssize_t n = PyObject_Size(getattr(entry, PYGLUE_ID("string")).ptr());
        if (n < 0) pyglue::throw_pending();
        total += n;
        nb::object named = steal_checked(PyObject_CallMethodNoArgs(entry.ptr(), PYGLUE_ID("groupdict")));
        nb::object values = steal_checked(PyObject_CallMethodNoArgs(named.ptr(), PYGLUE_ID("values")));
        for (nb::handle value : values) {
            int nonempty = PyObject_IsTrue(value.ptr());
            if (nonempty < 0) pyglue::throw_pending();
            if (!nonempty) continue;
            Py_ssize_t length = PyObject_Size(value.ptr());
            if (length < 0) pyglue::throw_pending();
            captured += length;
        }
    }
    if (PyErr_Occurred()) pyglue::throw_pending();
    if (total == 0) return nb::float_(0.0);
    return steal_checked(PyNumber_TrueDivide(nb::int_(captured).ptr(), nb::int_(total).ptr()));
}

// ---- hue_pattern ------------------------------------------------------------------------------

void pattern_init(Args a) {
    enum { p_self, p_parent, p_args, p_kwargs };
    nb::handle self = a[p_self];
    setattr(self, PYGLUE_ID("parent"), a[p_parent]);
    nb::object real = pyglue::global(a.globals, PYGLUE_ID("re"));
    auto [args, kwargs] = unwrap_arguments(a.globals, a[p_args], a[p_kwargs]);
    setattr(self, PYGLUE_ID("compiled"), call_with(getattr(real, PYGLUE_ID("compile")), args, kwargs));
}

// Record one attempt of `pattern` on `tried` that gave `result` (a match or None) in the recorder.
void record(nb::handle pattern, nb::handle tried, nb::handle result) {
    nb::object parent = getattr(pattern, PYGLUE_ID("parent"));
    nb::object pending = getattr(parent, PYGLUE_ID("_current_line"));
    bool differs = false;
    if (!pending.is_none()) {
        int r = PyObject_RichCompareBool(pending.ptr(), tried.ptr(), Py_NE);
        if (r < 0) pyglue::throw_pending();
        differs = r;
    }
    if (!result.is_none()) {
        if (differs) {
            append(getattr(parent, PYGLUE_ID("lines")), pending);
            setattr(parent, PYGLUE_ID("_current_line"), nb::none());
        }
        append(getattr(parent, PYGLUE_ID("lines")), result);
        setattr(parent, PYGLUE_ID("_current_line"), nb::none());
    } else {
        if (differs) append(getattr(parent, PYGLUE_ID("lines")), pending);
        setattr(parent, PYGLUE_ID("_current_line"), tried);
    }
}

nb::object wrapper_match_call(Args a) {
    enum { p_self, p_args, p_kwargs };
    nb::handle pattern = a[p_self], args = a[p_args], kwargs = a[p_kwargs];
    nb::object compiled = steal_checked(PyObject_GenericGetAttr(pattern.ptr(), PYGLUE_ID("compiled")));
    nb::object result = call_method_with(compiled, PYGLUE_ID("match"), args, kwargs);
    // The tried text is the first positional argument (or the `string` keyword); only texts are
    // recorded, since only texts can be rendered.
    PyObject* tried = PyTuple_GET_SIZE(args.ptr()) ? PyTuple_GET_ITEM(args.ptr(), 0)
                                                   : PyDict_GetItemWithError(kwargs.ptr(), PYGLUE_ID("string"));
    if (!tried && PyErr_Occurred()) pyglue::throw_pending();
    if (tried && PyUnicode_Check(tried)) record(pattern, tried, result);
    return result;
}

nb::object pattern_getattr(Args a) {
    enum { p_self, p_attr };
    nb::handle self = a[p_self];
    PyObject* attr = a.raw(p_attr);
    // A new `wrapper_match` at every access, tied to this pattern (a.data: the function it binds).
    if (PyUnicode_Check(attr) && PyUnicode_CompareWithASCIIString(attr, "match") == 0)
        return steal_checked(PyMethod_New(a.data, self.ptr()));
    // Read `compiled` without coming back here, so a pattern missing it (a copy being rebuilt) gives an
    // AttributeError rather than endless recursion.
    nb::object compiled = nb::steal(PyObject_GenericGetAttr(self.ptr(), PYGLUE_ID("compiled")));
    if (!compiled) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::throw_pending();
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                     attr);
        pyglue::throw_pending();
    }
    return steal_checked(PyObject_GetAttr(compiled.ptr(), attr));
}

// ---- installation -----------------------------------------------------------------------------

// The real `re` module.  When a recorder is already installed (this module was loaded again after
// being removed from sys.modules), a fresh copy of the real module is loaded beside it.
nb::object real_re_module(nb::handle modules) {
    nb::object current = nb::borrow(PyDict_GetItemString(modules.ptr(), "re"));
    if (current && PyModule_Check(current.ptr())) return current;
    if (!current) return nb::module_::import_("re");
    if (PyDict_DelItemString(modules.ptr(), "re") < 0) throw nb::python_error();
    nb::object fresh;
    try {
        fresh = nb::module_::import_("re");
    } catch (...) {
        PyDict_SetItemString(modules.ptr(), "re", current.ptr());
        throw;
    }
    if (PyDict_SetItemString(modules.ptr(), "re", current.ptr()) < 0) throw nb::python_error();
    return fresh;
}

// The two __getattr__ methods carry the functions they hand out as their data, made once here: handing
// out a bound method costs far less than making a function at every access.
nb::object getattr_method(pyglue::ClassBuilder& cls, pyglue::Impl impl, nb::handle data) {
    pyglue::Module& mod = cls.module();
    nb::object qualname = steal_checked(PyUnicode_FromFormat("%U.__getattr__", cls.qualname().ptr()));
    return pyglue::make_function({"__getattr__", "(self, attr)", impl}, mod.name(), qualname, mod.globals(),
                                 cls.namespace_(), data);
}

nb::object local_function(pyglue::ClassBuilder& cls, const pyglue::FunctionDef& def) {
    pyglue::Module& mod = cls.module();
    nb::object qualname =
        steal_checked(PyUnicode_FromFormat("%U.__getattr__.<locals>.%s", cls.qualname().ptr(), def.name));
    return pyglue::make_function(def, mod.name(), qualname, mod.globals());
}

nb::object recorder_getattr(pyglue::ClassBuilder& cls, nb::handle real) {
    nb::dict unwrapping;
    for (const char* name : pattern_functions) {
        nb::object fn = local_function(cls, {name, "(function, /, *args, **kwargs)", pyglue::adapt<pattern_function_call>});
        // A function missing from this interpreter's `re` keeps no docstring.
        if (nb::object real_fn = pyglue::optional_attr(real, name))
            fn.attr("__doc__") = real_fn.attr("__doc__");
        unwrapping[name] = fn;
    }
    return getattr_method(cls, pyglue::adapt<hue_getattr>, unwrapping);
}

nb::object pattern_getattr_function(pyglue::ClassBuilder& cls) {
    nb::object wrapper = local_function(cls, {"wrapper_match", "(self, *args, **kwargs)", pyglue::adapt<wrapper_match_call>});
    return getattr_method(cls, pyglue::adapt<pattern_getattr>, wrapper);
}

}  // namespace

PYGLUE_MODULE(hue, m) {
    pyglue::Module mod(m);
    nb::module_ sys = nb::module_::import_("sys");
    nb::object modules = sys.attr("modules");
    nb::object installed = nb::borrow(PyDict_GetItemString(modules.ptr(), "re"));
    bool already_installed = installed && !PyModule_Check(installed.ptr());
    nb::object real = real_re_module(modules);
    mod.attr("re", real);
    mod.attr("sys", sys);
    mod.attr("defaultdict", nb::module_::import_("collections").attr("defaultdict"));

    pyglue::ClassBuilder colours(mod, "bcolours");
    colours.attr("HEADER", nb::str("\033[95m"))
        .attr("BLUE", nb::str("\033[94m"))
        .attr("GREEN", nb::str("\033[92m"))
        .attr("ORANGE", nb::str("\033[93m"))
        .attr("RED", nb::str("\033[91m"))
        .attr("ENDC", nb::str("\033[0m"))
        .attr("BOLD", nb::str("\033[1m"))
        .attr("UNDERLINE", nb::str("\033[4m"));
    colours.finish();

    pyglue::ClassBuilder recorder(mod, "hue");
    recorder.def({"__init__", "(self, *args, **kwargs)", pyglue::adapt<hue_reset>})
        .def({"reset", "(self)", pyglue::adapt<hue_reset>})
        .def({"compile", "(self, *args, **kwargs)", pyglue::adapt<hue_compile>})
        .attr("__getattr__", recorder_getattr(recorder, real))
        .def({"colour_output", "(self)", pyglue::adapt<hue_colour_output>})
        .def({"percentage", "(self)", pyglue::adapt<hue_percentage>});
    nb::object recorder_class = recorder.finish();
    pyglue::set_getattr_fallback(recorder_class);

    pyglue::ClassBuilder pattern(mod, "hue_pattern");
    pattern.def({"__init__", "(self, parent, *args, **kwargs)", pyglue::adapt<pattern_init>})
        .attr("__getattr__", pattern_getattr_function(pattern));
    pyglue::set_getattr_fallback(pattern.finish());

    // Install the recorder, once per process.
    if (!already_installed) modules["re"] = recorder_class();
}
