// quarl.ops.base.maker: the Maker, which runs the parser of every distinct command and keyword set once
// (serially, or in parallel on pooled connections), files the runs for the learn summary and makes its
// leaves.
#include "maker.hpp"

namespace makermod {

namespace {

// A constructor's list argument: the caller's list when true, else a new empty list.
nb::object list_argument(nb::handle value, const char* name, const char* message) {
    // A false value of another kind (None, an empty tuple) also becomes a new list, and so does
    // the caller's own empty list. Items the caller later appends to that empty list are therefore
    // not seen by the Maker.
    if (!truthy(value)) return nb::list();
    // The type must be exactly list: a subclass is refused as well. With assertions turned off the
    // check is skipped and a true value of another type is stored as it is.
    if (assertions_enabled() && Py_TYPE(value.ptr()) != &PyList_Type) {
        nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
        // The name doubles as the placeholder in the message, so it must match the text in braces:
        // "attributes" fills {attributes} with the rejected value.
        nb::object field = steal_checked(PyUnicode_InternFromString(name));
        raise_new(PyExc_AssertionError, format(message, {{field.ptr(), value}, {PYGLUE_ID("ty"), type}}));
    }
    return nb::borrow(value);
}

nb::object maker_init(Args a) {
    enum { p_self, p_parent, p_attributes, p_commands };
    nb::handle self = a[p_self];
    // Attributes are checked before commands, so when both arguments have the wrong type the error
    // speaks of attributes.
    setattr(self, PYGLUE_ID("attributes"),
        list_argument(a[p_attributes], "attributes",
                      "'attributes' needs to be a 'list'. {attributes} is of type '{ty}'"));
    setattr(self, PYGLUE_ID("commands"),
        list_argument(a[p_commands], "commands",
                      "'commands' needs to be a 'list'. {commands} is of type '{ty}'"));
    setattr(self, PYGLUE_ID("parent"), a[p_parent]);
    // add_leaf hands these same `outputs` and `_keys` objects to the leaves it creates. `outputs`
    // is filled as parser class, then keyword text, then output, and `_keys` holds the names that
    // _reset deletes from the parent.
    setattr(self, PYGLUE_ID("leafs"), nb::list());
    setattr(self, PYGLUE_ID("outputs"), new_dict());
    setattr(self, PYGLUE_ID("_keys"), nb::list());
    call_method(self, PYGLUE_ID("reset_parameters"));
    return nb::none();
}

// Starts an empty table. "Learn commands" maps a parser class to its runs, keyed by keyword text;
// the other three hold leaves sorted by outcome. run_parsers extends these lists on each make that
// has something to run, so results of several makes add up until this method is called again, as
// summarize_show_commands does at its end.
nb::object maker_reset_parameters(Args a) {
    enum { p_self };
    nb::object table = new_dict();
    table[nb::str("Learn commands")] = global(a.globals, PYGLUE_ID("OrderedDict"))();
    table[nb::str("Executed Fine")] = nb::list();
    table[nb::str("Not accepted")] = nb::list();
    table[nb::str("Empty")] = nb::list();
    setattr(a[p_self], PYGLUE_ID("summary_table"), table);
    return nb::none();
}

// Creates one leaf for each combination that `_product_dict` yields from the extra keywords. The
// fixed arguments go into the dict first and the combination is merged on top, with a clash
// refused instead of overwritten.
nb::object maker_add_leaf(Args a) {
    enum { p_self, p_cmd, p_device, p_src, p_dest, p_keys, p_callables, p_action, p_kwargs };
    nb::handle g = a.globals, self = a[p_self];
    nb::handle kwargs = a[p_kwargs];
    nb::object combinations = global(g, PYGLUE_ID("_product_dict"))(kwargs);
    nb::object leaf_class = global(g, PYGLUE_ID("Leaf"));
    nb::object leafs = getattr(self, PYGLUE_ID("leafs"));
    for (nb::handle combination : combinations) {
        // A new dict for each leaf, so the keywords of one combination cannot carry over into the
        // next leaf's call.
        nb::object arguments = new_dict();
        std::pair<PyObject*, nb::object> named[] = {
            {PYGLUE_ID("parent"), getattr(self, PYGLUE_ID("parent"))},
            {PYGLUE_ID("attributes"), getattr(self, PYGLUE_ID("attributes"))},
            {PYGLUE_ID("outputs"), getattr(self, PYGLUE_ID("outputs"))},
            {PYGLUE_ID("keys"), getattr(self, PYGLUE_ID("_keys"))},
            {PYGLUE_ID("cmd"), nb::borrow(a[p_cmd])},
            {PYGLUE_ID("device"), nb::borrow(a[p_device])},
            {PYGLUE_ID("src"), nb::borrow(a[p_src])},
            {PYGLUE_ID("dest"), nb::borrow(a[p_dest])},
            {PYGLUE_ID("callables"), nb::borrow(a[p_callables])},
            {PYGLUE_ID("action"), nb::borrow(a[p_action])},
        };
        for (auto& [name, value] : named)
            if (PyDict_SetItem(arguments.ptr(), name, value.ptr()) < 0) pyglue::throw_pending();
        PyObject *next_key, *next_value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(combination.ptr(), &pos, &next_key, &next_value)) {
            // Held: a keyword's hash may take it out of the combination.
            nb::object key = nb::borrow(next_key), value = nb::borrow(next_value);
            // Gives the TypeError Python itself raises for a repeated keyword. `parent`, for
            // example, is not a named parameter of add_leaf, so a caller can pass it among the
            // extra keywords; without this test a combination holding it would silently replace
            // the Maker's parent.
            int given = PyDict_Contains(arguments.ptr(), key.ptr());
            if (given < 0) pyglue::throw_pending();
            if (given) {
                nb::object name = getattr(leaf_class, PYGLUE_ID("__qualname__"));
                nb::object module = getattr(leaf_class, PYGLUE_ID("__module__"));
                nb::object message = steal_checked(PyUnicode_FromFormat(
                    "%S.%S() got multiple values for keyword argument '%S'", module.ptr(), name.ptr(), key.ptr()));
                raise_new(PyExc_TypeError, message);
            }
            if (PyDict_SetItem(arguments.ptr(), key.ptr(), value.ptr()) < 0) pyglue::throw_pending();
        }
        // PyObject_Call needs a tuple for the positional arguments even when there are none. One
        // empty tuple is created on the first call and kept for the life of the process.
        static PyObject* no_args = PyTuple_New(0);
        nb::object leaf = steal_checked(PyObject_Call(leaf_class.ptr(), no_args, arguments.ptr()));
        // Each leaf is added as soon as it exists, so if a later combination fails, the leaves
        // built before it stay in the Maker.
        append(leafs, leaf);
    }
    return nb::none();
}

// "Creation of the leaf ..." texts: the leaf's src as a list, in its state at that moment.
nb::object src_list(nb::handle leaf) {
    return steal_checked(PySequence_List(getattr(leaf, PYGLUE_ID("src")).ptr()));
}

// The learn driver's reaction to a failure of preparing or making a leaf: an attribute, value or type
// error fails the learn; `pass_through` (InvalidDest while making) propagates unchanged; any other
// ordinary exception is logged at debug level and the leaf is left out.
void leaf_failure(nb::handle g, nb::handle leaf, nb::handle pass_through) {
    // Must be entered with a Python error pending. One outside the Exception family, such as
    // KeyboardInterrupt, is neither wrapped nor logged but thrown on.
    if (!pending_is_exception()) pyglue::throw_pending();
    pyglue::HandledError error;
    // Subclasses match too: a UnicodeDecodeError is a ValueError and fails the learn, while a
    // KeyError is none of the three and is only logged. The original error is passed along as the
    // cause.
    if (error.matches(PyExc_AttributeError) || error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError))
        raise_new(PyExc_Exception,
                  format("Creation of the leaf with 'src' {src} failed to be created.",
                         {{PYGLUE_ID("src"), src_list(leaf)}}),
                  error.value());
    // The handle is null in the selection pass, where no error type is let through. The test comes
    // after the three fatal types, so an error that is also one of those is wrapped first.
    if (pass_through && error.matches(pass_through.ptr())) error.reraise();
    nb::object message = format("Creation of leaf with src {src} failed to be created; {e}",
                                {{PYGLUE_ID("src"), src_list(leaf)}, {PYGLUE_ID("e"), error.value()}});
    call_method(global(g, PYGLUE_ID("log")), PYGLUE_ID("debug"), message);
}

