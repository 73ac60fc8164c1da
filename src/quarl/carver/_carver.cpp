// quarl.carver._carver: the front end of the output-parsing engine quarl.carver.core.  It registers
// expressions, tags and show commands with the engine, finds a device's OS, caches the output of show
// commands per device, and offers the attribute check oper_check (a predicate), the attribute fill
// oper_fill and the column-table parser oper_fill_tabular.
//
// The engine, the cache instance, the logger and the regular-expression module are module globals read
// when used, so a replaced engine or module is seen at once.
#include "pyglue/pyglue.hpp"

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::class_name;
using pyglue::contains;
using pyglue::equal;
using pyglue::getattr;
using pyglue::global;
using pyglue::import_from;
using pyglue::length;
using pyglue::readable_attr;
using pyglue::set_item;
using pyglue::setattr;
using pyglue::str_of;
using pyglue::steal_checked;
using pyglue::truthy;

// ---- small helpers ----------------------------------------------------------------------------

nb::object getitem(nb::handle obj, nb::handle key) {
    return steal_checked(PyObject_GetItem(obj.ptr(), key.ptr()));
}

nb::object concat(std::initializer_list<nb::handle> pieces) {
    // Pieces must already be text, since PyUnicode_Concat raises TypeError for anything else;
    // callers convert other values with str_of.
    nb::object result = nb::str("");
    for (nb::handle piece : pieces) result = steal_checked(PyUnicode_Concat(result.ptr(), piece.ptr()));
    return result;
}

// format % (value,)
nb::object percent(const char* format, nb::handle value) {
    nb::str fmt(format);
    // The one-element tuple keeps a value that is itself a tuple whole: (1, 2) under "%s" gives
    // "(1, 2)" instead of being spread over two format fields.
    nb::object args = nb::make_tuple(value);
    return steal_checked(PyUnicode_Format(fmt.ptr(), args.ptr()));
}

void log_warning(const Args& a, nb::handle text) {
    steal_checked(PyObject_CallMethodOneArg(global(a, PYGLUE_ID("logger")).ptr(), PYGLUE_ID("warning"), text.ptr()));
}

// Raise `type` with `message`, chained to the error being handled, if any.
[[noreturn]] void raise_new(PyObject* type, nb::handle message) {
    pyglue::raise(pyglue::make_exception(type, message));
}

// The attribute of `device` named by a connection alias; an alias with dots names a path of attributes.
nb::object connection_of(nb::handle device, nb::handle alias) {
    // A non-string alias goes to the attribute lookup unchanged, which raises TypeError for it.
    if (!PyUnicode_Check(alias.ptr())) return steal_checked(PyObject_GetAttr(device.ptr(), alias.ptr()));
    // An alias "a.b" reads device.a and then b on the result; one without a dot is a single
    // lookup.
    nb::object names = steal_checked(PyUnicode_Split(alias.ptr(), nb::str(".").ptr(), -1));
    nb::object conn = nb::borrow(device);
    // Held, not in the list: a connection's own attribute lookup may empty any list holding the name.
    for (const nb::object& name : pyglue::held_items(names))
        conn = steal_checked(PyObject_GetAttr(conn.ptr(), name.ptr()));
    return conn;
}

// ---- get_os_type ------------------------------------------------------------------------------

// The OS of a device that answered its connected test with `connected`.
nb::object os_of_connected(const Args& a, nb::handle device, nb::handle conn, nb::handle connected) {
    // A falsy answer ends the search before the device's os attribute is even read.
    if (!truthy(connected)) return nb::str("unknown");
    if (nb::object os = readable_attr(device, PYGLUE_ID("os"))) return os;
    // The handle comes from the connection, while os above comes from the device. The two are the
    // same object when no alias was given.
    nb::object handle = readable_attr(conn, PYGLUE_ID("handle"));
    if (!handle) return nb::str("unknown");
    try {
        // A handle whose text is "h1" gives the Tcl command "h1 get_os_type"; the answer is
        // lowercased below.
        nb::object command = nb::str("{} get_os_type").format(handle);
        nb::object answer = global(a, PYGLUE_ID("tcl")).attr("eval")(command);
        return answer.attr("lower")();
    } catch (const pyglue::error_already_set&) {
        // Only Exception and its subclasses are turned into the error below, so KeyboardInterrupt
        // and SystemExit pass through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // nanobind's error type has taken the exception out of the interpreter. Putting it back
        // leaves both catch branches in the same state, with the error pending for HandledError.
        e.restore();
    }
    pyglue::HandledError failed;
    raise_new(PyExc_Exception, percent("'%s' doesn't have 'os'", device));
}

