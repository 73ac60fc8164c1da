// quarl.conf.base.cli: CliConfigBuilder, a list of configuration lines that builds the text of a
// command-line device configuration, with indented submodes left by an exit command and an unconfig
// mode in which the same calls give the removal lines ("no " prefixes, empty submodes dropped).
//
// Building configuration text is a per-line hot path, so the builder appends straight to its `data`
// list when its `append`/`extend` are UserList's own, and goes through the methods otherwise.
#include "pyglue/pyglue.hpp"

#include <new>

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::Held;
using pyglue::getattr;
using pyglue::setattr;
using pyglue::is_instance;
using pyglue::truthy;
using pyglue::check;
using pyglue::steal_checked;

// Type objects made at import.
PyObject* builder_class = nullptr;
// Set at import; submode_cancel and submode_unconfig raise these two exceptions, and the context's
// exit matches on them to tell a deliberate early exit from a real error.
PyObject* cancel_class = nullptr;
PyObject* unconfig_class = nullptr;
// UserList's own list operations, to recognise a builder that does not override them.
PyObject* userlist_append = nullptr;
PyObject* userlist_extend = nullptr;

// True when `name` on `self` resolves to `original` (no override in a subclass or the instance).
bool inherits(nb::handle self, PyObject* name, PyObject* original) {
    // The type lookup walks the method resolution order without binding, so it yields the plain
    // function and an identity comparison is enough. Reading the attribute from the instance would
    // give a fresh bound method instead.
    if (_PyType_Lookup(Py_TYPE(self.ptr()), name) != original) return false;
    // A function is a non-data descriptor, so an entry of the same name in the instance dictionary
    // takes precedence over it. The class check alone would bypass a method assigned on one
    // builder.
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict) return true;
    PyObject* own = PyDict_GetItemWithError(*dict, name);
    if (!own && PyErr_Occurred()) pyglue::throw_pending();
    return own == nullptr;
}

// Returns an owned reference, so the list outlives its use even if code run in between gives the
// builder another one. The attribute is read afresh each time because a submode context swaps it.
nb::object data_of(nb::handle self) { return steal_checked(PyObject_GetAttr(self.ptr(), PYGLUE_ID("data"))); }