// Resolve a command text to its parser class; the leaf's `command` gets the text with blank runs reduced.
void resolve_command(nb::handle g, nb::handle leaf) {
    nb::object cmd = getattr(leaf, PYGLUE_ID("cmd"));
    // A `cmd` that is not text is taken as already resolved. Since a successful lookup overwrites
    // `cmd` with the class, a later make passes here without a second lookup.
    if (!PyUnicode_Check(cmd.ptr())) return;
    nb::object re = global(g, PYGLUE_ID("re"));
    // Only blanks are reduced, not tabs, and a leading run shrinks to one blank instead of
    // vanishing: "show   version" becomes "show version". The lookup below still gets the
    // unreduced text.
    setattr(leaf, PYGLUE_ID("command"), call(getattr(re, PYGLUE_ID("sub")), {nb::str(" +"), nb::str(" "), cmd}));
    // The whole chain is guarded, so a missing device attribute is reported the same way as an
    // unknown command. Replacing `cmd` is the last step; after a failure it therefore still holds
    // the text that the message below quotes.
    bool found = attempt([&] {
        nb::object device = getattr(getattr(leaf, PYGLUE_ID("device")), PYGLUE_ID("device"));
        nb::object result = call(global(g, PYGLUE_ID("get_parser")), {cmd, device});
        nb::object parser = steal_checked(PySequence_GetItem(result.ptr(), 0));
        setattr(leaf, PYGLUE_ID("cmd"), parser);
    });
    if (found) return;
    // make calls this function outside its own guard, so a command without a parser stops the
    // whole make instead of leaving out one leaf.
    if (!pending_is_exception()) pyglue::throw_pending();
    pyglue::HandledError lookup;
    raise_new(PyExc_Exception, format("Could not find parser class for command '{command}'",
                                      {{PYGLUE_ID("command"), getattr(leaf, PYGLUE_ID("cmd"))}}));
}

// Whether a run ended without output to learn from: the device refused the command ("invalid"), or a
// pooled run's context swallowed the parser's error (no result at all).
bool run_failed(nb::handle output) { return output.is_none() || equal(output, nb::str("invalid")); }

