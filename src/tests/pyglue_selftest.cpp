// A module that exists only to test the support library: one of each kind of declaration.
#include "pyglue/pyglue.hpp"

namespace {

namespace nb = nanobind;
using pyglue::Args;

nb::object base_init(Args a) {
    enum { p_self, p_value, p_args, p_scale, p_kwargs };
    nb::handle self = a[p_self];
    self.attr("value") = a[p_value];
    self.attr("scale") = a[p_scale];
    // Cooperative: hand the remaining keywords to the next class in the method resolution order.
    nb::object super = nb::module_::import_("builtins").attr("super");
    nb::object cls = nb::borrow(PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("quarl._pyglue_selftest")), "Base"));
    super(cls, self).attr("__init__")(**nb::borrow<nb::dict>(a[p_kwargs]));
    return nb::none();
}

nb::object base_total(Args a) {
    enum { p_self, p_extra };
    return a[p_self].attr("value") * a[p_self].attr("scale") + a[p_extra];
}

nb::object base_twice(Args a) {
    enum { p_x };
    return a[p_x] * nb::int_(2);
}

nb::object base_make(Args a) {
    enum { p_cls, p_value };
    return a[p_cls](a[p_value]);
}

nb::object base_doubled(Args a) {
    enum { p_self };
    return a[p_self].attr("value") * nb::int_(2);
}

PyObject* signature_probe(Args a) noexcept {
    enum { p_a, p_b, p_rest, p_flag, p_options };
    // (a, b=2, /, *rest, flag=False, **options) -> the bound arguments as a tuple
    return PyTuple_Pack(5, a.raw(p_a), a.raw(p_b), a.raw(p_rest), a.raw(p_flag), a.raw(p_options));
}

nb::object raise_chained(Args a) {
    enum { p_how };
    std::string how = nb::str(a[p_how]).c_str();
    PyErr_SetString(PyExc_KeyError, "inner");
    pyglue::HandledError handled;
    nb::object exc = pyglue::make_exception(nb::handle(PyExc_ValueError), nb::str("outer"));
    if (how == "from") pyglue::raise(exc, handled.value());
    if (how == "from None") pyglue::raise(exc, nb::none());
    pyglue::raise(exc);  // implicit context only
}

nb::object warn_as(Args a) {
    enum { p_message, p_module };
    pyglue::warn_explicit(nb::handle(PyExc_UserWarning), a[p_message], a[p_module]);
    return nb::none();
}

nb::object count_up(Args a) {
    enum { p_n };
    long n = PyLong_AsLong(a.raw(p_n));
    if (n == -1 && PyErr_Occurred()) pyglue::throw_pending();
    auto step = [n, i = 0L, started = false](nb::object& log) mutable -> PyObject* {
        if (!started) {
            log.attr("debug")("count_up(%r)", n);
            started = true;
        }
        if (i >= n) return nullptr;
        return PyLong_FromLong(i++);
    };
    nb::object log = pyglue::get_logger(nb::str("quarl._pyglue_selftest"));
    return pyglue::make_iterator(std::make_tuple(log), step);
}

nb::object depth_of(nb::handle obj) {
    pyglue::RecursionGuard guard(" while measuring depth");
    guard.check();
    if (!PyList_Check(obj.ptr())) return nb::int_(0);
    long best = 0;
    for (nb::handle item : nb::borrow<nb::list>(obj)) best = std::max(best, nb::cast<long>(depth_of(item)));
    return nb::int_(best + 1);
}

nb::object depth(Args a) {
    enum { p_obj };
    return depth_of(a[p_obj]);
}

// The levels a walk enters before the recursion guard refuses one (the refusal's error cleared).
long levels_entered(long entered) {
    pyglue::RecursionGuard guard(" while counting levels");
    if (!guard) {
        PyErr_Clear();
        return entered;
    }
    return levels_entered(entered + 1);
}

nb::object guarded_levels(Args) { return nb::int_(levels_entered(0)); }

// with_manager(manager, body): `with manager as value: return body(value)`.
nb::object with_manager(Args a) {
    enum { p_manager, p_body };
    nb::object result = nb::none();
    pyglue::with_block(a[p_manager], [&](nb::handle value) { result = a[p_body](value); });
    return result;
}

nb::object call_hook(Args a) {
    enum { p_value };
    return pyglue::global(a.globals, PYGLUE_ID("hook"))(a[p_value]);
}