// self.append(line)
void append(nb::handle self, nb::handle line) {
    if (inherits(self, PYGLUE_ID("append"), userlist_append)) {
        nb::object data = data_of(self);
        // UserList.append amounts to self.data.append(line), so for an exact list the C call does
        // the same. A list subclass may have its own append and has to go through the method.
        if (PyList_CheckExact(data.ptr())) {
            if (PyList_Append(data.ptr(), line.ptr()) < 0) pyglue::throw_pending();
            return;
        }
    }
    PyObject* argv[] = {self.ptr(), line.ptr()};
    steal_checked(PyObject_VectorcallMethod(PYGLUE_ID("append"), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.extend(lines)
void extend(nb::handle self, nb::handle lines) {
    if (inherits(self, PYGLUE_ID("extend"), userlist_extend)) {
        nb::object data = data_of(self);
        if (PyList_CheckExact(data.ptr()) && PyList_CheckExact(lines.ptr())) {
            // Replacing the empty slice at the end extends the list in place. Adding a builder to
            // itself also works, because the list copies itself first: with data ['a', 'b'], end
            // is 2 and the result is a, b, a, b.
            Py_ssize_t end = PyList_GET_SIZE(data.ptr());
            if (PyList_SetSlice(data.ptr(), end, end, lines.ptr()) < 0) pyglue::throw_pending();
            return;
        }
    }
    PyObject* argv[] = {self.ptr(), lines.ptr()};
    steal_checked(PyObject_VectorcallMethod(PYGLUE_ID("extend"), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---- CliConfigBuilder ---------------------------------------------------------------------------

// The builder's own append_line and append_block, to call their work directly from the submode exit
// steps when a builder does not override them.
PyObject* builder_append_line = nullptr;
PyObject* builder_append_block = nullptr;

nb::object builder_init(Args a) {
    enum { p_self, p_unconfig, p_device };
    nb::handle self = a[p_self];
    // super starts from CliConfigBuilder, not from the type of self; with the latter, a subclass
    // instance would come back here without end. The UserList initialiser gives the builder its
    // empty data list.
    nb::object super = steal_checked(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                                  builder_class, self.ptr(), nullptr));
    super.attr("__init__")();
    setattr(self, PYGLUE_ID("unconfig"), a[p_unconfig]);
    setattr(self, PYGLUE_ID("submode_stack"), nb::list());
    setattr(self, PYGLUE_ID("device"), a[p_device]);
    return nb::none();
}

// indent + line
PyObject* prefixed(PyObject* indent, PyObject* line) {
    if (PyUnicode_CheckExact(indent) && PyUnicode_CheckExact(line)) return PyUnicode_Concat(indent, line);
    return PyNumber_Add(indent, line);
}

// Adds at most one line. In unconfig mode 'shutdown' becomes 'no shutdown', or 'default shutdown'
// if that is the unconfig_cmd; with raw it stays 'shutdown'. An item that is empty or None adds
// nothing, even when an unconfig_cmd is given.
void add_line(nb::handle self, nb::handle item, nb::handle unconfig_cmd, bool raw) {
    if (!truthy(item)) return;
    nb::object line = nb::borrow(item);
    if (!raw && truthy(getattr(self, PYGLUE_ID("unconfig")))) {
        // None and an empty string differ here: None asks for the 'no ' prefix, while '' means
        // that the command has no removal line, and the check below then drops it.
        if (unconfig_cmd.is_none()) {
            static PyObject* prefix = PyUnicode_InternFromString("no ");
            line = steal_checked(prefixed(prefix, item.ptr()));
        } else {
            line = nb::borrow(unconfig_cmd);
        }
        if (!truthy(line)) return;
    }
    append(self, line);
}

// append_line(self, item, unconfig_cmd=None, raw=False)
nb::object append_line(Args a) {
    enum { p_self, p_item, p_unconfig_cmd, p_raw };
    add_line(a[p_self], a[p_item], a[p_unconfig_cmd], truthy(a[p_raw]));
    return nb::none();
}

// The lines a block stands for (step 1 of append_block).
nb::object block_lines(nb::handle items, nb::handle globals) {
    // Lists and tuples, like the data list of a builder below, are handed on without a copy, so
    // callers must not change the result in place.
    if (PyList_CheckExact(items.ptr()) || PyTuple_CheckExact(items.ptr())) return nb::borrow(items);
    if (is_instance(items, builder_class)) return data_of(items);
    if (is_instance(items, pyglue::global(globals, PYGLUE_ID("CliConfig"))))
        return steal_checked(PyUnicode_Splitlines(steal_checked(PyObject_Str(items.ptr())).ptr(), 0));
    // A string has to be split before the fallback below, because iterating it would give one line
    // per character. Line ends are dropped: 'a\nb\n' gives 'a' and 'b'.
    if (PyUnicode_Check(items.ptr())) return steal_checked(PyUnicode_Splitlines(items.ptr(), 0));
    return nb::borrow(items);
}

// Prefix each line that is true with `indent`.  The lines are held, not in a list, while their own code
// (truth, concatenation) runs: that code may empty any list holding them.
void indent_each(nb::handle indent, Held& lines) {
    // Lines that are empty or None keep their place and get no indent: with one space, ['a', '',
    // 'b'] becomes [' a', '', ' b']. The source list stays as it was.
    for (nb::object& line : lines)
        if (truthy(line)) line = steal_checked(prefixed(indent.ptr(), line.ptr()));
}

// Adds the lines without a 'no ' prefix in unconfig mode and without dropping empty ones. Submode
// bodies rely on this: their lines got their removal form when append_line added them, and a
// second pass would give 'no no shutdown'.
void add_block(nb::handle self, nb::handle items, nb::handle indent_arg, nb::handle globals) {
    nb::object lines = block_lines(items, globals);
    if (truthy(indent_arg)) {
        // Identity with True selects the builder's own indent; another true value is itself the
        // prefix. None and '' skip this branch.
        nb::object indent = indent_arg.ptr() == Py_True ? getattr(self, PYGLUE_ID("indent")) : nb::borrow(indent_arg);
        nb::object sequence = steal_checked(PySequence_Fast(lines.ptr(), "append_block() needs iterable items"));
        Held indented = pyglue::held_items(sequence);
        indent_each(indent, indented);
        lines = pyglue::list_of(indented);  // made whole: no code sees it part-made
    }
    extend(self, lines);
}

// append_block(self, items, indent=None)
nb::object append_block(Args a) {
    enum { p_self, p_items, p_indent };
    add_block(a[p_self], a[p_items], a[p_indent], a.globals);
    return nb::none();
}

// stack.pop()
nb::object pop(nb::handle stack) {
    Py_ssize_t size = PyList_CheckExact(stack.ptr()) ? PyList_GET_SIZE(stack.ptr()) : 0;
    if (size == 0) return stack.attr("pop")();  // not a list, or the list's own error
    // The item is borrowed from the list, so a reference is taken before the slice deletion drops
    // the list's own.
    nb::object last = nb::borrow(PyList_GET_ITEM(stack.ptr(), size - 1));
    if (PyList_SetSlice(stack.ptr(), size - 1, size, nullptr) < 0) pyglue::throw_pending();
    return last;
}

// The submode context: a new one per submode_context call, entered once.
struct SubmodeContext {
    nb::object builder, submode_cmd, unconfig_cmd, cancel_empty, exit_cmd;
    nb::object globals;    // the module's, for the block steps
    nb::object enclosing;  // the builder's data list while the body runs

    // Redirects the builder instead of tracking depth: while the body runs, appended lines go to a
    // fresh list and the surrounding ones wait in enclosing. Nested contexts each keep their own
    // enclosing list, so they must be left in reverse order, as with statements do.
    void enter() {
        // If not given, empty submodes are dropped in unconfig mode and kept otherwise. The mode
        // is read on entry, not when the context is created.
        if (cancel_empty.is_none()) cancel_empty = getattr(builder, PYGLUE_ID("unconfig"));
        enclosing = data_of(builder);
        setattr(builder, PYGLUE_ID("data"), steal_checked(PyList_New(0)));
        nb::object stack = getattr(builder, PYGLUE_ID("submode_stack"));
        if (PyList_CheckExact(stack.ptr())) {
            if (PyList_Append(stack.ptr(), submode_cmd.ptr()) < 0) pyglue::throw_pending();
        } else {
            stack.attr("append")(submode_cmd);
        }
    }

    // Restores the builder, then writes the submode to the enclosing list. A body with lines is
    // written in full. An empty body gives the command and exit line in normal mode, the removal
    // line in unconfig mode, and nothing if cancel_empty is true. For an unrelated exception the
    // lines so far are still written, and false lets it go on.
    bool exit(nb::handle type) {
        bool handled = false;
        if (!type.is_none()) {
            // With the body dropped and cancel_empty true, both conditions below fail and nothing
            // is written. Returning true makes the with statement swallow the exception.
            if (PyErr_GivenExceptionMatches(type.ptr(), cancel_class)) {
                setattr(builder, PYGLUE_ID("data"), steal_checked(PyList_New(0)));
                cancel_empty = nb::bool_(true);
                handled = true;
            } else if (PyErr_GivenExceptionMatches(type.ptr(), unconfig_class)) {
                // An empty body with cancel_empty false and unconfig mode on leads to the removal
                // line below, such as 'no interface x' for the whole submode.
                setattr(builder, PYGLUE_ID("data"), steal_checked(PyList_New(0)));
                cancel_empty = nb::bool_(false);
                handled = true;
            }
        }
        // Order matters from here: the command and the body are taken out and the enclosing list
        // is put back before anything is written; otherwise the submode line would land in the
        // body's own list.
        nb::object command = pop(getattr(builder, PYGLUE_ID("submode_stack")));
        nb::object body = data_of(builder);
        setattr(builder, PYGLUE_ID("data"), enclosing);
        enclosing = nb::object();
        Py_ssize_t length = PyObject_Length(body.ptr());
        if (length < 0) pyglue::throw_pending();
        if (length > 0 || (!truthy(cancel_empty) && !truthy(getattr(builder, PYGLUE_ID("unconfig"))))) {
            emit_block(command, body);
        } else if (!truthy(cancel_empty)) {
            if (inherits(builder, PYGLUE_ID("append_line"), builder_append_line))
                add_line(builder, command, unconfig_cmd, false);
            else
                builder.attr("append_line")(command, nb::arg("unconfig_cmd") = unconfig_cmd);
        }
        return handled;
    }

    // An overridden append_block is called without the indent argument when none is wanted, so
    // that its own default applies.
    void block(nb::handle lines, bool indent) {
        if (inherits(builder, PYGLUE_ID("append_block"), builder_append_block))
            add_block(builder, lines, indent ? Py_True : Py_None, globals);
        else if (indent)
            builder.attr("append_block")(lines, nb::arg("indent") = true);
        else
            builder.attr("append_block")(lines);
    }

    // The submode line, the indented body and the exit line straight into `data`, for a builder that
    // overrides none of the list and line operations (the common case): the same lines, appended in
    // the same order, as the three steps below.
    bool emit_into_list(nb::handle command, nb::handle body) {
        // One override among the four is enough to need the real calls, since the separate steps
        // pass through all of them. False is returned before anything is appended, so the caller
        // can fall back without doubling lines.
        if (!inherits(builder, PYGLUE_ID("append_line"), builder_append_line) ||
            !inherits(builder, PYGLUE_ID("append_block"), builder_append_block) ||
            !inherits(builder, PYGLUE_ID("append"), userlist_append) ||
            !inherits(builder, PYGLUE_ID("extend"), userlist_extend))
            return false;
        nb::object data = data_of(builder);
        if (!PyList_CheckExact(data.ptr())) return false;
        if (PyList_Append(data.ptr(), command.ptr()) < 0) pyglue::throw_pending();
        nb::object indent = getattr(builder, PYGLUE_ID("indent"));
        // Nested lines gain one indent per level on the way out. With line 'c' in submode 'b'
        // inside 'a', the inner exit leaves 'b', ' c', ' exit' in the body of 'a', and the outer
        // one turns this into 'a', ' b', '  c', '  exit', ' exit'.
        Held lines = pyglue::held_items(block_lines(body, globals));
        indent_each(indent, lines);
        for (const nb::object& line : lines)
            if (PyList_Append(data.ptr(), line.ptr()) < 0) pyglue::throw_pending();
        // An exit_cmd of None or '' leaves the exit line out. Otherwise it is indented like the
        // body, not like the command.
        if (truthy(exit_cmd)) {
            nb::object exit_line = steal_checked(prefixed(indent.ptr(), exit_cmd.ptr()));
            if (PyList_Append(data.ptr(), exit_line.ptr()) < 0) pyglue::throw_pending();
        }
        return true;
    }

    // A submode without a command acts as a plain group: its body joins the enclosing list with
    // neither indent nor exit line.
    void emit_block(nb::handle command, nb::handle body) {
        if (!truthy(command)) {
            block(body, false);
            return;
        }
        if (emit_into_list(command, body)) return;
        // raw keeps the command unprefixed in unconfig mode, because the device has to enter the
        // submode for the 'no' lines inside it to apply. A 'no ' in front would remove the submode
        // instead.
        if (inherits(builder, PYGLUE_ID("append_line"), builder_append_line))
            add_line(builder, command, Py_None, true);
        else
            builder.attr("append_line")(command, nb::arg("raw") = true);
        block(body, true);
        if (truthy(exit_cmd)) {
            // Wrapped in a list so that append_block takes the command as one line instead of
            // splitting it as text.
            nb::list exit_line;
            exit_line.append(exit_cmd);
            block(exit_line, true);
        }
    }
};

// The context object: a small GC type from a type spec holding one SubmodeContext, whose __enter__ and
// __exit__ are plain C methods (the `with` statement calls them for every submode).
struct ContextObject {
    // PyObject_GC_New leaves the memory after the header uninitialised, so context is built by
    // placement new and destroyed by hand in context_dealloc.
    PyObject_HEAD
    SubmodeContext context;
    bool made;  // `context` was constructed
};

PyTypeObject* context_type = nullptr;

// Shows the collector the references held here; a builder that stores its own context forms a
// cycle that could not be freed otherwise. Instances of a heap type own a reference to the type,
// so that is visited too. Py_VISIT skips null handles, such as enclosing before entry.
int context_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<ContextObject*>(self);
    Py_VISIT(Py_TYPE(self));
    if (o->made) {
        SubmodeContext& c = o->context;
        // An object field added to SubmodeContext also belongs in this list and in the one in
        // context_clear.
        for (nb::handle h : {c.builder, c.submode_cmd, c.unconfig_cmd, c.cancel_empty, c.exit_cmd, c.globals,
                             c.enclosing})
            Py_VISIT(h.ptr());
    }
    return 0;
}

int context_clear(PyObject* self) {
    auto* o = reinterpret_cast<ContextObject*>(self);
    // The handles become null but context stays constructed, so made keeps its value and the
    // destructor still runs in context_dealloc.
    if (o->made) {
        SubmodeContext& c = o->context;
        for (nb::object* h : {&c.builder, &c.submode_cmd, &c.unconfig_cmd, &c.cancel_empty, &c.exit_cmd, &c.globals,
                              &c.enclosing})
            *h = nb::object();
    }
    return 0;
}

void context_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<ContextObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes first so that a collection started during destruction does not traverse
    // half-destroyed fields. The type is released last because tp_free is reached through it.
    PyObject_GC_UnTrack(self);
    if (o->made) o->context.~SubmodeContext();
    type->tp_free(self);
    Py_DECREF(type);
}

// C++ exceptions must not pass into the interpreter, so they become a pending Python error and a
// null result. On success the name after 'as' is bound to None, not to the builder.
PyObject* context_enter(PyObject* self, PyObject*) {
    try {
        reinterpret_cast<ContextObject*>(self)->context.enter();
        Py_RETURN_NONE;
    } catch (...) {
        pyglue::translate_current_exception();
        return nullptr;
    }
}

PyObject* context_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "__exit__ expected 3 arguments, got %zd", nargs);
        return nullptr;
    }
    try {
        return PyBool_FromLong(reinterpret_cast<ContextObject*>(self)->context.exit(args[0]));
    } catch (...) {
        pyglue::translate_current_exception();
        return nullptr;
    }
}