// Whether the leaf has no output to learn from: its last run failed, or the make that took it up failed
// before the leaf learnt (see leave_unlearnt).  Such a leaf is taken up again by the next make.
bool leaf_failed(nb::handle leaf) {
    // Null and None differ here. A leaf that has no output attribute has not failed, whereas None
    // or "invalid" counts as failed. "empty" is not a failure either, so such a leaf is not run
    // again.
    nb::object output = pyglue::optional_attr(leaf, PYGLUE_ID("output"));  // null when it has none yet
    return output && run_failed(output);
}

void schedule_leaf(nb::handle self, nb::handle leaf, nb::handle to_learn, nb::handle after);

// Normalise, validate and group one leaf of the selection pass.
void select_leaf(nb::handle self, nb::handle leaf, nb::handle to_learn, nb::handle after) {
    nb::object callables = getattr(getattr(self, PYGLUE_ID("parent")), PYGLUE_ID("callables"));
    call(getattr(leaf, PYGLUE_ID("_normalize")), {}, {{PYGLUE_ID("callables"), callables}});
    // A leaf that does not validate is dropped without a message: it enters neither `to_learn` nor
    // `after`, so this make neither runs nor makes it.
    if (!truthy(call_method(leaf, PYGLUE_ID("_validate")))) return;
    schedule_leaf(self, leaf, to_learn, after);
}

// Group a leaf whose last run failed again, its failed output forgotten so that its parser runs anew.
void retry_leaf(nb::handle self, nb::handle leaf, nb::handle to_learn, nb::handle after) {
    // Both lookups may find nothing, for instance when the run raised before its result was filed;
    // then there is nothing to forget.
    nb::object stored = lookup(getattr(self, PYGLUE_ID("outputs")), getattr(leaf, PYGLUE_ID("cmd")));
    nb::object kwargs_text = getattr(leaf, PYGLUE_ID("_str_kwargs"));
    nb::object output = stored ? lookup(stored, kwargs_text) : nb::object();
    // Without the deletion, schedule_leaf would find the old failure in `outputs` and let the leaf
    // wait for it instead of running the parser. A good output is kept and reused. When two leaves
    // share a failed run, the first deletes the entry and is scheduled; the second finds nothing
    // to delete and waits for the first.
    if (output && run_failed(output) && PyObject_DelItem(stored.ptr(), kwargs_text.ptr()) < 0)
        pyglue::throw_pending();
    schedule_leaf(self, leaf, to_learn, after);
}

// A leaf joins the run of its parser and keyword text, or waits for that run's output.
void schedule_leaf(nb::handle self, nb::handle leaf, nb::handle to_learn, nb::handle after) {
    nb::object cmd = getattr(leaf, PYGLUE_ID("cmd"));
    nb::object kwargs_text = getattr(leaf, PYGLUE_ID("_str_kwargs"));
    nb::object stored = lookup(getattr(self, PYGLUE_ID("outputs")), cmd);
    // An output stored by an earlier make is reused, whatever it is. The leaf is put in `after`
    // and picks the output up in step 8 of make.
    if (stored && contains(stored, kwargs_text)) {
        append(after, leaf);
        return;
    }
    nb::object runs = lookup(to_learn, cmd);
    // The same parser and keywords are already scheduled in this make. With leaves L1 and L2 on
    // one parser and equal keyword text, L1 runs and L2 takes over its output.
    if (runs && contains(runs, kwargs_text)) {
        append(after, leaf);
        return;
    }
    // The parser's inner dict is created with its first run, so `to_learn` has no parser without a
    // run, and its order is the order in which the leaves were met.
    if (!runs) {
        runs = new_dict();
        set_item(to_learn, cmd, runs);
    }
    set_item(runs, kwargs_text, leaf);
}

// The JSON dump of a serial run's output at debug level.  An output that JSON cannot express is logged
// in its text form: turning on debug logging must not fail a learn.
void log_output(nb::handle g, nb::handle output) {
    nb::object log = global(g, PYGLUE_ID("log"));
    nb::object debug = global(g, PYGLUE_ID("logging")).attr("DEBUG");
    nb::object level = call_method(log, PYGLUE_ID("getEffectiveLevel"));
    // The level is tested before dumping, so a large output is not turned into text for nothing.
    // DEBUG is 10: an effective level of 20 (INFO) returns here, and 10 or lower goes on.
    int le = PyObject_RichCompareBool(level.ptr(), debug.ptr(), Py_LE);
    if (le < 0) pyglue::throw_pending();
    if (!le) return;
    nb::object dumped;
    bool ok = attempt([&] {
        dumped = call(getattr(global(g, PYGLUE_ID("json")), PYGLUE_ID("dumps")), {output},
                      {{PYGLUE_ID("indent"), nb::int_(2)}});
    });
    if (!ok) {
        // Only ordinary exceptions lead to the text form. The error must be cleared before
        // PyObject_Repr, because Python code must not be run with an error still pending.
        if (!pending_is_exception()) pyglue::throw_pending();
        PyErr_Clear();
        dumped = steal_checked(PyObject_Repr(output.ptr()));
    }
    call_method(log, PYGLUE_ID("debug"), dumped);
}