nb::object get_os_type(Args a) {
    enum { p_device, p_alias };
    nb::handle device = a[p_device], alias = a[p_alias];
    // The alias selects only where the Tcl handle is looked up; the connected test and the os
    // attribute stay with the device itself.
    nb::object conn = truthy(alias) ? connection_of(device, alias) : nb::borrow(device);
    // Read outside the try block, so a device without is_connected raises its own error instead of
    // entering the fallback.
    nb::object is_connected = getattr(device, PYGLUE_ID("is_connected"));
    try {
        nb::object kwargs = nb::dict();
        // The alias is passed by keyword even when it is None. A callable that does not accept it
        // raises TypeError, and so does a plain value that cannot be called; both lead to the
        // fallback below.
        set_item(kwargs, nb::str("alias"), alias);
        nb::object args = nb::tuple();
        nb::object connected = steal_checked(PyObject_Call(is_connected.ptr(), args.ptr(), kwargs.ptr()));
        return os_of_connected(a, device, conn, connected);
    } catch (const pyglue::error_already_set&) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        e.restore();
    }
    // A device whose is_connected is a plain value, or a method without an alias parameter.
    pyglue::HandledError type_error;
    // The device's name is the key for its output in text_to_parse and in the cache, so a device
    // lacking one takes its hostname here.
    if (!readable_attr(device, PYGLUE_ID("name")))
        setattr(device, PYGLUE_ID("name"), getattr(device, PYGLUE_ID("hostname")));
    // The attribute itself is the answer and is not called: False gives "unknown", while a method
    // object is truthy and counts as connected.
    return os_of_connected(a, device, conn, getattr(device, PYGLUE_ID("is_connected")));
}

// ---- registration -----------------------------------------------------------------------------

void extend(Args a) {
    enum { p_regex_ext, p_show_cmds, p_regex_tags };
    global(a, PYGLUE_ID("core")).attr("extend")(a[p_regex_ext], a[p_show_cmds], a[p_regex_tags]);
}

void extend_markup(Args a) {
    enum { p_marked_up_input };
    global(a, PYGLUE_ID("core")).attr("extend_markup")(a[p_marked_up_input]);
}

nb::object isstr(Args a) {
    enum { p_s };
    // Instances of str subclasses count as strings too.
    return nb::bool_(PyUnicode_Check(a.raw(p_s)));
}

// ---- Device -----------------------------------------------------------------------------------

void device_init(Args a) {
    enum { p_self, p_name, p_args, p_kwargs };
    // Further positional and keyword arguments are accepted and ignored.
    setattr(a[p_self], PYGLUE_ID("name"), a[p_name]);
}

// These two only complete the interface of a device. An object created from given output parses
// that text and has no command to run.
void device_execute(Args) {}
nb::object device_is_connected(Args) { return nb::bool_(true); }

// ---- CmdCache ---------------------------------------------------------------------------------

void cmdcache_refresh_cache(Args a) {
    enum { p_self, p_obj, p_show_command };
    nb::handle self = a[p_self], obj = a[p_obj], show_command = a[p_show_command];
    nb::object core = global(a, PYGLUE_ID("core"));
    // The engine turns the object's show command and OS into the command text to execute.
    nb::object command = core.attr("_get_show_command")(getattr(obj, PYGLUE_ID("_device_os")), show_command);
    nb::object device = getattr(obj, PYGLUE_ID("_device"));
    nb::object alias = getattr(obj, PYGLUE_ID("_device_conn_alias"));
    nb::object runner = truthy(alias) ? connection_of(device, alias) : device;
    // Runs before anything is stored, so a failing command leaves both the engine's text and the
    // cached entry as they were.
    nb::object output = steal_checked(PyObject_CallMethodOneArg(runner.ptr(), PYGLUE_ID("execute"), command.ptr()));
    nb::object text_to_parse = getattr(core, PYGLUE_ID("text_to_parse"));
    set_item(text_to_parse, getattr(device, PYGLUE_ID("name")), output);
    // Returns to the constructor's choice. A failed check_parse sets _refresh_cache to true to
    // force one new collection; without this reset, later parses would go on running the command
    // even though refresh_cache=False was asked for.
    setattr(obj, PYGLUE_ID("_refresh_cache"), getattr(obj, PYGLUE_ID("_refresh_cache_init")));
    nb::object name = getattr(device, PYGLUE_ID("name"));
    // The cache keeps the output as the device gave it. The newline changes made by tabular_init
    // go to text_to_parse only.
    set_item(getattr(self, PYGLUE_ID("cache")), name, getitem(text_to_parse, name));
}

