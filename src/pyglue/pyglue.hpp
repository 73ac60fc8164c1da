// pyglue: the small support library every quarl extension module links.
//
// It provides a function type for C++ functions that behaves like a Python function (binds as a
// method, has a signature, pickles by reference, holds attributes), a builder that declares real
// Python classes whose methods are such functions, and helpers for the Python semantics that recur
// across modules: exception chaining, warnings attributed to a module, logging, lazy iterators,
// recursion guards, late lookup of module globals and interned names.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace pyglue {

namespace nb = nanobind;

// ---------------------------------------------------------------------------------------------
// Interned names

// An interned str made once per call site and kept for the life of the process.
#define PYGLUE_ID(text)                                                       \
    ([]() -> PyObject* {                                                      \
        static PyObject* pyglue_interned_ = PyUnicode_InternFromString(text); \
        return pyglue_interned_;                                              \
    }())

// ---------------------------------------------------------------------------------------------
// Errors

// Raised from C++ code to say "a Python error is already set"; the function type turns it back into
// that error.  Cheaper than nb::python_error, which captures the error eagerly.  It is a
// std::exception so that a module's initialisation that fails this way still fails the import with an
// ImportError (its text names the Python error) rather than terminating the process.
struct error_already_set : std::exception {
    const char* what() const noexcept override;

private:
    mutable std::string description_;
};

// Set a Python error of `type` with the message `message` and throw error_already_set.
[[noreturn]] void throw_error(PyObject* type, const char* message);
[[noreturn]] void throw_error(PyObject* type, nb::handle message);
// Throw error_already_set when a Python error is pending (for results of C API calls).
[[noreturn]] void throw_pending();
inline PyObject* check(PyObject* result) {
    if (!result) throw_pending();
    return result;
}
inline nb::object steal_checked(PyObject* result) { return nb::steal(check(result)); }
inline nb::object borrow_checked(PyObject* result) { return nb::borrow(check(result)); }
// For a call made for its effect: drops the new reference it returned and tells whether there was one
// (false when the call failed, its error pending, or had nothing to give, as PyIter_Next at the end).
inline bool drop_result(PyObject* result) {
    Py_XDECREF(result);
    return result != nullptr;
}

// Translate the C++ exception being handled into the pending Python error.  Call only from a catch
// block.
void translate_current_exception() noexcept;

// Build an exception instance: type(*args) where args is one message (or none when null).
nb::object make_exception(nb::handle type, nb::handle message = nb::handle());
// Set `exc` (an instance) as the pending error, with `raise exc from cause` semantics when
// `cause` is given (None gives `from None`).  Implicit context comes from the handled exception.
void set_raised(nb::handle exc, nb::handle cause = nb::handle());
[[noreturn]] void raise(nb::handle exc, nb::handle cause = nb::handle());

// While alive, the error that was pending at construction is "being handled", exactly as inside
// an `except` block: errors raised meanwhile (from C++ or from Python code called here) get it as
// their __context__.  Restores the previously handled exception on destruction.
class HandledError {
public:
    HandledError();
    ~HandledError();
    HandledError(const HandledError&) = delete;
    HandledError& operator=(const HandledError&) = delete;
    nb::handle value() const { return value_; }
    bool matches(PyObject* type) const { return PyErr_GivenExceptionMatches(value_.ptr(), type); }
    // Make it pending again, unchanged (a bare `raise`).
    [[noreturn]] void reraise();

private:
    nb::object value_;
    PyObject* previous_;  // owned: the previously handled exception, or null
};

// The result of work(), with stream.close() called afterwards whether or not work succeeded, as a `with`
// block over a file does: an error of work is raised as it was (an error of close then gets it as its
// context).  `work` returns an nb::object.
template <typename Work>
nb::object closing(nb::handle stream, Work&& work) {
    nb::object result;
    try {
        result = work();
    } catch (...) {
        translate_current_exception();
        HandledError failed;
        stream.attr("close")();
        failed.reraise();
    }
    stream.attr("close")();
    return result;
}

// Fetch the pending error as an object (normalised); returns null handle if none is pending.
nb::object fetch_error();
// Make `exc` pending again with its traceback.
void restore_error(nb::handle exc);