// File one run's result: by outcome, in the debug log (serial runs), on the leaf, and in `outputs`.
void file_run(nb::handle g, nb::handle self, nb::handle leaf, nb::handle output, nb::handle passed,
              nb::handle invalid, nb::handle empty, bool dump) {
    // The markers are plain strings returned by `_call_parser` and are told apart by equality.
    // "empty" gets its own list because such a leaf goes on to be made, unlike one whose run
    // failed.
    if (equal(output, nb::str("empty")))
        append(empty, leaf);
    else if (run_failed(output))
        append(invalid, leaf);
    else
        append(passed, leaf);
    if (dump) log_output(g, output);
    setattr(leaf, PYGLUE_ID("output"), output);
    // The inner dict must already exist; run_parsers creates it for the command before any result
    // is filed.
    nb::object by_command = steal_checked(
        PyObject_GetItem(getattr(self, PYGLUE_ID("outputs")).ptr(), getattr(leaf, PYGLUE_ID("cmd")).ptr()));
    // Failure markers are stored too. The leaves waiting in `after` look their output up here and
    // would meet a KeyError if a failed run left no entry.
    set_item(by_command, getattr(leaf, PYGLUE_ID("_str_kwargs")), output);
}

// Step 6 of make: run every scheduled parser (serially, or pooled through one parallel call), file each
// result on its leaf and in `outputs`, and extend the summary table's outcome lists.
void run_parsers(nb::handle g, nb::handle self, nb::handle to_learn, nb::handle kwargs) {
    nb::object table = getattr(self, PYGLUE_ID("summary_table"));
    nb::object learn_commands = nb::str("Learn commands");
    if (!contains(table, learn_commands)) set_item(table, learn_commands, to_learn);
    // The update works per parser class: if the table already holds runs of a class from an
    // earlier make, that class's inner dict is replaced by the new one, not merged with it.
    call_method(steal_checked(PyObject_GetItem(table.ptr(), learn_commands.ptr())), PYGLUE_ID("update"), to_learn);
    nb::object async_list = nb::list(), invalid = nb::list(), empty = nb::list(), passed = nb::list();
    nb::object pool_class = global(g, PYGLUE_ID("ConnectionPool"));
    for (nb::handle pair : call_method(to_learn, PYGLUE_ID("items"))) {
        nb::object cmd = nb::borrow(nb::handle(pair)[0]);
        nb::object runs = nb::borrow(nb::handle(pair)[1]);
        for (nb::handle run : call_method(runs, PYGLUE_ID("items"))) {
            nb::object leaf = nb::borrow(nb::handle(run)[1]);
            nb::object outputs = getattr(self, PYGLUE_ID("outputs"));
            // Done for serial and pooled leaves alike, before the run, since file_run only looks
            // the dict up.
            if (!contains(outputs, cmd)) set_item(outputs, cmd, new_dict());
            if (pyglue::is_instance(getattr(leaf, PYGLUE_ID("device")), pool_class)) {
                // The parallel call passes nothing but the leaf, so the keywords of this make
                // travel on the leaf itself, and `_call_parser` reads them from there. They are
                // written into the leaf's own dict and stay in it.
                if (truthy(kwargs)) call_method(getattr(leaf, PYGLUE_ID("pcall_kwargs")), PYGLUE_ID("update"), kwargs);
                append(async_list, leaf);
                continue;
            }
            nb::object call_parser = getattr(self, PYGLUE_ID("_call_parser"));
            nb::object args = nb::make_tuple(leaf);
            // `_call_parser` is fetched through the object, not called as a C++ function, so an
            // override in a subclass or on the instance takes effect.
            nb::object output = steal_checked(PyObject_Call(call_parser.ptr(), args.ptr(), kwargs.ptr()));
            file_run(g, self, leaf, output, passed, invalid, empty, true);
        }
    }
    if (truthy(async_list)) {
        // One call covers all pooled leaves. The results are matched to `async_list` by position
        // alone, so they have to come back in that order.
        nb::object results = call(global(g, PYGLUE_ID("pcall")), {getattr(self, PYGLUE_ID("_send_cmd"))},
                                  {{PYGLUE_ID("leaf"), async_list}});
        nb::object results_iter = steal_checked(PyObject_GetIter(results.ptr()));
        for (nb::handle leaf : async_list) {
            nb::object result = nb::steal(PyIter_Next(results_iter.ptr()));
            if (!result) {
                // PyIter_Next returns null both at the end and on an error; only the pending error
                // tells the two apart.
                if (PyErr_Occurred()) pyglue::throw_pending();
                break;
            }
            file_run(g, self, leaf, result, passed, invalid, empty, false);
        }
    }
    // The outcome lists are extended after all runs are filed. If a run raises, the leaves
    // finished before it do not appear in them, although "Learn commands" has already been
    // updated.
    call_method(steal_checked(PyObject_GetItem(table.ptr(), nb::str("Executed Fine").ptr())), PYGLUE_ID("extend"),
                passed);
    call_method(steal_checked(PyObject_GetItem(table.ptr(), nb::str("Not accepted").ptr())), PYGLUE_ID("extend"),
                invalid);
    call_method(steal_checked(PyObject_GetItem(table.ptr(), nb::str("Empty").ptr())), PYGLUE_ID("extend"), empty);
}

// The leaves a make takes up: the run leaves in the order of to_learn, then the waiting ones.
nb::object taken_up(nb::handle to_learn, nb::handle after) {
    // Builds a separate list that holds its own references, so the caller can go through the
    // leaves without iterating the dicts and lists they were gathered from.
    nb::object leaves = nb::list();
    for (nb::handle runs : call_method(to_learn, PYGLUE_ID("values")))
        for (nb::handle leaf : call_method(runs, PYGLUE_ID("values"))) append(leaves, leaf);
    for (nb::handle leaf : after) append(leaves, leaf);
    return leaves;
}

