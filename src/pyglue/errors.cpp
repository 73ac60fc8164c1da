// Errors, warnings, logging and module globals: the recurring Python semantics.
#include "pyglue/pyglue.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace pyglue {

const char* error_already_set::what() const noexcept {
    // Describe the pending error, leaving it pending.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return "a Python error was reported but none is set";
    PyErr_NormalizeException(&type, &value, &traceback);
    description_ = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    if (value) {
        if (PyObject* text = PyObject_Str(value)) {
            if (const char* utf8 = PyUnicode_AsUTF8(text)) description_ += std::string(": ") + utf8;
            Py_DECREF(text);
        }
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return description_.c_str();
}

void throw_error(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw error_already_set();
}

void throw_error(PyObject* type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw error_already_set();
}

void throw_pending() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw error_already_set();
}

void translate_current_exception() noexcept {
    try {
        throw;
    } catch (const error_already_set&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        PyObject* type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::next_overload: type = PyExc_TypeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

nb::object make_exception(nb::handle type, nb::handle message) {
    PyObject* exc = message ? PyObject_CallOneArg(type.ptr(), message.ptr()) : PyObject_CallNoArgs(type.ptr());
    return steal_checked(exc);
}

nb::object fetch_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nb::object();
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

void restore_error(nb::handle exc) {
    PyObject* value = exc.ptr();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), Py_NewRef(value),
                  PyException_GetTraceback(value));
}

void set_raised(nb::handle exc, nb::handle cause) {
    if (cause) {
        // `raise exc from cause`: the cause (None included) suppresses the context display.
        PyException_SetCause(exc.ptr(), cause.is_none() ? nullptr : Py_NewRef(cause.ptr()));
        reinterpret_cast<PyBaseExceptionObject*>(exc.ptr())->suppress_context = 1;
    }
    // PyErr_SetObject chains the exception being handled as the implicit context.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

void raise(nb::handle exc, nb::handle cause) {
    set_raised(exc, cause);
    throw error_already_set();
}

#if PY_VERSION_HEX < 0x030B0000
static PyObject* PyErr_GetHandledException() {
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}
static void PyErr_SetHandledException(PyObject* exc) {
    if (!exc || exc == Py_None) {
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
        return;
    }
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                     PyException_GetTraceback(exc));
}
#endif

HandledError::HandledError() : value_(fetch_error()), previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(value_.ptr());
}

HandledError::~HandledError() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

void HandledError::reraise() {
    restore_error(value_);
    throw error_already_set();
}

int detail::initialise_module(PyObject* m, void (*init)(nb::module_)) noexcept {
    try {
        init(nb::borrow<nb::module_>(m));
        return 0;
    } catch (...) {
        translate_current_exception();
    }
    if (PyErr_ExceptionMatches(PyExc_Exception))
        nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
    return -1;
}

void warn_explicit(nb::handle category, nb::handle message, nb::handle module) {
    nb::object mod = nb::module_::import_("sys").attr("modules")[module];
    nb::dict globals = nb::borrow<nb::dict>(PyModule_GetDict(mod.ptr()));
    if (!globals.contains("__warningregistry__")) globals["__warningregistry__"] = nb::dict();
    // The module's name stands where a Python module's file would: a compiled module has no source line to
    // show, and the path of its binary is of no use to the reader.
    if (PyErr_WarnExplicitObject(category.ptr(), message.ptr(), module.ptr(), 1, module.ptr(),
                                 globals["__warningregistry__"].ptr()) < 0)
        throw_pending();
}

nb::object get_logger(nb::handle name) { return nb::module_::import_("logging").attr("getLogger")(name); }

namespace {

// logging's own Logger and RootLogger, whose level, parent and cache are plain attributes, and its PlaceHolder (which
// stands in the mapping of loggers for a name that only names below it have).
struct PlainLoggers {
    explicit PlainLoggers(nb::handle logging)
        : logger(logging.attr("Logger")), root(logging.attr("RootLogger")), placeholder(logging.attr("PlaceHolder")),
          level(steal_checked(PyUnicode_InternFromString("level"))),
          parent(steal_checked(PyUnicode_InternFromString("parent"))) {}
    bool have(PyObject* obj) const {
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
        return type == logger.ptr() || type == root.ptr();
    }
    nb::object logger, root, placeholder;
    nb::object level, parent;  // the names read of each logger
};

// The attribute `name` (interned) of `logger`, one of logging's own classes, read without a write into the logger:
// before 3.11 an attribute lookup took a reference to the instance's dictionary for the time it looked, a write
// into the page of every logger walked.  The dictionary is read where it is the one source of the attribute (the
// class has nothing of that name); from 3.11 on the lookup itself reads the attributes where they are kept.
nb::object read_quietly(PyObject* logger, PyObject* name) {
#if PY_VERSION_HEX < 0x030B0000
    PyObject** dict = _PyObject_GetDictPtr(logger);
    if (dict && *dict && !_PyType_Lookup(Py_TYPE(logger), name)) {
        if (PyObject* value = PyDict_GetItemWithError(*dict, name)) return nb::borrow(value);
        if (PyErr_Occurred()) throw_pending();
    }
#endif
    return steal_checked(PyObject_GetAttr(logger, name));
}

// Whether `logger` (borrowed), of logging's own classes, takes its level from `source`: it, and every logger between
// it and `source`, leaves its level unset.  A parent of another class may decide its level as it likes, and a chain
// longer than `most` loggers may loop (parents set by hand): either counts as taking it from `source`, whose change
// then clears a cache that may have kept its answer.  The loggers are only read: none is written, its reference count
// included (the parents of those that leave their level unset aside).
bool level_comes_from(PyObject* logger, PyObject* source, const PlainLoggers& plain, Py_ssize_t most) {
    nb::object parent;  // holds the logger walked, from the first parent on
    for (PyObject* current = logger; current != Py_None; current = parent.ptr()) {
        if (current == source || !plain.have(current) || most-- == 0) return true;
        if (truthy(read_quietly(current, plain.level.ptr()))) return false;
        parent = read_quietly(current, plain.parent.ptr());
    }
    return false;
}

void clear_cache(nb::handle logger) {
    nb::object cache = logger.attr("_cache");
    if (!PyDict_CheckExact(cache.ptr()) || PyDict_GET_SIZE(cache.ptr()) > 0) cache.attr("clear")();
}

}  // namespace