PyMethodDef context_methods[] = {
    {"__enter__", context_enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(context_exit)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot context_slots[] = {
    {Py_tp_doc, const_cast<char*>("Context of one submode of a CliConfigBuilder.")},
    {Py_tp_traverse, reinterpret_cast<void*>(context_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(context_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(context_dealloc)},
    {Py_tp_methods, context_methods},
    {0, nullptr},
};

PyType_Spec context_spec = {"quarl.conf.base.cli._SubmodeContext", sizeof(ContextObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            context_slots};

// submode_context(self, submode_cmd, unconfig_cmd=None, cancel_empty=None, exit_cmd='exit')
PyObject* submode_context(Args a) noexcept {
    enum { p_self, p_submode_cmd, p_unconfig_cmd, p_cancel_empty, p_exit_cmd };
    // Creating the context leaves the builder untouched; its data list is swapped on entry.
    auto* o = PyObject_GC_New(ContextObject, context_type);
    if (!o) return nullptr;
    new (&o->context) SubmodeContext{nb::borrow(a[p_self]),         nb::borrow(a[p_submode_cmd]),
                                     nb::borrow(a[p_unconfig_cmd]), nb::borrow(a[p_cancel_empty]),
                                     nb::borrow(a[p_exit_cmd]),     nb::borrow(a.globals),
                                     nb::object()};
    o->made = true;
    // Tracking starts once the fields are valid, because from then on a collection may call
    // context_traverse.
    PyObject_GC_Track(o);
    return reinterpret_cast<PyObject*>(o);
}

// Raise self.<exception>(innermost submode command) after the checks of the early exits.
nb::object leave_submode(nb::handle self, PyObject* exception, const char* where, bool needs_unconfig) {
    // The raised exception ends the body at the call, and the context's exit handles it on the way
    // out. A stack that is empty, or None as on the class, means that no submode is open.
    nb::object stack = self.attr("submode_stack");
    if (!truthy(stack)) pyglue::throw_error(PyExc_RuntimeError, (std::string(where) + " called outside a submode context").c_str());
    if (needs_unconfig && !truthy(self.attr("unconfig")))
        pyglue::throw_error(PyExc_RuntimeError, "submode_unconfig called with unconfig mode not turned on");
    // The exception class is read from self, so a subclass can supply its own. exit matches on the
    // module's classes, so a replacement has to derive from them to be swallowed.
    nb::object exc = steal_checked(PyObject_GetAttr(self.ptr(), exception))(stack[-1]);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    pyglue::throw_pending();
}

nb::object submode_cancel(Args a) {
    enum { p_self };
    return leave_submode(a[p_self], PYGLUE_ID("SubmodeCancelException"), "submode_cancel", false);
}

nb::object submode_unconfig(Args a) {
    enum { p_self };
    return leave_submode(a[p_self], PYGLUE_ID("SubmodeUnconfigException"), "submode_unconfig", true);
}

nb::object joinlines(Args a) {
    enum { p_self };
    static PyObject* separator = PyUnicode_InternFromString("\n");
    // There is no line feed after the last line, and an empty builder gives ''. An entry that is
    // not a string raises TypeError.
    return steal_checked(PyUnicode_Join(separator, data_of(a[p_self]).ptr()));
}

nb::object splitlines(Args a) {
    enum { p_self };
    // The copy can be changed without touching the builder. An entry that itself holds a line feed
    // is returned whole, not split.
    return steal_checked(PySequence_List(data_of(a[p_self]).ptr()));
}

nb::object builder_str(Args a) {
    enum { p_self };
    return a[p_self].attr("joinlines")();
}

nb::object builder_repr(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object text = self.attr("joinlines")();
    return steal_checked(
        PyUnicode_FromFormat("<%S: %R>", nb::handle(Py_TYPE(self.ptr())).attr("__name__").ptr(), text.ptr()));
}

const char* builder_doc =
    "Builds the configuration text of a command-line device, one line at a time.\n"
    "\n"
    "A builder is a list of strings (a UserList) and can be handled as one, but the\n"
    "normal use is append_line, append_block, submode_context and conversion to a\n"
    "string:\n"
    "\n"
    "    cfg = CliConfigBuilder()\n"
    "    with cfg.submode_context('my submode'):\n"
    "        cfg.append_line('my config')\n"
    "    str(cfg) == 'my submode\\n my config\\n exit'\n"
    "\n"
    "Built with unconfig=True, the same calls give the removal lines: each command is\n"
    "prefixed with 'no ' (or replaced by its unconfig_cmd) and empty submodes are\n"
    "dropped.";

}  // namespace

PYGLUE_MODULE(cli, m) {
    pyglue::Module mod(m);
    mod.attr("__doc__", nb::str("Configuration-line builder for command-line devices."));
    // Read from the class, append and extend are plain functions, the same objects that the type
    // lookup in inherits finds.
    nb::object user_list = nb::module_::import_("collections").attr("UserList");
    userlist_append = nb::object(user_list.attr("append")).release().ptr();
    userlist_extend = nb::object(user_list.attr("extend")).release().ptr();
    mod.attr("UserList", user_list);
    mod.attr("CliConfig", nb::module_::import_("quarl.conf.base.config").attr("CliConfig"));

    context_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&context_spec)));

    pyglue::ClassBuilder builder(mod, "CliConfigBuilder", user_list, builder_doc);
    nb::handle exception = PyExc_Exception;
    pyglue::ClassBuilder cancel(mod, "SubmodeCancelException", exception,
                                "Internal exception raised with a submode request is cancelled.", &builder);
    pyglue::ClassBuilder unconfig(mod, "SubmodeUnconfigException", exception,
                                  "Internal exception raised with a submode must be fully unconfigured.", &builder);
    // The indent is read through self, so a subclass or an instance can set another one.
    // submode_stack stays None until __init__ gives the instance its own list.
    builder.attr("unconfig", nb::bool_(false))
        .attr("indent", nb::str(" "))
        .attr("submode_stack", nb::none())
        .nested(cancel)
        .nested(unconfig)
        .def({"__init__", "(self, unconfig=False, device=None)", pyglue::adapt<builder_init>})
        .def({"append_line", "(self, item, unconfig_cmd=None, raw=False)", pyglue::adapt<append_line>,
              "Append one command line; in unconfig mode it is prefixed with 'no ' or replaced by unconfig_cmd."})
        .def({"append_block", "(self, items, indent=None)", pyglue::adapt<append_block>,
              "Append lines (a builder, a CliConfig, a text or an iterable of lines), optionally indented."})
        .def({"submode_context", "(self, submode_cmd, unconfig_cmd=None, cancel_empty=None, exit_cmd='exit')",
              submode_context,
              "A context whose lines are indented under submode_cmd and followed by exit_cmd."})
        .def({"submode_cancel", "(self)", pyglue::adapt<submode_cancel>,
              "Cancel the innermost submode: its lines are dropped."})
        .def({"submode_unconfig", "(self)", pyglue::adapt<submode_unconfig>,
              "Remove the innermost submode as a whole (unconfig mode only)."})
        .def({"joinlines", "(self)", pyglue::adapt<joinlines>, "The lines joined by line feeds."})
        .def({"splitlines", "(self)", pyglue::adapt<splitlines>, "A new list of the lines."})
        .def({"__str__", "(self)", pyglue::adapt<builder_str>})
        .def({"__repr__", "(self)", pyglue::adapt<builder_repr>});
    // These have to be the very function objects that the class holds, since inherits compares
    // identity; with others, submode exits would take the slower method calls.
    builder_append_line = builder.function("append_line").release().ptr();
    builder_append_block = builder.function("append_block").release().ptr();
    builder_class = builder.finish().release().ptr();
    cancel_class = cancel.finish().release().ptr();
    unconfig_class = unconfig.finish().release().ptr();
    mod.all({"CliConfigBuilder"});
}