// Put the output to parse under the device's name: from the cache when it holds some and no refresh is
// asked for, else by running the show command (with a warning when the cache was expected to serve).
void collect_output(const Args& a, nb::handle obj, nb::handle name) {
    nb::object cache_owner = global(a, PYGLUE_ID("showCmdCache"));
    // Called as a method of the cache instance, so a replaced showCmdCache supplies its own
    // refresh_cache.
    auto refresh = [&] {
        nb::object show_command = getattr(obj, PYGLUE_ID("_show_command"));
        steal_checked(PyObject_CallMethodObjArgs(cache_owner.ptr(), PYGLUE_ID("refresh_cache"), obj.ptr(),
                                                 show_command.ptr(), nullptr));
    };
    // Tested first, so a requested refresh neither looks at the cache nor logs the warning.
    if (truthy(getattr(obj, PYGLUE_ID("_refresh_cache")))) return refresh();
    nb::object cache = getattr(cache_owner, PYGLUE_ID("cache"));
    if (!contains(steal_checked(PyMapping_Keys(cache.ptr())), name)) {
        log_warning(a, percent("refresh_cache = False but no output found for %s => collect output", name));
        return refresh();
    }
    nb::object text_to_parse = getattr(global(a, PYGLUE_ID("core")), PYGLUE_ID("text_to_parse"));
    // Copied on each use because the engine's entry for this name may since have been overwritten,
    // by output passed in directly or by normalised table text. The cache holds one entry per
    // device name, the last output collected, whichever command produced it.
    set_item(text_to_parse, name, getitem(cache, name));
}

// ---- oper_check: setup ------------------------------------------------------------------------

// The device the object runs on: the given device, whose OS is looked up, or for output-only use the
// minimal device with the connection alias "any" and the given OS.  False when neither is given.
bool bind_device(const Args& a, nb::handle self, nb::handle device, nb::handle alias, nb::handle output,
                 nb::handle device_os) {
    // A device takes precedence when output is given as well; the output is then still what gets
    // parsed, but name and OS come from the device. The test is truthiness, so a device that
    // evaluates as false counts as absent.
    if (truthy(device)) {
        setattr(self, PYGLUE_ID("_device"), device);
        setattr(self, PYGLUE_ID("_device_conn_alias"), alias);
        // Called through the module global and not as the C++ function, so a replaced get_os_type
        // takes effect.
        nb::object os = global(a, PYGLUE_ID("get_os_type"))(nb::arg("device") = getattr(self, PYGLUE_ID("_device")),
                                                       nb::arg("alias") = getattr(self, PYGLUE_ID("_device_conn_alias")));
        setattr(self, PYGLUE_ID("_device_os"), os);
    } else if (truthy(output)) {
        // The fixed name means that objects made from output alone share one entry in
        // text_to_parse, and the latest text stored there replaces the one before.
        setattr(self, PYGLUE_ID("_device"), global(a, PYGLUE_ID("Device"))("device_name"));
        setattr(self, PYGLUE_ID("_device_conn_alias"), nb::str("any"));
        setattr(self, PYGLUE_ID("_device_os"), device_os);
    } else {
        return false;
    }
    return true;
}

// The constructor steps shared by oper_check and oper_fill: argument check, fields, device or output.
void check_setup(const Args& a, nb::handle self, nb::handle device, nb::handle show_command, nb::handle attrvalpairs,
                 nb::handle refresh_cache, nb::handle device_conn_alias, nb::handle device_output,
                 nb::handle device_os) {
    // The signature gives attrvalpairs a default because the parameters before it are optional, so
    // leaving it out shows up here as None. An empty list passes this test and is left to
    // process_attrvalpairs.
    if (attrvalpairs.is_none())
        raise_new(PyExc_TypeError,
                  percent("'%s' missing 1 required positional argument: 'attrvalpairs'", class_name(self)));
    setattr(self, PYGLUE_ID("raw_cli"), device_output);
    setattr(self, PYGLUE_ID("_errors"), steal_checked(PyList_New(0)));
    setattr(self, PYGLUE_ID("_show_command"), show_command);
    // Two fields start with the same value: _refresh_cache is the current state and changes
    // between runs, while _refresh_cache_init keeps what the constructor was given.
    setattr(self, PYGLUE_ID("_refresh_cache"), refresh_cache);
    setattr(self, PYGLUE_ID("_refresh_cache_init"), refresh_cache);
    nb::object raw_cli = getattr(self, PYGLUE_ID("raw_cli"));
    if (!bind_device(a, self, device, device_conn_alias, raw_cli, device_os))
        raise_new(PyExc_AttributeError,
                  percent("Neither 'device' nor 'device_output' has been passed when calling '%s'", class_name(self)));
}

void check_init(Args a) {
    enum { p_self, p_device, p_show_command, p_attrvalpairs, p_refresh_cache, p_negate, p_device_conn_alias,
           p_device_output, p_device_os };
    nb::handle self = a[p_self];
    // Must come first: it sets _device_os, which is read below to order the attributes.
    check_setup(a, self, a[p_device], a[p_show_command], a[p_attrvalpairs], a[p_refresh_cache],
                a[p_device_conn_alias], a[p_device_output], a[p_device_os]);
    setattr(self, PYGLUE_ID("_fill"), nb::bool_(false));
    setattr(self, PYGLUE_ID("_skip"), nb::bool_(false));
    setattr(self, PYGLUE_ID("_negate"), a[p_negate]);
    nb::object os = getattr(self, PYGLUE_ID("_device_os"));
    // Called as a Python method, so a subclass may override it. reorder is left at its default,
    // true.
    steal_checked(PyObject_CallMethodObjArgs(self.ptr(), PYGLUE_ID("process_attrvalpairs"),
                                             a.raw(p_attrvalpairs), os.ptr(), nullptr));
}