// A make that failed before its leaves learnt: none of them keeps an output, so the next make takes
// every one up again.  A run that completed stays stored in `outputs` and is not repeated; a run that
// raised, or never started, runs then.
void leave_unlearnt(nb::handle leaves) {
    // None is one of the values leaf_failed accepts, which is what gets a leaf already marked as
    // made past the skip in the next selection pass.
    for (nb::handle leaf : leaves) setattr(leaf, PYGLUE_ID("output"), nb::none());
}

nb::object maker_make(Args a) {
    enum { p_self, p_kwargs };
    nb::handle g = a.globals, self = a[p_self];
    // Copied because `final_call` is removed from it below.
    nb::object kwargs = steal_checked(PyDict_Copy(a.raw(p_kwargs)));  // this call's parser keywords
    // 1. Options.
    // final_call is the learn's own option, never a parser keyword, whatever its value.
    nb::object final_call = lookup(kwargs, nb::str("final_call"));
    setattr(self, PYGLUE_ID("print"), final_call ? final_call : nb::none());
    if (final_call && PyDict_DelItemString(kwargs.ptr(), "final_call") < 0) pyglue::throw_pending();
    // 2. Set-up.
    nb::object after = nb::list();
    nb::object to_learn = global(g, PYGLUE_ID("OrderedDict"))();
    // Keeps track of the requested commands that no leaf has matched yet. It is a copy, so ticking
    // entries off leaves the Maker's own `commands` intact; with no commands requested it stays
    // empty and step 4 passes.
    nb::object commands_copy = nb::list();
    {
        nb::object commands = getattr(self, PYGLUE_ID("commands"));
        if (truthy(commands)) commands_copy = steal_checked(PySequence_List(commands.ptr()));
    }
    // 3. Selection pass.
    nb::object leafs = getattr(self, PYGLUE_ID("leafs"));
    for (nb::handle leaf : leafs) {
        // Has to come before the filter: `commands` is compared with the leaf's `cmd`, which is
        // the parser class only once the text has been resolved.
        resolve_command(g, leaf);
        nb::object commands = getattr(self, PYGLUE_ID("commands"));
        if (truthy(commands)) {
            nb::object cmd = getattr(leaf, PYGLUE_ID("cmd"));
            if (!contains(commands, cmd)) continue;
            // Several leaves can share a command, so it may be gone already. With commands [A, B]
            // and two leaves on A, the first leaf removes A, the second finds it gone, and the
            // remaining [B] raises the error of step 4.
            if (contains(commands_copy, cmd)) call_method(commands_copy, PYGLUE_ID("remove"), cmd);
        }
        // Compares with the True object itself, so another true value does not count as made.
        bool made = getattr(leaf, PYGLUE_ID("_made")).ptr() == Py_True;
        // This makes repeated calls cheap: a leaf that was made and has a usable output is not
        // touched again.
        if (made && !leaf_failed(leaf)) continue;
        // A retried leaf goes straight to scheduling, without another `_normalize` and
        // `_validate`.
        auto step = made ? retry_leaf : select_leaf;
        if (!attempt([&] { step(self, leaf, to_learn, after); })) leaf_failure(g, leaf, nb::handle());
    }
    // 4. Unmatched commands.
    if (truthy(commands_copy))
        raise_new(PyExc_ValueError,
                  format("Provided commands '{cmd}' is not part of the '{feature}' ops structure.",
                         {{PYGLUE_ID("cmd"), commands_copy}, {PYGLUE_ID("feature"), getattr(self, PYGLUE_ID("parent"))}}));
    // 5.
    setattr(self, PYGLUE_ID("learned"), to_learn);
    // From here on leaves may receive outputs, so a failure has to be undone on them. Errors
    // raised earlier in this call leave the leaves' outputs as they were, and the making in step 9
    // is outside because it handles errors leaf by leaf.
    try {
        // 6. Runs.
        if (truthy(to_learn)) run_parsers(g, self, to_learn, kwargs);
        // 7. Summary.
        if (truthy(getattr(self, PYGLUE_ID("print")))) call_method(self, PYGLUE_ID("summarize_show_commands"));
        // 8. Outputs of the other leaves.
        for (nb::handle leaf : after) {
            // Each waiting leaf has an entry by now, either stored before this make or filed by
            // the run it waited for in step 6.
            nb::object by_command = steal_checked(
                PyObject_GetItem(getattr(self, PYGLUE_ID("outputs")).ptr(), getattr(leaf, PYGLUE_ID("cmd")).ptr()));
            setattr(leaf, PYGLUE_ID("output"),
                steal_checked(PyObject_GetItem(by_command.ptr(), getattr(leaf, PYGLUE_ID("_str_kwargs")).ptr())));
        }
    } catch (...) {
        // Turns the C++ exception into a pending Python error. The clean-up sets Python
        // attributes, so that error has to be put aside meanwhile and restored before it is thrown
        // again.
        pyglue::translate_current_exception();  // interruptions included: they stop the learn all the same
        pyglue::cleanup_keeping_error([&] { leave_unlearnt(taken_up(to_learn, after)); });
        pyglue::throw_pending();
    }
    // 9. Making.
    nb::object invalid_dest = global(g, PYGLUE_ID("InvalidDest"));
    // Leaves that ran come first, then those that shared an output. One that fails with an
    // ordinary error is logged and the loop goes on; a fatal error or InvalidDest ends it, and the
    // leaves after it are not made.
    for (nb::handle leaf : taken_up(to_learn, after)) {
        if (leaf_failed(leaf)) continue;  // a run without output teaches nothing
        if (!attempt([&] { call_method(leaf, PYGLUE_ID("make")); })) leaf_failure(g, leaf, invalid_dest);
    }
    // 10. Schema check.
    if (truthy(getattr(self, PYGLUE_ID("print")))) call_method(self, PYGLUE_ID("_verify_schema"));
    return nb::none();
}