// write_whole(path, mode, body, open=None): the file written whole by body(file).
void write_whole(Args a) {
    enum { p_path, p_mode, p_body, p_open };
    nb::handle opener = a[p_open].is_none() ? nb::handle() : a[p_open];
    pyglue::write_file(
        a[p_path], nb::borrow<nb::str>(a[p_mode]).c_str(), [&](nb::handle file) { a[p_body](file); }, opener);
}

// log_whole(path, logger, body, keep=False): while body() runs, a file handler on `logger` writes the file
// whole; closed at the end, or kept (opened and first used as another library would: see adopt).
void log_whole(Args a) {
    enum { p_path, p_logger, p_body, p_keep };
    nb::handle logger = a[p_logger];
    pyglue::LoggedFile file(a[p_path]);
    auto open = [&] {
        nb::object handler = nb::module_::import_("logging").attr("FileHandler")(file.temporary());
        logger.attr("addHandler")(handler);
        return handler;
    };
    if (pyglue::truthy(a[p_keep])) {
        file.adopt(logger, [&] {
            open();
            logger.attr("info")("opened");
        });
    } else {
        file.watch(open(), logger);
    }
    // Called as the commands call Python code: its error stays pending while the file is cleaned up.
    pyglue::steal_checked(PyObject_CallNoArgs(a[p_body].ptr()));
    file.finish();
}

// unpack(items, count, most=0): pyglue::unpack, for the tests of its unpacking.
nb::object unpack_items(Args a) {
    enum { p_items, p_count, p_most };
    Py_ssize_t count = PyLong_AsSsize_t(a.raw(p_count));
    if (count == -1 && PyErr_Occurred()) pyglue::throw_pending();
    Py_ssize_t most = PyLong_AsSsize_t(a.raw(p_most));
    if (most == -1 && PyErr_Occurred()) pyglue::throw_pending();
    return pyglue::unpack(a[p_items], count, most);
}

nb::object colour_describe(Args a) {
    enum { p_self };
    // Each read on its own: a failed read must not leave its error pending while the next one runs.
    nb::object name = a[p_self].attr("name");
    nb::object value = a[p_self].attr("value");
    return nb::str("{}={}").format(name, value);
}

}  // namespace

PYGLUE_MODULE(_pyglue_selftest, m) {
    pyglue::Module mod(m);
    pyglue::ClassBuilder base(mod, "Base", nb::handle(), "A class whose methods are C++.");
    base.def({"__init__", "(self, value, *args, scale=1, **kwargs)", pyglue::adapt<base_init>})
        .def({"total", "(self, extra=0)", pyglue::adapt<base_total>, "value times scale, plus extra."})
        .def_static({"twice", "(x)", pyglue::adapt<base_twice>})
        .def_class({"make", "(cls, value)", pyglue::adapt<base_make>})
        .property("doubled", pyglue::adapt<base_doubled>)
        .attr("kind", nb::str("base"));
    base.finish();

    nb::object enum_base = nb::module_::import_("enum").attr("Enum");
    pyglue::ClassBuilder colour(mod, "Colour", enum_base);
    colour.attr("red", nb::int_(1)).attr("green", nb::int_(2));
    colour.def({"describe", "(self)", pyglue::adapt<colour_describe>});
    colour.finish();

    mod.def({"signature_probe", "(a, b=2, /, *rest, flag=False, **options)", signature_probe});
    mod.def({"raise_chained", "(how)", pyglue::adapt<raise_chained>});
    mod.def({"warn_as", "(message, module)", pyglue::adapt<warn_as>});
    mod.def({"count_up", "(n)", pyglue::adapt<count_up>});
    mod.def({"depth", "(obj)", pyglue::adapt<depth>});
    mod.def({"guarded_levels", "()", pyglue::adapt<guarded_levels>});
    mod.def({"with_manager", "(manager, body)", pyglue::adapt<with_manager>});
    mod.def({"call_hook", "(value)", pyglue::adapt<call_hook>});
    mod.def({"write_whole", "(path, mode, body, open=None)", pyglue::adapt<write_whole>});
    mod.def({"log_whole", "(path, logger, body, keep=False)", pyglue::adapt<log_whole>});
    mod.def({"unpack", "(items, count, most=0)", pyglue::adapt<unpack_items>});
    mod.attr("hook", nb::none());
}