nb::object item(nb::handle seq, Py_ssize_t i) { return steal_checked(PySequence_GetItem(seq.ptr(), i)); }

void process_attrvalpairs(Args a) {
    enum { p_self, p_attrvalpairs, p_os, p_reorder };
    nb::handle self = a[p_self], os = a[p_os];
    // An owned reference, because pairs may be replaced by the reordered list further down.
    nb::object pairs = nb::borrow(a[p_attrvalpairs]);
    nb::object reordered = steal_checked(PyList_New(0));
    nb::object registry = global(a, PYGLUE_ID("_glb_regex_tags"));
    if (truthy(a[p_reorder]) && truthy(registry)) {
        nb::object tags = getitem(registry, os);
        Py_ssize_t n = length(pairs);
        // The outer loop runs over the tags, so the pairs come out in tag order: tags a, b, c with
        // pairs (c, 3), (a, 1) give (a, 1), (c, 3). Pairs with the same attribute keep their given
        // order.
        for (nb::handle tag : tags) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object pair = item(pairs, i);
                if (equal(item(pair, 0), tag) && PyList_Append(reordered.ptr(), pair.ptr()) < 0)
                    pyglue::throw_pending();
            }
        }
    }
    // A pair whose attribute is no known tag is not collected, which leaves the new list shorter.
    // With one of two pairs matched the lengths are 1 and 2, and the given order stays, so no pair
    // is lost.
    if (length(reordered) == length(pairs)) pairs = reordered;
    // Refused at once: a check without its lists could neither run nor explain itself later.
    if (length(pairs) == 0 || !PyTuple_CheckExact(item(pairs, 0).ptr()))
        pyglue::throw_error(PyExc_ValueError, nb::str("attrvalpairs is invalid {}").format(pairs));
    Py_ssize_t n = length(pairs);
    // The two lists run in parallel: the value at index i is the one expected for the attribute at
    // index i. check_parse and check_str rely on this.
    nb::object attributes = steal_checked(PyList_New(0)), values = steal_checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object pair = item(pairs, i);
        if (PyList_Append(attributes.ptr(), item(pair, 0).ptr()) < 0) pyglue::throw_pending();
        if (PyList_Append(values.ptr(), item(pair, 1).ptr()) < 0) pyglue::throw_pending();
    }
    setattr(self, PYGLUE_ID("_attributes"), attributes);
    setattr(self, PYGLUE_ID("_values"), values);
    // Both fields refer to the same list object, so a change made in place through one shows in
    // the other.
    setattr(self, PYGLUE_ID("_values_debug"), values);
}

nb::object check_result(Args a) {
    enum { p_self, p_result };
    nb::handle self = a[p_self], result = a[p_result];
    // Without negation the result is handed back as it is, whatever its type; with negation it
    // becomes a bool.
    if (!truthy(getattr(self, PYGLUE_ID("_negate")))) return nb::borrow(result);
    return nb::bool_(!truthy(result));
}

// ---- oper_check: run and diagnosis ------------------------------------------------------------

void record(nb::handle self, nb::handle message) {
    // Without a line, error() uses its default of sys.maxsize, which sorts the message behind
    // those tied to an output line.
    steal_checked(PyObject_CallMethodOneArg(self.ptr(), PYGLUE_ID("error"), message.ptr()));
}

void record(nb::handle self, nb::handle message, nb::handle line) {
    steal_checked(PyObject_CallMethodObjArgs(self.ptr(), PYGLUE_ID("error"), message.ptr(), line.ptr(), nullptr));
}

nb::object outcome(nb::handle self, bool value) {
    // Goes through the result method, which is where negation is applied.
    return steal_checked(PyObject_CallMethodOneArg(self.ptr(), PYGLUE_ID("result"), value ? Py_True : Py_False));
}