// Checks the learnt attributes of the parent against its `schema`. False means that no check took
// place, None that every attribute found has passed; a mismatch leaves as the exception of
// `validate`.
nb::object maker_verify_schema(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object parent = getattr(self, PYGLUE_ID("parent"));
    // Only tests whether the schema can be read; the value is dropped and read again below. An
    // ordinary error here means there is nothing to check, but an interruption goes through.
    if (!attempt([&] { getattr(parent, PYGLUE_ID("schema")); })) {
        if (!pending_is_exception()) pyglue::throw_pending();
        PyErr_Clear();
        return nb::bool_(false);
    }
    // With chosen attributes or commands only part of the structure is learnt, so checking it
    // against the full schema is skipped.
    if (truthy(getattr(self, PYGLUE_ID("attributes")))) return nb::bool_(false);
    if (truthy(getattr(self, PYGLUE_ID("commands")))) return nb::bool_(false);
    nb::object keys = call_method(getattr(parent, PYGLUE_ID("schema")), PYGLUE_ID("keys"));
    for (nb::handle key : keys) {
        if (!PyUnicode_Check(key.ptr()))
            raise_new(PyExc_TypeError,
                      steal_checked(PyUnicode_FromFormat("attribute name must be string, not '%s'",
                                                         Py_TYPE(key.ptr())->tp_name)));
        nb::object learnt = pyglue::readable_attr(parent, key);
        // A schema key the parent does not have is passed over, so an attribute that was not
        // learnt is no error here.
        if (!learnt) continue;
        nb::object schema = steal_checked(PyObject_GetItem(getattr(parent, PYGLUE_ID("schema")).ptr(), key.ptr()));
        // The return value of `validate` is not used, so a value it converts is not written back
        // to the parent.
        call_method(global(a.globals, PYGLUE_ID("Schema"))(schema), PYGLUE_ID("validate"), learnt);
    }
    return nb::none();
}

// The outcome marker of a parser run that ended with `error` (empty output or a refused command), or null
// for any other error, which then stays pending.
nb::object marker_for(nb::handle g, nb::handle cmd) {
    // Needs a pending error. It is taken over only after a marker has been chosen, which is why
    // the caller can still throw it when null comes back.
    if (!pending_is_exception()) return nb::object();
    const char* marker = nullptr;
    if (PyErr_ExceptionMatches(global(g, PYGLUE_ID("SchemaEmptyParserError")).ptr()))
        marker = "empty";
    else if (PyErr_ExceptionMatches(global(g, PYGLUE_ID("InvalidCommandError")).ptr()))
        marker = "invalid";
    if (!marker) return nb::object();
    pyglue::HandledError error;
    nb::object message = format("Could not learn {cmd}\n{e}", {{PYGLUE_ID("cmd"), cmd}, {PYGLUE_ID("e"), error.value()}});
    call_method(global(g, PYGLUE_ID("log")), PYGLUE_ID("info"), message);
    return nb::str(marker);
}