// Run a clean-up step while an error may be pending (leaving the scope, or being handled): that error
// stays pending, and an error of the clean-up itself is dropped.
template <class Step>
void cleanup_keeping_error(Step&& step) noexcept {
    nb::object pending = fetch_error();
    try {
        step();
    } catch (...) {
        translate_current_exception();
        PyErr_Clear();
    }
    if (pending.is_valid()) restore_error(pending);
}

// `with manager as value: body(value)`: __enter__ and __exit__ looked up on the manager's type and bound to
// the manager through the descriptor protocol, as the with statement does (a manager without them raises
// the with statement's own error); an error leaving the body is being handled while __exit__ runs, and is
// raised again unless __exit__ returns true.
namespace detail {
// The method `name` (interned) of the manager's type bound to the manager, or the with statement's error.
nb::object context_method(nb::handle manager, PyObject* name);
}  // namespace detail
template <class Body>
void with_block(nb::handle manager, Body&& body) {
    nb::object enter = detail::context_method(manager, PYGLUE_ID("__enter__"));
    nb::object exit = detail::context_method(manager, PYGLUE_ID("__exit__"));
    nb::object value = steal_checked(PyObject_CallNoArgs(enter.ptr()));
    try {
        body(nb::handle(value));
    } catch (...) {
        translate_current_exception();
        HandledError handled;
        nb::handle exc = handled.value();
        PyObject* traceback = PyException_GetTraceback(exc.ptr());
        nb::object tb = traceback ? nb::steal(traceback) : nb::none();
        int suppress = PyObject_IsTrue(exit(exc.type(), exc, tb).ptr());
        if (suppress < 0) throw_pending();
        if (!suppress) handled.reraise();
        return;
    }
    exit(nb::none(), nb::none(), nb::none());
}

// ---------------------------------------------------------------------------------------------
// Files written whole

// Give the file at `path` new content without ever leaving it half-written: produce(temporary) writes the
// content at `temporary`, a new name in the folder of `path`, which then replaces `path` (os.replace).
// When anything fails the temporary file is removed, `path` keeps what it held before, and the original
// error is raised: an error of the clean-up never replaces it.
void replace_from_temporary(nb::handle path, const std::function<void(nb::handle temporary)>& produce);

// Write the file at `path` whole: body(file) writes into a file that open(temporary, mode, **options)
// opened beside `path` (`open` defaults to the builtin; `mode` is "w", "wb", "w+" ..., used as exclusive
// creation), which is closed and moved into place as replace_from_temporary does.  An error of closing
// after a failed body never replaces the body's error; an error of closing after a good body (a full disk
// seen at the last flush) is the failure.
void write_file(nb::handle path, const char* mode, const std::function<void(nb::handle file)>& body,
                nb::handle open = nb::handle(), nb::handle options = nb::handle());

// A text that stands as a file name, or part of one, inside a folder: str(value) with the path separators
// "/" and "\" turned into "-", so that a name such as "lab/R1" or "../x" keeps the file inside the folder, and
// so are control characters and line breaks (a NUL, a line feed), so that the file is named as a summary line
// or a listing shows it.
nb::object file_part(nb::handle value);

// `path` (a name already joined onto `directory`) when it lies inside `directory`, symbolic links resolved;
// otherwise ValueError naming `what` (the setting that made it) and its value `name`: "pts_name '../x' names a
// file outside the directory '/runs/7' it is written to".  `directory` itself is no file inside it.
nb::object inside_directory(nb::handle directory, nb::handle path, const char* what, nb::handle name);