nb::object check_parse(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    // Starts each run with an empty list, so messages from an earlier parse do not mix with the
    // new ones.
    setattr(self, PYGLUE_ID("_errors"), steal_checked(PyList_New(0)));
    nb::object core = global(a, PYGLUE_ID("core"));
    nb::object os = getattr(self, PYGLUE_ID("_device_os"));
    nb::object attributes = getattr(self, PYGLUE_ID("_attributes"));
    nb::object get_regex = getattr(core, PYGLUE_ID("_get_regex"));
    for (nb::handle attr : attributes) {
        // Done before any output is collected, so an attribute without an expression costs no
        // command on the device. This False is returned directly and not through outcome(), so
        // negation does not invert it.
        if (!truthy(get_regex(os, attr))) {
            log_warning(a, percent("No regular expression defined for attribute %s", attr));
            return nb::bool_(false);
        }
    }

    nb::object name = getattr(getattr(self, PYGLUE_ID("_device")), PYGLUE_ID("name"));
    nb::object raw_cli = getattr(self, PYGLUE_ID("raw_cli"));
    // Output given to the constructor is used on every run, and the cache is neither read nor
    // updated.
    if (truthy(raw_cli))
        set_item(getattr(core, PYGLUE_ID("text_to_parse")), name, raw_cli);
    else
        collect_output(a, self, name);

    // The parser receives the device's name and not the text, which the step above has already
    // stored in text_to_parse under that name.
    nb::object parser = getattr(core, PYGLUE_ID("_parser_gen_t"))(
        os, attributes, getattr(self, PYGLUE_ID("_values")), getattr(self, PYGLUE_ID("_fill")), name,
        getattr(self, PYGLUE_ID("_skip")));
    // validate, dictio, msg = parser._parser_validate()
    nb::tuple found =
        pyglue::unpack(steal_checked(PyObject_CallMethodNoArgs(parser.ptr(), PYGLUE_ID("_parser_validate"))), 3);
    nb::object validate = found[0], dictio = found[1], msg = found[2];
    if (truthy(validate)) return outcome(self, true);

    record(self, msg);
    record(self, concat({nb::str("Node: "), str_of(name), nb::str(", Show command: "),
                         str_of(getattr(self, PYGLUE_ID("_show_command")))}));
    // Makes the next parse collect new output instead of using the cache again. check_str also
    // prints the output listing only while this is true.
    setattr(self, PYGLUE_ID("_refresh_cache"), nb::bool_(true));
    nb::object values = getattr(self, PYGLUE_ID("_values"));
    Py_ssize_t idx = 0;
    for (nb::handle attr : attributes) {
        // The expected value is picked by position, so idx must advance for found and missing
        // attributes alike.
        nb::object keys = steal_checked(PyObject_CallMethodNoArgs(dictio.ptr(), PYGLUE_ID("keys")));
        if (!contains(keys, attr)) {
            record(self, percent("Attribute %s not found in the show command (or carver stopped before at an error)",
                                 attr));
        } else {
            nb::object finding = getitem(dictio, attr);
            // True marks an attribute that matched. Any other finding is read as a mapping with
            // the value seen and its line: 1400 found where 1500 was expected gives "has value
            // '1400' (expected '1500')".
            if (!equal(finding, Py_True)) {
                nb::object message = concat({nb::str("Attribute "), str_of(attr), nb::str(" has value '"),
                                             str_of(getitem(finding, nb::str("value"))), nb::str("' (expected '"),
                                             str_of(item(values, idx)), nb::str("')")});
                record(self, message, getitem(finding, nb::str("line")));
            }
        }
        ++idx;
    }
    return outcome(self, false);
}

void check_error(Args a) {
    enum { p_self, p_msg, p_line };
    nb::handle self = a[p_self];
    nb::object errors = getattr(self, PYGLUE_ID("_errors"));
    nb::object entry = steal_checked(PyList_New(2));
    // PyList_SET_ITEM takes over a reference while the arguments are only borrowed, hence
    // Py_NewRef. The line goes first because it is the sort key.
    PyList_SET_ITEM(entry.ptr(), 0, Py_NewRef(a.raw(p_line)));
    PyList_SET_ITEM(entry.ptr(), 1, Py_NewRef(a.raw(p_msg)));
    steal_checked(PyObject_CallMethodOneArg(errors.ptr(), PYGLUE_ID("append"), entry.ptr()));
    // Sorting by the line alone means messages are never compared, and since Python's sort is
    // stable, those for the same line keep the order in which they were recorded.
    nb::object by_line = nb::module_::import_("operator").attr("itemgetter")(0);
    errors.attr("sort")(nb::arg("key") = by_line);
}