nb::object maker_call_parser(Args a) {
    enum { p_self, p_leaf, p_device, p_kwargs };
    nb::handle g = a.globals, leaf = a[p_leaf];
    nb::object device = nb::borrow(a[p_device]);
    // `_send_cmd` passes the connection it was given by the pool; a serial run passes no device
    // here and falls back on the leaf's own.
    if (!truthy(device)) device = getattr(leaf, PYGLUE_ID("device"));
    nb::object manager = getattr(getattr(leaf, PYGLUE_ID("parent")), PYGLUE_ID("context_manager"));
    // Parser keywords: the leaf's own, updated with its pooled keywords when it has any, else with the
    // call's.
    nb::object pcall_kwargs = getattr(leaf, PYGLUE_ID("pcall_kwargs"));
    nb::object keywords = new_dict();
    // Merged into a new dict so that the leaf's `kwargs` stay unchanged. The flag 1 lets later
    // values win: {a: 1, b: 2} followed by {b: 3} gives {a: 1, b: 3}.
    if (PyDict_Merge(keywords.ptr(), getattr(leaf, PYGLUE_ID("kwargs")).ptr(), 1) < 0) pyglue::throw_pending();
    // One or the other, not both: a leaf with pooled keywords ignores those of the call. For
    // pooled leaves nothing is lost, because run_parsers has already added this make's keywords to
    // them.
    nb::handle extra = truthy(pcall_kwargs) ? nb::handle(pcall_kwargs) : a[p_kwargs];
    if (PyDict_Merge(keywords.ptr(), extra.ptr(), 1) < 0) pyglue::throw_pending();

    nb::object cmd = getattr(leaf, PYGLUE_ID("cmd"));
    nb::object context;
    // The context manager is keyed by parser class, so it is searched with the resolved `cmd`. A
    // list entry yields the list of its members' values in the same order, any other entry a
    // single value.
    bool with_context = contains(manager, cmd);
    if (with_context) {
        nb::object entry = steal_checked(PyObject_GetItem(manager.ptr(), cmd.ptr()));
        if (PyList_Check(entry.ptr())) {
            context = nb::list();
            for (nb::handle item : entry) append(context, getattr(item, PYGLUE_ID("value")));
        } else {
            context = getattr(entry, PYGLUE_ID("value"));
        }
    }
    nb::object command = getattr(leaf, PYGLUE_ID("command"));
    nb::object output;
    // Creating the parser and parsing are guarded together, so a refused command gives the
    // "invalid" marker from either step. The context keyword is passed only if the manager has an
    // entry, so other parsers are not given one.
    bool ok = attempt([&] {
        nb::object parser = with_context ? call(cmd, {}, {{PYGLUE_ID("device"), device},
                                                          {PYGLUE_ID("context"), context},
                                                          {PYGLUE_ID("command"), command}})
                                         : call(cmd, {}, {{PYGLUE_ID("device"), device}, {PYGLUE_ID("command"), command}});
        nb::object parse = getattr(parser, PYGLUE_ID("parse"));
        static PyObject* no_args = PyTuple_New(0);
        output = steal_checked(PyObject_Call(parse.ptr(), no_args, keywords.ptr()));
    });
    if (ok) return output;
    nb::object marker = marker_for(g, cmd);
    // No marker means the error is still pending; it is thrown on and, in a serial run, ends the
    // make.
    if (!marker) pyglue::throw_pending();
    return marker;
}

nb::object maker_send_cmd(Args a) {
    enum { p_self, p_leaf };
    nb::handle self = a[p_self], leaf = a[p_leaf];
    nb::object manager = call_method(getattr(leaf, PYGLUE_ID("device")), PYGLUE_ID("allocate"));
    nb::object result;
    // The with block hands the connection back to the pool on both success and failure. The parser
    // therefore has to finish inside it, and only the result is carried out.
    pyglue::with_block(manager, [&](nb::handle connection) {
        result = call(getattr(self, PYGLUE_ID("_call_parser")), {leaf}, {{PYGLUE_ID("device"), connection}});
    });
    // A manager whose __exit__ swallowed the parser's error leaves no result.
    return result.is_valid() ? result : nb::none();
}

// Forgets the leaves, the stored outputs and the attributes learnt on the parent, so that new
// leaves can be added and run afresh. The summary table is not touched; reset_parameters does
// that.
nb::object maker_reset(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    setattr(self, PYGLUE_ID("leafs"), nb::list());
    setattr(self, PYGLUE_ID("outputs"), new_dict());
    nb::object parent = getattr(self, PYGLUE_ID("parent"));
    for (nb::handle name : getattr(self, PYGLUE_ID("_keys"))) {
        // A name that is already gone, for example one listed twice in `_keys`, raises an
        // AttributeError, which is cleared so that the remaining names are still removed.
        if (PyObject_DelAttr(parent.ptr(), name.ptr()) < 0) {
            if (!pending_is_exception()) pyglue::throw_pending();
            PyErr_Clear();
        }
    }
    setattr(self, PYGLUE_ID("_keys"), nb::list());
    return nb::none();
}

// Copies a nested dict onto an object tree: plain values become attributes, dicts lead one level
// down by recursion. The outermost call passes `struct`, the recursive ones do not, and this is
// how the levels are told apart.
nb::object maker_dict_to_obj(Args a) {
    enum { p_self, p_conf, p_struct_to_map, p_struct };
    nb::handle self = a[p_self];
    nb::object conf = nb::borrow(a[p_conf]);
    nb::handle struct_to_map = a[p_struct_to_map], structure = a[p_struct];
    nb::object nested = nb::list();
    if (truthy(structure)) {
        nb::object device = getattr(getattr(self, PYGLUE_ID("parent")), PYGLUE_ID("device"));
        setattr(self, PYGLUE_ID("device"), device);
        // Kept on the Maker because the recursive calls need it to recognise top-level names. A
        // mapping with nested dicts therefore has to start with a call that passes `struct`.
        setattr(self, PYGLUE_ID("old_struct"), structure);
        // From here `conf` is the entry for this device, and it is also what the outermost call
        // returns.
        conf = steal_checked(PyObject_GetItem(getattr(conf, PYGLUE_ID("device_attr")).ptr(), device.ptr()));
        nb::object devices = pyglue::readable_attr(conf, PYGLUE_ID("devices"));
        if (devices) call_method(devices, PYGLUE_ID("append"), device);
    }
    for (nb::handle pair : call_method(struct_to_map, PYGLUE_ID("items"))) {
        nb::object k = nb::borrow(nb::handle(pair)[0]), v = nb::borrow(nb::handle(pair)[1]);
        // Dicts are only noted, so all plain values of a level are set before any nested level is
        // entered.
        if (PyDict_Check(v.ptr()))
            append(nested, k);
        else if (PyObject_SetAttr(conf.ptr(), k.ptr(), v.ptr()) < 0)
            pyglue::throw_pending();
    }
    // The recursion goes through the Python method, once per nested dict; the guard turns
    // excessive depth into a Python error instead of exhausting the C stack.
    pyglue::RecursionGuard guard(" in dict_to_obj");
    guard.check();
    for (nb::handle name : nested) {
        // Names in the top-level structure are read as attributes, others as items. With {"area":
        // {"0": {"cost": 5}}} as both structure and mapping, "area" is read as conf.area, "0" is
        // not a top-level name and is read as area["0"], and cost = 5 is set on that object.
        nb::object sub = contains(getattr(self, PYGLUE_ID("old_struct")), name)
                             ? steal_checked(PyObject_GetAttr(conf.ptr(), name.ptr()))
                             : steal_checked(PyObject_GetItem(conf.ptr(), name.ptr()));
        nb::object level = steal_checked(PyObject_GetItem(struct_to_map.ptr(), name.ptr()));
        // The return value is not needed, because the nested object is changed in place.
        call(getattr(self, PYGLUE_ID("dict_to_obj")), {}, {{PYGLUE_ID("conf"), sub}, {PYGLUE_ID("struct_to_map"), level}});
    }
    return conf;
}