// A file that logging handlers write while something runs, and that appears at `path` only whole.  The
// handlers open temporary(), a new name beside `path` (named as replace_from_temporary names it);
// finish() moves it into place.  A watched handler's write errors are recorded instead of being printed
// as logging's "--- Logging error ---" report; when one was recorded, or a flush or close fails, finish()
// removes the temporary file and raises the first error.  A LoggedFile left unfinished (an error leaving
// the scope) is finished quietly: the records written so far are put in place, unless writing them failed --
// or an ending (an error that is no Exception, or a signal the program recorded: Ctrl-C, SIGTERM) cut them short
// where a file of that name holds something: that file stays, and the temporary file is removed.
// Every watched handler is detached from its logger and closed at the end, except one watched as `kept`
// when the file was made whole: that one stays on its logger, its file closed until its next record, which
// it appends to the file under its final name.  A handler's file is open only while it writes: park() closes
// the files of the watched handlers meanwhile (each opens its file again, appending, at its next record).
class LoggedFile {
public:
    enum class Afterwards { close, keep };

    explicit LoggedFile(nb::handle path);
    ~LoggedFile();
    LoggedFile(const LoggedFile&) = delete;
    LoggedFile& operator=(const LoggedFile&) = delete;

    nb::handle temporary() const { return temporary_; }
    // Watch `handler`, a logging handler on `logger` that writes temporary().
    void watch(nb::handle handler, nb::handle logger, Afterwards afterwards = Afterwards::close);
    // Run open() -- a call of other code (a connection library) that opens a file handler for temporary()
    // on `logger` -- and watch, as kept, every handler of `logger` for temporary() (its `baseFilename`): from
    // the first record the logger hands it during open(), or else from the end of open().
    void adopt(nb::handle logger, const std::function<void()>& open);
    // Close the watched handlers' files until their next record; an error of doing so fails finish().
    void park();
    // An error `error` about the temporary file alone (a handler could not open it) names the file at `path`.
    void name_in(nb::handle error) const noexcept;
    void finish();

private:
    // What left the file unfinished: nothing (finish), an ordinary error, or an ending.
    enum class CutShort { no, by_error, by_ending };
    void complete(CutShort cut_short);
    bool keeps_earlier_file(CutShort cut_short) const;
    nb::object settle();
    void discard() noexcept;

    nb::object os_, path_, temporary_;
    nb::list errors_;   // the write errors the watched handlers met, in order
    nb::list watched_;  // (handler, logger, kept) of every watched handler
    nb::object recorder_;
    bool finished_ = false;
};

// ---------------------------------------------------------------------------------------------
// Warnings and logging

// Warn `category` with `message`, attributed to module `module_name` (so the warnings filters that
// select by module see it), through the module's own warning registry.  The warning shows the module's
// name where a Python module's warning shows its file ("quarl.cli.core:1: DeprecationWarning: ...").
void warn_explicit(nb::handle category, nb::handle message, nb::handle module);

// logging.getLogger(name)
nb::object get_logger(nb::handle name);
// logger.setLevel(level), unless the logger's level is `level` already: setLevel clears the cache of every
// logger of the process, which a step repeated for each of many devices must not pay for each time.  A logger
// of logging's own classes given a level number has it set as setLevel would, the caches cleared of the loggers
// that take their level from it alone.
void set_logger_level(nb::handle logger, nb::handle level);
// logger.exception(message, exc_info=exc)
void log_exception(nb::handle logger, nb::handle message, nb::handle exc);

// ---------------------------------------------------------------------------------------------
// Recursion over user data
//
// A walk over user data holds one guard per level; the guard refuses to enter a level, with
// RecursionError("maximum recursion depth exceeded" + where), past either of two bounds:
// - depth: the interpreter's recursion limit, so deep input fails as it would in Python code.  Up to
//   3.11 Py_EnterRecursiveCall counts exactly that (shared with Python frames).  From 3.12 it counts
//   against a fixed C-level limit instead, which neither follows sys.setrecursionlimit() nor fits our
//   frames into the C stack; so from 3.12 the guard counts its own levels instead, per thread (and per
//   extension module: each links its own copy), against the recursion limit.
// - C stack: fewer than a margin of the thread's stack left (see errors.cpp), so a raised recursion
//   limit cannot overflow the stack either.  Where the thread's stack bounds are unknown only the
//   depth counts.