nb::object check_str(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object text = nb::str("Carver attributes : ");
    nb::object attributes = getattr(self, PYGLUE_ID("_attributes"));
    nb::object values = getattr(self, PYGLUE_ID("_values_debug"));
    Py_ssize_t n = length(attributes);
    for (Py_ssize_t i = 0; i < n; ++i)
        text = concat({text, str_of(item(attributes, i)), nb::str(" : "), str_of(item(values, i)), nb::str(" - ")});
    nb::object errors = getattr(self, PYGLUE_ID("_errors"));
    // Before the first parse and after a successful one there are no errors, so only the attribute
    // summary is returned.
    if (!truthy(errors)) return text;

    nb::object messages = steal_checked(PyList_New(0));
    for (nb::handle entry : errors)
        if (PyList_Append(messages.ptr(), item(entry, 1).ptr()) < 0) pyglue::throw_pending();
    text = concat({text, nb::str("\n\n: Diagnosis : \n"),
                   steal_checked(PyUnicode_Join(nb::str("\n").ptr(), messages.ptr()))});

    nb::object name = getattr(getattr(self, PYGLUE_ID("_device")), PYGLUE_ID("name"));
    // This is the text stored under the device's name at the time of the call, so a later run for
    // the same name changes what is listed.
    nb::object output = getitem(getattr(global(a, PYGLUE_ID("core")), PYGLUE_ID("text_to_parse")), name);
    if (output.is_none()) return text;
    if (!equal(getattr(self, PYGLUE_ID("_refresh_cache")), Py_True)) return text;

    nb::object lines = nb::str("\n");
    nb::object pieces = output.attr("split")("\n");
    // Lines are counted from 0 and compared with the line numbers recorded by error(). Messages
    // recorded with sys.maxsize match no line and appear only in the diagnosis above.
    Py_ssize_t lineno = 0;
    for (nb::handle piece : pieces) {
        nb::object line = nb::borrow(piece);
        nb::object number = steal_checked(PyLong_FromSsize_t(lineno));
        for (nb::handle entry : errors) {
            if (equal(item(entry, 0), number)) {
                // Padding to 80 columns aligns the markers; a longer line is kept whole. The first
                // entry for a line wins, so each line carries at most one marker.
                line = concat({line.attr("ljust")(80), percent("<=== %s", item(entry, 1))});
                break;
            }
        }
        lines = concat({lines, line, nb::str("\n")});
        ++lineno;
    }
    return concat({text, lines});
}

nb::object check_test(Args a) {
    enum { p_self };
    // Calls the parse method by name, so a subclass that overrides parse changes test as well.
    return steal_checked(PyObject_CallMethodNoArgs(a.raw(p_self), PYGLUE_ID("parse")));
}

nb::object check_dump(Args a) {
    enum { p_self };
    // Returns the text of __str__ and prints nothing.
    return str_of(a[p_self]);
}

// ---- oper_fill --------------------------------------------------------------------------------

void fill_init(Args a) {
    enum { p_self, p_device, p_show_command, p_attrvalpairs, p_refresh_cache, p_regex_tag_fill_pattern,
           p_skip, p_device_conn_alias, p_device_output, p_device_os };
    nb::handle self = a[p_self], attrvalpairs = a[p_attrvalpairs], pattern = a[p_regex_tag_fill_pattern];
    // Sets _device_os, which the tag lookup and the final call below need.
    check_setup(a, self, a[p_device], a[p_show_command], attrvalpairs, a[p_refresh_cache],
                a[p_device_conn_alias], a[p_device_output], a[p_device_os]);
    setattr(self, PYGLUE_ID("_fill"), nb::bool_(true));
    setattr(self, PYGLUE_ID("_skip"), a[p_skip]);
    // The inherited result method reads this field, so it has to exist even though a fill takes no
    // negate argument.
    setattr(self, PYGLUE_ID("_negate"), nb::bool_(false));
    nb::object os = getattr(self, PYGLUE_ID("_device_os"));
    bool reorder = true;
    if (truthy(pattern)) {
        // The attributes already asked for are noted before the list grows, so a tag the user
        // listed is not added a second time.
        nb::object names = steal_checked(PyList_New(0));
        for (nb::handle pair : attrvalpairs)
            if (PyList_Append(names.ptr(), item(pair, 0).ptr()) < 0) pyglue::throw_pending();
        nb::object tags = getitem(global(a, PYGLUE_ID("_glb_regex_tags")), os);
        nb::object match = global(a, PYGLUE_ID("re")).attr("match");
        // re.match anchors at the start of the tag, and the leading ".*" lets the pattern match
        // further in: "mtu" then also finds a tag "interface.mtu".
        nb::object expression = steal_checked(PyNumber_Add(nb::str(".*").ptr(), pattern.ptr()));
        nb::object added = steal_checked(PyList_New(0));
        // Matching tags are gathered in the OS's tag order and paired with None, as the user gave
        // no value for them.
        for (nb::handle tag : tags)
            if (truthy(match(expression, tag)) && PyList_Append(added.ptr(), nb::make_tuple(tag, nb::none()).ptr()) < 0)
                pyglue::throw_pending();
        for (nb::handle pair : added)
            if (!contains(names, item(pair, 0)))
                steal_checked(PyObject_CallMethodOneArg(attrvalpairs.ptr(), PYGLUE_ID("append"), pair.ptr()));
        // Keeps the pairs asked for in front, followed by the added ones. With tags a, b, c all
        // matching and c asked for, the order is c, a, b; sorting by tag would move c to the end.
        reorder = false;
    }
    getattr(self, PYGLUE_ID("process_attrvalpairs"))(attrvalpairs, os, nb::arg("reorder") = nb::bool_(reorder));
}