nb::object maker_summarize_show_commands(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object table = getattr(self, PYGLUE_ID("summary_table"));
    // Keys and titles belong together by position, so a new outcome needs an entry in both and a
    // larger count in the loops.
    const char* keys[] = {"Executed Fine", "Not accepted", "Empty"};
    const char* titles[] = {"- Parsed commands", "- Commands not accepted on the device",
                            "- Commands with empty output"};
    nb::object groups[3];
    // All three lists are fetched before the summary is built, so a missing key raises before
    // anything is printed.
    for (int i = 0; i < 3; ++i) groups[i] = steal_checked(PyObject_GetItem(table.ptr(), nb::str(keys[i]).ptr()));
    nb::object ops = getattr(getattr(getattr(self, PYGLUE_ID("parent")), PYGLUE_ID("__class__")), PYGLUE_ID("__name__"));
    nb::object summary =
        call(global(a.globals, PYGLUE_ID("Summary")), {},
             {{PYGLUE_ID("title"), format("Commands for learning feature '{ops}'", {{PYGLUE_ID("ops"), ops}})},
              {PYGLUE_ID("width"), nb::int_(150)}});
    nb::object add_message = getattr(summary, PYGLUE_ID("add_message"));
    for (int i = 0; i < 3; ++i) {
        // An outcome without leaves gets no heading at all.
        if (!truthy(groups[i])) continue;
        call(add_message, {}, {{PYGLUE_ID("msg"), nb::str(titles[i])}});
        call_method(summary, PYGLUE_ID("add_sep_line"));
        for (nb::handle leaf : groups[i]) {
            nb::object cmd = getattr(leaf, PYGLUE_ID("cmd"));
            // The arguments are shown only for a leaf that has keywords of its own; keywords given
            // to make do not decide this.
            nb::object line = truthy(getattr(leaf, PYGLUE_ID("kwargs")))
                                  ? format("  cmd: {cmd}, arguments: {cmd_key}",
                                           {{PYGLUE_ID("cmd"), cmd}, {PYGLUE_ID("cmd_key"), getattr(leaf, PYGLUE_ID("_str_kwargs"))}})
                                  : format("  cmd: {cmd}", {{PYGLUE_ID("cmd"), cmd}});
            call(add_message, {}, {{PYGLUE_ID("msg"), line}});
        }
        call_method(summary, PYGLUE_ID("add_subtitle_line"));
    }
    call_method(summary, PYGLUE_ID("print"));
    // Empties the table once it has been printed, so the next summary lists only runs made after
    // this one.
    call_method(self, PYGLUE_ID("reset_parameters"));
    return nb::none();
}

}  // namespace

// The parameter order in each signature must match the enum in the function bound to it, since
// arguments are fetched by index. For `_call_parser`, self, leaf, device and kwargs are 0 to 3;
// adding a parameter to one side only would shift the values read.
void define_maker(pyglue::Module& mod) {
    pyglue::ClassBuilder maker(mod, "Maker");
    maker.def({"__init__", "(self, parent, attributes=None, commands=None)", pyglue::adapt<maker_init>})
        .def({"reset_parameters", "(self)", pyglue::adapt<maker_reset_parameters>})
        .def({"add_leaf", "(self, *, cmd, device, src, dest, keys=None, callables=None, action=None, **kwargs)",
              pyglue::adapt<maker_add_leaf>, "Add a leaf to Maker"})
        .def({"make", "(self, **kwargs)", pyglue::adapt<maker_make>, "Create all the leafs"})
        .def({"_verify_schema", "(self)", pyglue::adapt<maker_verify_schema>})
        .def({"_call_parser", "(self, leaf, device=None, **kwargs)", pyglue::adapt<maker_call_parser>})
        .def({"_send_cmd", "(self, leaf)", pyglue::adapt<maker_send_cmd>})
        .def({"_reset", "(self)", pyglue::adapt<maker_reset>})
        .def({"dict_to_obj", "(self, conf, struct_to_map, struct=None)", pyglue::adapt<maker_dict_to_obj>})
        .def({"summarize_show_commands", "(self)", pyglue::adapt<maker_summarize_show_commands>,
              "Build a summary table for the commands"});
    maker.finish();
}

}  // namespace makermod