namespace detail {
struct RecursionState {
    const char* stack_low;    // lowest address of this thread's stack; null until looked up
    const char* stack_floor;  // a level whose frame lies below this (and above stack_low) is refused
    int depth;                // levels entered (counted from 3.12 on)
};
inline RecursionState& recursion_state() {
    static thread_local RecursionState state;  // zero-initialised, no destructor
    return state;
}
// Look up the current thread's stack bounds into `state` (once per thread).
void find_stack_bounds(RecursionState& state);
// Set RecursionError for the level being entered; returns false.
bool refuse_recursion(const char* where);

inline bool enter_recursion(const char* where) {
    RecursionState& state = recursion_state();
    if (!state.stack_low) find_stack_bounds(state);
    const char* frame = static_cast<const char*>(__builtin_frame_address(0));
    if (frame < state.stack_floor && frame >= state.stack_low) return refuse_recursion(where);
#if PY_VERSION_HEX >= 0x030C0000
    if (state.depth >= Py_GetRecursionLimit()) return refuse_recursion(where);
    ++state.depth;
    return true;
#else
    return Py_EnterRecursiveCall(where) == 0;
#endif
}
inline void leave_recursion() {
#if PY_VERSION_HEX >= 0x030C0000
    --recursion_state().depth;
#else
    Py_LeaveRecursiveCall();
#endif
}
}  // namespace detail

// One level of a recursive walk: `if (!guard) return -1;` on hot paths, `guard.check()` elsewhere.
// `where` completes the message ("maximum recursion depth exceeded" + where).
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) : ok_(detail::enter_recursion(where)) {}
    ~RecursionGuard() {
        if (ok_) detail::leave_recursion();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    explicit operator bool() const { return ok_; }
    void check() const {
        if (!ok_) throw_pending();
    }

private:
    bool ok_;
};

// ---------------------------------------------------------------------------------------------
// Attribute access

// getattr(obj, name) that reports a missing attribute without raising: returns 1 and sets *result
// (new reference) when found, 0 when absent (no error set), -1 on any other error; *result is null but
// for 1.
inline int lookup_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// ---------------------------------------------------------------------------------------------
// Truth and type tests that raise the interpreter's error as error_already_set

// bool(value)
inline bool truthy(nb::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw_pending();
    return truth != 0;
}
// isinstance(obj, cls)
inline bool is_instance(nb::handle obj, nb::handle cls) {
    int is = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (is < 0) throw_pending();
    return is != 0;
}

// ---------------------------------------------------------------------------------------------
// Small Python idioms, one copy for every module; errors are raised as error_already_set

// `item in container`
bool contains(nb::handle container, nb::handle item);
bool contains(nb::handle container, const char* item);
// `a == b` as an if-test takes it: the comparison's result, then its truth.
bool equal(nb::handle a, nb::handle b);
bool equal(nb::handle a, const char* b);
// a < b as an if-test takes it.
bool less(nb::handle a, nb::handle b);
// a + b
nb::object add(nb::handle a, nb::handle b);
// len(obj)
Py_ssize_t length(nb::handle obj);
// getattr(obj, name) / setattr(obj, name, value) / mapping[key] = value; `name` is an interned str.
nb::object getattr(nb::handle obj, PyObject* name);
void setattr(nb::handle obj, PyObject* name, nb::handle value);
void set_item(nb::handle mapping, nb::handle key, nb::handle value);
// isinstance(value, collections.abc.Mapping)
bool is_mapping(nb::handle value);
// super(cls, obj)
nb::object super_of(nb::handle cls, nb::handle obj);
// list(iterable): always a new list (nb::list(value) shares a list rather than copying it).  A loop
// that runs other code takes its elements from held_items instead: see there.
nb::list new_list(nb::handle iterable);
// Objects that C++ alone holds.  A loop that runs code of the objects it walks (a text, a hash, a
// comparison, a truth test) or any callback takes its elements from here, not from a list: a list, even
// one made for the loop, can be found from its elements (gc.get_referrers) and emptied by that code
// while the loop still reads it, and a range-for over an nb::list keeps the length it had at the start.
using Held = std::vector<nb::object>;
// The elements of list(iterable), each held.  An exact list or tuple is read with no code run.
Held held_items(nb::handle iterable);
// A new list of the held objects (built with no code run, so no other code sees it part-filled).
nb::object list_of(const Held& items, size_t from = 0);
// list.append(item): the list's own append for a subclass.
void append(nb::handle list, nb::handle item);
// str(obj)
nb::object str_of(nb::handle obj);
// format(value, ""), the text an f-string or "{}".format gives
nb::object text_form(nb::handle value);
// separator.join(items)
nb::object join(const char* separator, nb::handle items);
// type(obj).__name__
nb::object class_name(nb::handle obj);
// text.format(*args, **kwargs) for a C string template: fmt("{d}", "d"_a = value).
template <class... T>
nb::object fmt(const char* text, T&&... args) {
    return nb::str(text).attr("format")(std::forward<T>(args)...);
}
// obj.name(*args) without making a bound method; `name` is an interned str.
template <class... H>
nb::object call_method(nb::handle obj, PyObject* name, H... args) {
    PyObject* argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return steal_checked(PyObject_VectorcallMethod(name, argv, sizeof...(H) + 1, nullptr));
}
// fn(*args, **kwargs) and obj.name(*args, **kwargs), with args a tuple and kwargs a dict.
nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs);
nb::object call_method_with(nb::handle obj, PyObject* name, nb::handle args, nb::handle kwargs);