// ---- oper_fill_tabular ------------------------------------------------------------------------

void tabular_init(Args a) {
    enum { p_self, p_device, p_show_command, p_refresh_cache, p_header_fields, p_table_terminal_pattern,
           p_index, p_skip_header, p_table_title_pattern, p_right_justified, p_label_fields, p_is_run_command,
           p_skip_line, p_device_conn_alias, p_device_output, p_device_os, p_delimiter };
    nb::handle self = a[p_self], device = a[p_device], device_output = a[p_device_output];
    // This constructor does not use check_setup, so it sets for itself the fields that
    // collect_output and refresh_cache read.
    setattr(self, PYGLUE_ID("entries"), nb::dict());
    setattr(self, PYGLUE_ID("_refresh_cache"), a[p_refresh_cache]);
    setattr(self, PYGLUE_ID("_refresh_cache_init"), a[p_refresh_cache]);
    setattr(self, PYGLUE_ID("_show_command"), a[p_show_command]);
    if (!bind_device(a, self, device, a[p_device_conn_alias], device_output, a[p_device_os]))
        raise_new(PyExc_AttributeError,
                  percent("Neither 'device' nor 'device_output' (device output might be empty) has been passed when "
                          "calling '%s'",
                          str_of(self)));

    nb::handle index = a[p_index];
    // A single int is stored as a one-element list, so 0 becomes [0]; a list is stored as it is.
    // bool is a subclass of int and is accepted too.
    if (PyLong_Check(index.ptr()))
        setattr(self, PYGLUE_ID("index"), nb::list(nb::make_tuple(index)));
    else if (PyList_Check(index.ptr()))
        setattr(self, PYGLUE_ID("index"), index);
    else
        raise_new(PyExc_ValueError, concat({str_of(index), nb::str(" is not an int or list of ints")}));

    nb::object core = global(a, PYGLUE_ID("core"));
    nb::object name = getattr(getattr(self, PYGLUE_ID("_device")), PYGLUE_ID("name"));
    // Empty output counts as not given, so with a device present the output is collected from the
    // cache or the command.
    if (truthy(device_output))
        set_item(getattr(core, PYGLUE_ID("text_to_parse")), name, device_output);
    else
        collect_output(a, self, name);

    nb::object text_to_parse = getattr(core, PYGLUE_ID("text_to_parse"));
    // Carriage returns before newlines are dropped and a final newline is added, so the last line
    // ends like the others even when the output stopped without one.
    nb::object text = getitem(text_to_parse, name).attr("replace")("\r\n", "\n");
    set_item(text_to_parse, name, concat({text, nb::str("\n")}));

    // The base constructor is called explicitly with self, and last, because the text must already
    // be stored: it is given only the device's name and not the output.
    nb::object base_init = getattr(getattr(core, PYGLUE_ID("column_table_result_core_t")), PYGLUE_ID("__init__"));
    nb::object device_name = getattr(getattr(self, PYGLUE_ID("_device")), PYGLUE_ID("name"));
    base_init(self, a[p_header_fields], a[p_table_terminal_pattern], index, a[p_skip_header],
              a[p_table_title_pattern], a[p_right_justified], a[p_label_fields], a[p_skip_line], device_name,
              a[p_delimiter]);
}

}  // namespace