void set_logger_level(nb::handle logger, nb::handle level) {
    if (equal(logger.attr("level"), level)) return;
    nb::object logging = nb::module_::import_("logging");
    PlainLoggers plain(logging);
    nb::object lock = optional_attr(logging, "_lock");
    if (!lock.is_valid() || !PyLong_CheckExact(level.ptr()) || !plain.have(logger.ptr())) {
        logger.attr("setLevel")(level);
        return;
    }
    // What setLevel does, but for the caches: setLevel clears that of every logger of the process, a write into
    // each (which a process forked from one with a logger per device pays a page fault for every few of them),
    // where only the loggers that take their level from this one can have cached an answer it changes.  The
    // mapping of loggers is walked under logging's lock, which its changes take too, with borrowed references to
    // logging's own loggers and placeholders, which run no code as they are read.
    with_block(lock, [&](nb::handle) {
        logger.attr("level") = level;
        nb::object loggers = logger.attr("manager").attr("loggerDict");
        PyObject *key, *item;
        Py_ssize_t at = 0;
        while (PyDict_Next(loggers.ptr(), &at, &key, &item)) {
            if (plain.have(item)) {
                // A chain of loggers of the mapping and the root, none twice, is as long as that at the most.
                if (level_comes_from(item, logger.ptr(), plain, PyDict_GET_SIZE(loggers.ptr()) + 1)) clear_cache(item);
            } else if (Py_TYPE(item) != reinterpret_cast<PyTypeObject*>(plain.placeholder.ptr())) {
                // Asked whether it is a Logger, an object of another class may run code of its own (its __class__),
                // which may drop it from the mapping: it is held meanwhile.  Its class decides its level.
                nb::object held = nb::borrow(item);
                if (is_instance(held, plain.logger)) clear_cache(held);
            }
        }
        clear_cache(logger);
    });
}

void log_exception(nb::handle logger, nb::handle message, nb::handle exc) {
    logger.attr("exception")(message, nb::arg("exc_info") = exc);
}

nb::object global(nb::handle globals, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(globals.ptr(), name);
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) throw_pending();
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (value) return nb::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_pending();
}

// ---------------------------------------------------------------------------------------------
// Recursion guards: the C stack bound

#if defined(__SANITIZE_ADDRESS__)
#define PYGLUE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PYGLUE_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

// The stack a refused level still leaves: room to raise and unwind, and for whatever one level of a
// walk calls between two guards (Python code included).  AddressSanitizer makes frames several times
// larger, so it gets a larger margin.  A small stack keeps at least half of itself usable.
#ifdef PYGLUE_ADDRESS_SANITIZER
constexpr std::size_t stack_margin = std::size_t(1) << 20;
#else
constexpr std::size_t stack_margin = std::size_t(256) << 10;
#endif

// The calling thread's stack as [low, low + size); size 0 when the platform does not say.
void current_stack(const char*& low, std::size_t& size) {
    low = nullptr;
    size = 0;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* address = nullptr;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) low = static_cast<const char*>(address);
    else size = 0;
    pthread_attr_destroy(&attr);
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    size = pthread_get_stacksize_np(self);
    low = static_cast<const char*>(pthread_get_stackaddr_np(self)) - size;
#endif
}

}  // namespace

namespace detail {

void find_stack_bounds(RecursionState& state) {
    const char* low;
    std::size_t size;
    current_stack(low, size);
    if (!low || !size) {
        // Unknown bounds: a non-null low that no frame lies below the floor of.
        state.stack_low = state.stack_floor = reinterpret_cast<const char*>(std::uintptr_t(1));
        return;
    }
    state.stack_low = low;
    state.stack_floor = low + std::min(stack_margin, size / 2);
}

bool refuse_recursion(const char* where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return false;
}

}  // namespace detail

}  // namespace pyglue