// getattr(obj, name) when obj has the attribute, else a null object (only AttributeError means absent).
nb::object optional_attr(nb::handle obj, nb::handle name);
nb::object optional_attr(nb::handle obj, const char* name);
// hasattr(obj, name): only AttributeError means absent; any other error is raised.
bool has_attr(nb::handle obj, nb::handle name);
bool has_attr(nb::handle obj, const char* name);

// `first, ..., last = items` with `count` targets, as an assignment or a for-loop target unpacks: an exact
// tuple or list by its items, anything else by iterating it, reading at most one item more than the targets
// take; a tuple of the items.  Errors are the interpreter's: TypeError "cannot unpack non-iterable int
// object", ValueError "not enough values to unpack (expected 2, got 1)" and "too many values to unpack
// (expected 2)".  With `most` above `count`, from `count` to `most` items are taken (the texts name `count`
// when too few, `most` when too many).
nb::tuple unpack(nb::handle items, Py_ssize_t count, Py_ssize_t most = 0);
// `first, second = items`
std::pair<nb::object, nb::object> unpack_pair(nb::handle items);
// The attribute when reading it succeeds, else a null object: any error of the Exception family
// counts as absent, as in an attribute test guarded by `except Exception`.
nb::object readable_attr(nb::handle obj, nb::handle name);
nb::object readable_attr(nb::handle obj, const char* name);

// Call only from a catch block: makes the C++ exception being handled the pending Python error and
// raises it on unless it is an ordinary error (an Exception, not an interrupt or exit request).
void require_ordinary_error();
// Run f(): a null object when it returned, else the ordinary error it raised (taken out of the error
// state, so nothing raised later is chained to it); interruptions and exit requests pass on.  A result
// that f() produces is passed out through a capture.
template <class F>
nb::object catch_error(F&& f) {
    try {
        f();
        return nb::object();
    } catch (...) {
        require_ordinary_error();
    }
    return fetch_error();
}

// try: return body()  except Exception: return handler(...)
// The handler runs with the error being handled (what it raises gets that error as context) and takes
// either the HandledError (to test or re-raise it) or the exception object.  Interruptions and exit
// requests pass on.
template <class Body, class Handler>
auto try_except(Body&& body, Handler&& handler) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        require_ordinary_error();
    }
    HandledError handled;
    if constexpr (std::is_invocable_v<Handler, HandledError&>) {
        return handler(handled);
    } else {
        return handler(handled.value());
    }
}

// The framework's parallel call: pcall from the module "kavex.async" (a keyword, so imported by its name
// as text), else from "kavex.async_" when the first import fails.
nb::object import_pcall();

// ---------------------------------------------------------------------------------------------
// Late lookup of module globals

// The current value of `name` in the module whose dict is `globals`, else of the builtin; the
// lookup happens at each call so monkeypatching the module works.  Raises NameError when absent.
nb::object global(nb::handle globals, PyObject* name);

// ---------------------------------------------------------------------------------------------
// Functions