PYGLUE_MODULE(_carver, m) {
    pyglue::Module mod(m);
    // These become module globals: fill_init reads re from there, and the default of error()'s
    // line parameter names sys.
    for (const char* name : {"logging", "re", "sys"}) mod.attr(name, nb::module_::import_(name));

    // The framework's Tcl bridge is optional: only the Tcl query of get_os_type needs it.
    try {
        mod.attr("tcl", import_from("kavex", "tcl"));
    } catch (const pyglue::error_already_set&) {
        // Only Exception subclasses are swallowed here, so an interrupt during the import still
        // gets out. With the error cleared, loading goes on without a tcl global, which a device
        // with a readable os never needs.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
    }

    // Imported before the classes are built, because oper_fill_tabular takes its base class from
    // the engine.
    nb::object core = import_from("quarl.carver", "core");
    mod.attr("core", core);
    // These names refer to the engine's own objects. Entries the engine adds in place are visible
    // here, but a name it binds to a new object is not followed.
    for (const char* name : {"ext_dictio", "_glb_regex", "_glb_show_commands", "_glb_regex_tags"})
        mod.attr(name, core.attr(name));
    mod.attr("Predicate", import_from("quarl.verity", "Predicate"));
    core.attr("supported_oses") = nb::list(nb::make_tuple("lumo", "lumeta", "lumora", "dravo", "mirelt", "brenu",
                                                          "quon", "fenra", "gorth", "tovra", "velmo", "linux"));
    // The same list object is published on the engine and on this module, so a change in place
    // shows in both.
    mod.attr("supported_oses", core.attr("supported_oses"));
    mod.attr("logger", pyglue::get_logger(mod.name()));

    mod.def({"get_os_type", "(device, alias=None)", pyglue::adapt<get_os_type>,
             "The OS name of a device: its own os when it is connected, else the answer of its Tcl connection "
             "handle, else 'unknown'."});
    mod.def({"extend_markup", "(marked_up_input)", pyglue::adapt<extend_markup>,
             "Teach the parsing engine the regular expressions, tags and show commands of marked-up sample "
             "output."});
    mod.def({"extend", "(regex_ext=None, show_cmds=None, regex_tags=None)", pyglue::adapt<extend>,
             "Register with the parsing engine regular expressions (OS -> tag -> expression or list), show "
             "commands (OS -> tag -> command text) and tag orders (OS -> list of tags)."});
    mod.def({"isstr", "(s)", pyglue::adapt<isstr>, "True exactly when s is a text string."});

    // The cache dictionary is a class attribute, so instances share it unless one sets its own.
    pyglue::ClassBuilder(mod, "CmdCache", nb::handle(), "Show-command output cache and its update logic.")
        .attr("cache", nb::dict())
        .def({"refresh_cache", "(self, obj, show_command)", pyglue::adapt<cmdcache_refresh_cache>,
              "Run the show command of obj on its device and keep the output under the device's name."})
        .finish();
    // collect_output looks this instance up by its global name, which is the one cache used by
    // checks, fills and tables.
    mod.attr("showCmdCache", getattr(m, PYGLUE_ID("CmdCache"))());

    nb::object predicate = getattr(m, PYGLUE_ID("Predicate"));
    pyglue::ClassBuilder(mod, "oper_check", predicate,
                         "Optionally run a show command on a device, parse the fields the user asked for and "
                         "compare them with expected values.")
        .def({"__init__",
              "(self, device=None, show_command=None, attrvalpairs=None, refresh_cache=False, negate=False, "
              "device_conn_alias=None, device_output=None, device_os=None)",
              pyglue::adapt<check_init>})
        .def({"process_attrvalpairs", "(self, attrvalpairs, os, reorder=True)", pyglue::adapt<process_attrvalpairs>,
              "Prepare the attribute and value lists from (attribute, value) pairs, in the OS's tag order when "
              "reorder is true and every attribute is a known tag."})
        .def({"result", "(self, result)", pyglue::adapt<check_result>,
              "The outcome, inverted when the check is negated."})
        .def({"parse", "(self)", pyglue::adapt<check_parse>,
              "Run the check on the show command's output and return its outcome."})
        .def({"error", "(self, msg, line=sys.maxsize)", pyglue::adapt<check_error>,
              "Record a diagnostic message for an output line; messages stay sorted by line."})
        .def({"__str__", "(self)", pyglue::adapt<check_str>})
        .def({"test", "(self)", pyglue::adapt<check_test>})
        .def({"dump", "(self)", pyglue::adapt<check_dump>})
        .finish();

    // Built after oper_check because that class is its base, read back from the module. Only the
    // constructor differs; parse, result, error and __str__ are inherited.
    pyglue::ClassBuilder(mod, "oper_fill", getattr(m, PYGLUE_ID("oper_check")),
                         "Optionally run a show command on a device and parse the fields the user asked for.")
        .def({"__init__",
              "(self, device=None, show_command=None, attrvalpairs=None, refresh_cache=False, "
              "regex_tag_fill_pattern='', skip=False, device_conn_alias=None, device_output=None, device_os=None)",
              pyglue::adapt<fill_init>})
        .finish();

    // refresh_cache defaults to True here and to False in the two classes above, so a table runs
    // its command each time unless told otherwise or given the output.
    pyglue::ClassBuilder(mod, "oper_fill_tabular", core.attr("column_table_result_core_t"),
                         "Parse tabular show-command output.")
        .def({"__init__",
              "(self, device=None, show_command=None, refresh_cache=True, header_fields=None, "
              "table_terminal_pattern=None, index=0, skip_header=None, table_title_pattern=None, "
              "right_justified=False, label_fields=None, is_run_command=False, skip_line=None, "
              "device_conn_alias=None, device_output=None, device_os=None, delimiter='')",
              pyglue::adapt<tabular_init>})
        .finish();

    // Defined last without harm, since bind_device looks the class up by name only when an object
    // is constructed.
    pyglue::ClassBuilder(mod, "Device", nb::handle(), "A device of which only the name is known.")
        .def({"__init__", "(self, name, *args, **kwargs)", pyglue::adapt<device_init>})
        .def({"execute", "(self, *args, **kwargs)", pyglue::adapt<device_execute>, "Run nothing; return None."})
        .def({"is_connected", "(self, alias, *args, **kwargs)", pyglue::adapt<device_is_connected>,
              "Always true."})
        .finish();
}