// The arguments of a call, bound to the declared parameters: one item per parameter in declaration
// order (a *args parameter holds a tuple, a **kwargs parameter a dict).  Items are borrowed.
struct Args {
    PyObject* const* items;
    PyObject* data;      // the function's bound data (may be null)
    PyObject* function;  // the function object being called
    PyObject* globals;   // the defining module's globals (dict), for late lookups; may be null
    nb::handle operator[](size_t i) const { return items[i]; }
    PyObject* raw(size_t i) const { return items[i]; }
};

// The current value of `name` in the module that defines the function being called (see global above).
inline nb::object global(const Args& a, PyObject* name) { return global(a.globals, name); }

// The C entry point of a function: returns a new reference, or null with a Python error set.
using Impl = PyObject* (*)(Args) noexcept;

// Adapts a C++ function taking Args and returning nb::object (or void, or PyObject* new reference)
// into an Impl; C++ exceptions become Python errors.
template <auto F>
PyObject* adapt(Args a) noexcept {
    using R = decltype(F(a));
    try {
        if constexpr (std::is_same_v<R, PyObject*>) {
            return F(a);
        } else if constexpr (std::is_void_v<R>) {
            F(a);
            Py_RETURN_NONE;
        } else {
            return nb::object(F(a)).release().ptr();
        }
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

// Everything that describes a function.  `signature` is Python parameter-list text such as
// "(self, inst, cls=None, *args, key=_marker, **kwargs)"; default expressions are evaluated once,
// when the function is made, in `globals` with `locals` (a class namespace under construction).
struct FunctionDef {
    const char* name;
    const char* signature;
    Impl impl;
    const char* doc = nullptr;
};

// Make a function object.  `qualname` defaults to `name`; `module` is the module name (str).
nb::object make_function(const FunctionDef& def, nb::handle module, nb::handle qualname = nb::handle(),
                         nb::handle globals = nb::handle(), nb::handle locals = nb::handle(),
                         nb::handle data = nb::handle());

// A function object with bound data, made at run time (a closure): qualname is derived from the
// qualname of `outer` plus ".<locals>.".
nb::object make_closure(const FunctionDef& def, PyObject* outer, nb::handle data);

// Whether `obj` is a pyglue function, and its parts.
bool is_function(PyObject* obj);
Impl function_impl(PyObject* fn);

// ---------------------------------------------------------------------------------------------
// Modules and classes

// `from module import name`: ImportError "cannot import name ..." when the module lacks the name.
nb::object import_from(const char* module, const char* name);

// Module-level declarations.
class Module {
public:
    explicit Module(nb::module_ m) : m_(std::move(m)), name_(m_.attr("__name__")) {}
    nb::module_& module() { return m_; }
    nb::handle name() const { return name_; }
    nb::dict globals() const { return nb::borrow<nb::dict>(PyModule_GetDict(m_.ptr())); }
    // Define a module function.
    nb::object def(const FunctionDef& def);
    // Set a module attribute.
    void attr(const char* name, nb::handle value) { m_.attr(name) = value; }
    // Set __all__ to a tuple of the given names.
    void all(std::initializer_list<const char*> names);

private:
    nb::module_ m_;
    nb::object name_;
};

// The module definition of every extension module, in place of NB_MODULE(name, variable).  It is
// NB_MODULE's definition (nanobind 3.1) with its own policy for an error raised while the module
// initialises: an ordinary error (an Exception) reaches the importer as an ImportError whose __cause__ is
// the original error, while an interruption or exit request (KeyboardInterrupt, SystemExit: any
// BaseException that is not an Exception) passes unchanged, so that Ctrl-C during an import interrupts.
// (NB_MODULE wraps every Python error in an ImportError, and keeps the cause only of nb::python_error.)
namespace detail {
// Run init(m) for the module being initialised: 0, or -1 with the error pending as said above.
int initialise_module(PyObject* m, void (*init)(nb::module_)) noexcept;
}  // namespace detail
#define PYGLUE_MODULE(name, variable)                                                                   \
    static void pyglue_init_##name(nanobind::module_);                                                   \
    static int pyglue_exec_##name(PyObject* m) {                                                         \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                         \
        if (!nanobind::detail::internals) return -1;                                                     \
        return pyglue::detail::initialise_module(m, pyglue_init_##name);                                 \
    }                                                                                                    \
    static PyObject* pyglue_def_##name = nullptr;                                                        \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                                \
    extern "C" PyObject* PyInit_##name(void) {                                                           \
        nanobind::detail::init_singletons();                                                             \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                                   \
        if (!pyglue_def_##name)                                                                          \
            pyglue_def_##name =                                                                          \
                NB_CALL(module_new)(#name, nullptr, (void*)pyglue_exec_##name, NB_ABI_MINOR_TAG);       \
        return pyglue_def_##name;                                                                        \
    }                                                                                                    \
    static void pyglue_init_##name(nanobind::module_ variable)

// Whether the module is being initialised as the main program (its __name__ is "__main__").
inline bool is_main(const Module& module) {
    int same = PyUnicode_CompareWithASCIIString(module.name().ptr(), "__main__");
    return same == 0;
}

// Exports a module's initialiser a second time under the name the interpreter looks for when the
// module is loaded as "__main__" (PyInit___main__), so a program module whose body checks is_main()
// can be run as the main program.  Place it after PYGLUE_MODULE(name, ...).
#define PYGLUE_RUNNABLE_AS_MAIN(name) \
    extern "C" NB_EXPORT PyObject* PyInit___main__(void) { return PyInit_##name(); }

// Declares a real Python class: its namespace is prepared by the metaclass of its bases
// (types.prepare_class), filled in declaration order, and the class is made by calling that
// metaclass, so bases such as Enum, UserDict or framework classes work as with a class statement.
class ClassBuilder {
public:
    // `outer` is the enclosing class builder for a nested class (qualname Outer.Name), or null.
    ClassBuilder(Module& module, const char* name, nb::handle bases = nb::handle(), const char* doc = nullptr,
                 ClassBuilder* outer = nullptr, nb::handle kwds = nb::handle());

    ClassBuilder& def(const FunctionDef& def);
    ClassBuilder& def_static(const FunctionDef& def);
    ClassBuilder& def_class(const FunctionDef& def);
    // A property from getter (and optional setter and deleter) implementations taking self
    // (and value).
    ClassBuilder& property(const char* name, Impl fget, Impl fset = nullptr, Impl fdel = nullptr,
                           const char* doc = nullptr);
    ClassBuilder& attr(const char* name, nb::handle value);
    // Add a class made by another builder (a nested class).
    ClassBuilder& nested(ClassBuilder& inner);

    // The function object declared under `name` (for further wiring).
    nb::object function(const char* name) const;
    nb::handle namespace_() const { return ns_; }
    nb::handle qualname() const { return qualname_; }
    Module& module() { return module_; }

    // Create the class.  A top-level class is also set as a module attribute.
    nb::object finish();

private:
    nb::object make(const FunctionDef& def);
    void set(const char* name, nb::handle value);

    Module& module_;
    ClassBuilder* outer_;
    nb::object name_, qualname_, bases_, meta_, ns_, kwds_, cls_;
};

// super(C, self).<name>(*args, **kwargs), where C is the class of self's method resolution order whose
// own namespace holds the function being called (a.function) under `name`: what a zero-argument
// super() finds in a method defined in a class statement.  `args` is a tuple, `kwargs` a dict.
nb::object call_super(const Args& a, nb::handle self, const char* name, nb::handle args, nb::handle kwargs);

// Replace a type slot of a class made by ClassBuilder with a C implementation, for hot paths.  The
// class's namespace must hold the function that implements the same operation, so the two agree;
// subclasses that define the dunder themselves get the interpreter's generic slot as usual.
void set_descr_get(nb::handle cls, descrgetfunc fn);
void set_descr_set(nb::handle cls, descrsetfunc fn);

// For a class made by ClassBuilder whose namespace defines __getattr__: put in its attribute-lookup
// slot the interpreter's own behaviour (ordinary lookup, then type(obj).__getattr__(obj, name) for a
// name it does not find) minus the AttributeError that the interpreter raises and clears before every
// fallback.  For classes whose __getattr__ serves a hot path.
void set_getattr_fallback(nb::handle cls);

// ---------------------------------------------------------------------------------------------
// Lazy iterators
//
// An iterator object whose next() runs a C++ step; nothing runs before the first next().  It shows
// `name` and `qualname` (default: `name`) as __name__ and __qualname__, as a generator shows its
// function's.  The iterator owns every Python object its step uses and shows them to the garbage
// collector, so a cycle through it (say, an iterator appended to the list it walks) is collected as
// a generator's would be.

// What a lazy iterator runs: next() returns the next item (new reference), or null when exhausted
// (no error set) or failed (error set); traverse() visits every Python object the state holds.
class IteratorState {
public:
    virtual ~IteratorState() = default;
    virtual PyObject* next() = 0;
    virtual int traverse(visitproc visit, void* arg) const = 0;
};

// Visit each object (nb::object, or a std::vector of them) for a traverse(); null ones are skipped.
inline int visit_objects(visitproc, void*) { return 0; }
template <class... Rest>
int visit_objects(visitproc visit, void* arg, const nb::object& first, const Rest&... rest);
template <class... Rest>
int visit_objects(visitproc visit, void* arg, const std::vector<nb::object>& first, const Rest&... rest) {
    for (const nb::object& o : first)
        if (int r = visit_objects(visit, arg, o)) return r;
    return visit_objects(visit, arg, rest...);
}
template <class... Rest>
int visit_objects(visitproc visit, void* arg, const nb::object& first, const Rest&... rest) {
    if (first)
        if (int r = visit(first.ptr(), arg)) return r;
    return visit_objects(visit, arg, rest...);
}

nb::object make_iterator(std::unique_ptr<IteratorState> state, const char* name = "generator",
                         const char* qualname = nullptr);

namespace detail {
template <class Step, class... Held>
class HeldStep final : public IteratorState {
public:
    HeldStep(std::tuple<Held...>&& held, Step&& step) : held_(std::move(held)), step_(std::move(step)) {}
    PyObject* next() override { return std::apply(step_, held_); }
    int traverse(visitproc visit, void* arg) const override {
        return std::apply([&](const Held&... held) { return visit_objects(visit, arg, held...); }, held_);
    }

private:
    std::tuple<Held...> held_;
    Step step_;
};
}  // namespace detail

// A lazy iterator from a step function: `held` (a tuple of nb::object, or vectors of them) are the
// Python objects the step uses, owned by the iterator; the step receives them by reference, in order,
// and may replace them.  The step keeps no Python object in its own captures, only plain C++ state.
template <class Step, class... Held>
nb::object make_iterator(std::tuple<Held...> held, Step step, const char* name = "generator",
                         const char* qualname = nullptr) {
    using State = detail::HeldStep<Step, Held...>;
    return make_iterator(std::make_unique<State>(std::move(held), std::move(step)), name, qualname);
}

// The Python object underlying a handle as a new reference (for the results of a step).
inline PyObject* new_ref(nb::handle h) { return Py_XNewRef(h.ptr()); }

// ---------------------------------------------------------------------------------------------
// Attribute protocol slots

// Replace the tp_getattro / tp_setattro slot of a class made by ClassBuilder with a C
// implementation, for hot paths.  As for set_descr_get, the class (or its MRO) must hold the
// functions that implement the same operations; the interpreter puts its generic slot back whenever
// a class along the MRO assigns __getattribute__, __getattr__, __setattr__ or __delattr__.
inline void set_getattro(nb::handle cls, getattrofunc fn) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    tp->tp_getattro = fn;
    PyType_Modified(tp);
}
inline void set_setattro(nb::handle cls, setattrofunc fn) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    tp->tp_setattro = fn;
    PyType_Modified(tp);
}
// The same for the subscript slot (mp_subscript); the class must hold the matching __getitem__.
inline void set_subscript(nb::handle cls, binaryfunc fn) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    tp->tp_as_mapping->mp_subscript = fn;
    PyType_Modified(tp);
}

}  // namespace pyglue
