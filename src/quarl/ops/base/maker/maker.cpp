// quarl.ops.base.maker: the Maker and its leaves, the learned-value trees and the keyword expansion.
#include "maker.hpp"

#include <string>
#include <utility>
#include <vector>

namespace makermod {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::append;
using pyglue::call_method;
using pyglue::contains;
using pyglue::equal;
using pyglue::getattr;
using pyglue::global;
using pyglue::length;
using pyglue::set_item;
using pyglue::setattr;
using pyglue::truthy;
using pyglue::steal_checked;

// ---- small helpers ----------------------------------------------------------------------------

// callable(*args, **kwargs) with the keyword names interned at the call site.
nb::object call(nb::handle callable, std::initializer_list<nb::handle> args,
                std::initializer_list<std::pair<PyObject*, nb::handle>> kwargs = {}) {
    std::vector<PyObject*> argv;
    argv.push_back(nullptr);
    for (nb::handle h : args) argv.push_back(h.ptr());
    nb::object names;
    if (kwargs.size()) {
        names = steal_checked(PyTuple_New(Py_ssize_t(kwargs.size())));
        Py_ssize_t i = 0;
        for (auto& [name, value] : kwargs) {
            PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(name));
            argv.push_back(value.ptr());
        }
    }
    return steal_checked(PyObject_Vectorcall(callable.ptr(), argv.data() + 1,
                                             args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

nb::object new_dict() { return steal_checked(PyDict_New()); }

// template.format(**fields)
nb::object format(const char* tmpl, std::initializer_list<std::pair<PyObject*, nb::handle>> fields) {
    return call(getattr(nb::str(tmpl), PYGLUE_ID("format")), {}, fields);
}

[[noreturn]] void raise_new(PyObject* type, nb::handle message, nb::handle cause = nb::handle()) {
    pyglue::raise(pyglue::make_exception(type, message), cause);
}

// Whether the pending error is an ordinary exception (not a BaseException such as KeyboardInterrupt).
bool pending_is_exception() { return PyErr_ExceptionMatches(PyExc_Exception); }

// Whether `s` is a str that begins with `prefix` (ASCII).  A value that is not a str answers as the
// interpreter does for `s.startswith(prefix)`: its own method, or the AttributeError.
bool starts_with(nb::handle s, const char* prefix) {
    if (PyUnicode_Check(s.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
        for (Py_ssize_t i = 0; prefix[i]; ++i)
            if (i >= n || PyUnicode_READ_CHAR(s.ptr(), i) != Py_UCS4(prefix[i])) return false;
        return true;
    }
    return truthy(call_method(s, PYGLUE_ID("startswith"), nb::str(prefix)));
}

// The pyglue function bound under `name` in the module globals, when it is still the module's own
// implementation `impl` (nobody replaced it): then C++ callers may run the implementation directly.
bool is_own(nb::handle g, PyObject* name, pyglue::Impl impl) {
    PyObject* value = PyDict_GetItemWithError(g.ptr(), name);
    if (!value) {
        if (PyErr_Occurred()) pyglue::throw_pending();
        return false;
    }
    return pyglue::is_function(value) && pyglue::function_impl(value) == impl;
}

// Whether obj.<name> is the bound method of the module's own implementation `impl`.
bool method_is_own(nb::handle obj, PyObject* name, pyglue::Impl impl) {
    nb::object bound = getattr(obj, name);
    if (!PyMethod_Check(bound.ptr())) return false;
    PyObject* fn = PyMethod_GET_FUNCTION(bound.ptr());
    return pyglue::is_function(fn) && pyglue::function_impl(fn) == impl;
}

// The name of the first named group of a compiled expression, in the order of definition; IndexError
// when it has none.
nb::object first_group(nb::handle compiled) {
    nb::object index = getattr(compiled, PYGLUE_ID("groupindex"));
    nb::object best;
    long best_number = 0;
    nb::object pairs = call_method(index, PYGLUE_ID("items"));
    for (nb::handle pair : pairs) {
        long number = PyLong_AsLong(nb::handle(pair)[1].ptr());
        if (number == -1 && PyErr_Occurred()) pyglue::throw_pending();
        if (!best || number < best_number) {
            best = nb::borrow(nb::handle(pair)[0]);
            best_number = number;
        }
    }
    if (!best) pyglue::throw_error(PyExc_IndexError, "list index out of range");
    return best;
}

// re.findall(r"\{(.*?)\}", item): the names between braces.
nb::object brace_names(nb::handle g, nb::handle item) {
    return call(getattr(global(g, PYGLUE_ID("re")), PYGLUE_ID("findall")), {nb::str("\\{(.*?)\\}"), item});
}

nb::object compile_regex(nb::handle g, nb::handle pattern) {
    return call(getattr(global(g, PYGLUE_ID("re")), PYGLUE_ID("compile")), {pattern});
}

// ---- deep copies ------------------------------------------------------------------------------

// copy.deepcopy(obj, memo) for the learnt trees: plain dicts and CmdDicts whose leaves are atomic values
// are copied here, exactly as copy.deepcopy copies them (a CmdDict's instance dictionary first, then its
// entries; shared containers stay shared through `memo`); anything else goes to the module's `copy`.
class DeepCopy {
public:
    DeepCopy(nb::handle g) : g_(g), memo_(new_dict()) {
        PyObject* cls = PyDict_GetItemWithError(g.ptr(), PYGLUE_ID("CmdDict"));
        if (!cls && PyErr_Occurred()) pyglue::throw_pending();
        cmd_dict_ = cls;
    }

    nb::object operator()(nb::handle obj) {
        PyObject* o = obj.ptr();
        if (atomic(o)) return nb::borrow(obj);
        nb::object id = steal_checked(PyLong_FromVoidPtr(o));
        PyObject* seen = PyDict_GetItemWithError(memo_.ptr(), id.ptr());
        if (seen) return nb::borrow(seen);
        if (PyErr_Occurred()) pyglue::throw_pending();
        pyglue::RecursionGuard guard(" in deepcopy");
        guard.check();
        if (PyDict_CheckExact(o)) {
            nb::object copy = new_dict();
            remember(id, obj, copy);
            copy_items(obj, copy);
            return copy;
        }
        if (cmd_dict_ && Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(cmd_dict_))) {
            nb::object copy = steal_checked(PyDict_Type.tp_new(Py_TYPE(o), empty_args(), nullptr));
            remember(id, obj, copy);
            PyObject** dict_ptr = _PyObject_GetDictPtr(o);
            if (dict_ptr && *dict_ptr) {
                nb::object state = (*this)(nb::handle(*dict_ptr));
                nb::object target = steal_checked(PyObject_GenericGetDict(copy.ptr(), nullptr));
                if (PyDict_Update(target.ptr(), state.ptr()) < 0) pyglue::throw_pending();
            }
            copy_items(obj, copy);
            return copy;
        }
        return call(getattr(global(g_, PYGLUE_ID("copy")), PYGLUE_ID("deepcopy")), {obj, memo_});
    }

    static bool atomic(PyObject* o) {
        PyTypeObject* tp = Py_TYPE(o);
        return o == Py_None || tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyBool_Type ||
               tp == &PyFloat_Type || tp == &PyBytes_Type || tp == &PyComplex_Type || PyType_Check(o);
    }

private:    static PyObject* empty_args() {
        static PyObject* empty = PyTuple_New(0);
        return empty;
    }
    void remember(nb::handle id, nb::handle original, nb::handle copy) {
        if (PyDict_SetItem(memo_.ptr(), id.ptr(), copy.ptr()) < 0) pyglue::throw_pending();
        keep_alive(original);
    }
    // copy.deepcopy keeps every copied original alive in memo[id(memo)] for the length of the copy.
    void keep_alive(nb::handle original) {
        if (!keep_) {
            keep_ = nb::list();
            nb::object id = steal_checked(PyLong_FromVoidPtr(memo_.ptr()));
            if (PyDict_SetItem(memo_.ptr(), id.ptr(), keep_.ptr()) < 0) pyglue::throw_pending();
        }
        append(keep_, original);
    }
    void copy_items(nb::handle from, nb::handle to) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(from.ptr(), &pos, &key, &value)) {
            // Held: copying the key may run code (a __deepcopy__) that changes the dict.
            nb::object original_key = nb::borrow(key), original_value = nb::borrow(value);
            nb::object k = (*this)(original_key);
            nb::object v = (*this)(original_value);
            if (PyDict_SetItem(to.ptr(), k.ptr(), v.ptr()) < 0) pyglue::throw_pending();
        }
    }

    nb::handle g_;
    nb::object memo_, keep_;
    PyObject* cmd_dict_ = nullptr;
};

nb::object deep_copy(nb::handle g, nb::handle obj) { return DeepCopy(g)(obj); }

// ---- learned-value trees ----------------------------------------------------------------------

PyObject* cmd_dict_type = nullptr;     // the module's CmdDict class (a type object)
PyObject* option_type = nullptr;       // the module's AttributeOption class
PyObject* options_type = nullptr;      // the module's AttributesOptions class

// A new, empty CmdDict: the module's class built directly, or whatever the module global now names.
nb::object new_cmd_dict(nb::handle g) {
    nb::object cls = global(g, PYGLUE_ID("CmdDict"));
    if (cls.ptr() != cmd_dict_type) return cls();
    static PyObject* empty = PyTuple_New(0);
    nb::object obj = steal_checked(PyDict_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), empty, nullptr));
    setattr(obj, PYGLUE_ID("leaf_dict"), new_dict());
    return obj;
}

nb::object cmd_dict_init(Args a) {
    enum { p_self, p_args, p_kwargs };
    nb::object result = pyglue::call_super(a, a[p_self], "__init__", a[p_args], a[p_kwargs]);
    setattr(a[p_self], PYGLUE_ID("leaf_dict"), new_dict());
    return nb::none();
}

// The merge of two different values under one key.
[[noreturn]] void merge_conflict(nb::handle key, nb::handle held) {
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(held.ptr()));
    raise_new(PyExc_Exception, format("{key} cannot be merged as it already exists with type {ty}.",
                                      {{PYGLUE_ID("key"), key}, {PYGLUE_ID("ty"), type}}));
}

// Merge b into a in place (see _merge_dict).
void merge_into(nb::handle a, nb::handle b) {
    pyglue::RecursionGuard guard(" in _merge_dict");
    guard.check();
    nb::object keys = steal_checked(PyObject_GetIter(b.ptr()));
    nb::object b_leaf_dict, a_leaf_dict;
    while (PyObject* raw = PyIter_Next(keys.ptr())) {
        nb::object key = nb::steal(raw);
        int has = PySequence_Contains(a.ptr(), key.ptr());
        if (has < 0) pyglue::throw_pending();
        nb::object bv = steal_checked(PyObject_GetItem(b.ptr(), key.ptr()));
        if (has) {
            nb::object av = steal_checked(PyObject_GetItem(a.ptr(), key.ptr()));
            if (PyDict_Check(av.ptr()) && PyDict_Check(bv.ptr())) {
                merge_into(av, bv);
            } else if (!equal(av, bv)) {
                merge_conflict(key, av);
            }
            continue;
        }
        if (PyObject_SetItem(a.ptr(), key.ptr(), bv.ptr()) < 0) pyglue::throw_pending();
        if (!b_leaf_dict) b_leaf_dict = getattr(b, PYGLUE_ID("leaf_dict"));
        if (contains(b_leaf_dict, key)) {
            if (!a_leaf_dict) a_leaf_dict = getattr(a, PYGLUE_ID("leaf_dict"));
            nb::object cmd = steal_checked(PyObject_GetItem(b_leaf_dict.ptr(), key.ptr()));
            if (PyObject_SetItem(a_leaf_dict.ptr(), key.ptr(), cmd.ptr()) < 0) pyglue::throw_pending();
        }
    }
    if (PyErr_Occurred()) pyglue::throw_pending();
}

nb::object merge_dict(Args a) {
    enum { p_a, p_b, p_path };
    merge_into(a[p_a], a[p_b]);
    return nb::borrow(a[p_a]);
}

// _merge_dict(a, b): the module's own merge, or whatever the module global now names.
nb::object merge(nb::handle g, nb::handle a, nb::handle b) {
    if (is_own(g, PYGLUE_ID("_merge_dict"), pyglue::adapt<merge_dict>)) {
        merge_into(a, b);
        return nb::borrow(a);
    }
    return call(global(g, PYGLUE_ID("_merge_dict")), {a, b});
}

nb::object keep_going_tree(nb::handle g, nb::handle output, nb::handle cmd) {
    pyglue::RecursionGuard guard(" in keep_going");
    guard.check();
    nb::object tree;
    if (PyDict_Check(output.ptr()) && global(g, PYGLUE_ID("CmdDict")).ptr() == cmd_dict_type) {
        tree = new_cmd_dict(g);
        if (PyDict_Update(tree.ptr(), output.ptr()) < 0) pyglue::throw_pending();
    } else {
        tree = global(g, PYGLUE_ID("CmdDict"))(output);
    }
    nb::object leaf_dict = getattr(tree, PYGLUE_ID("leaf_dict"));
    // Replacing values never changes the keys, so walking a snapshot of the items is the same walk.
    nb::object items = steal_checked(PySequence_List(call_method(tree, PYGLUE_ID("items")).ptr()));
    for (nb::handle pair : items) {
        nb::handle key = nb::handle(PyTuple_GET_ITEM(pair.ptr(), 0));
        nb::handle value = nb::handle(PyTuple_GET_ITEM(pair.ptr(), 1));
        if (PyDict_Check(value.ptr())) {
            nb::object sub = keep_going_tree(g, value, cmd);
            if (PyObject_SetItem(tree.ptr(), key.ptr(), sub.ptr()) < 0) pyglue::throw_pending();
        } else if (PyObject_SetItem(leaf_dict.ptr(), key.ptr(), cmd.ptr()) < 0) {
            pyglue::throw_pending();
        }
    }
    return tree;
}

nb::object keep_going(Args a) {
    enum { p_output, p_cmd };
    return keep_going_tree(a.globals, a[p_output], a[p_cmd]);
}

nb::object list_to_tree(nb::handle g, nb::handle path, nb::handle output, nb::handle cmd) {
    nb::object result = new_cmd_dict(g);
    bool output_is_mapping = PyDict_Check(output.ptr());
    bool own_keep_going = is_own(g, PYGLUE_ID("keep_going"), pyglue::adapt<keep_going>);
    for (nb::handle keys : path) {
        nb::object level = result;
        Py_ssize_t count = length(keys);
        Py_ssize_t index = 0;
        for (nb::handle key : keys) {
            if (index == count - 1) {
                if (output_is_mapping) {
                    nb::object tree = own_keep_going ? keep_going_tree(g, output, cmd)
                                                     : call(global(g, PYGLUE_ID("keep_going")), {output, cmd});
                    if (PyObject_SetItem(level.ptr(), key.ptr(), tree.ptr()) < 0) pyglue::throw_pending();
                } else {
                    if (PyObject_SetItem(level.ptr(), key.ptr(), output.ptr()) < 0) pyglue::throw_pending();
                    nb::object leaf_dict = getattr(level, PYGLUE_ID("leaf_dict"));
                    if (PyObject_SetItem(leaf_dict.ptr(), key.ptr(), cmd.ptr()) < 0) pyglue::throw_pending();
                }
            } else {
                int has = PySequence_Contains(level.ptr(), key.ptr());
                if (has < 0) pyglue::throw_pending();
                if (!has) {
                    nb::object sub = new_cmd_dict(g);
                    if (PyObject_SetItem(level.ptr(), key.ptr(), sub.ptr()) < 0) pyglue::throw_pending();
                }
                level = steal_checked(PyObject_GetItem(level.ptr(), key.ptr()));
            }
            ++index;
        }
    }
    return result;
}

nb::object list_to_dict(Args a) {
    enum { p_path, p_output, p_cmd };
    return list_to_tree(a.globals, a[p_path], a[p_output], a[p_cmd]);
}

// _list_to_dict([path], output, cmd): the module's own, or whatever the module global now names.
nb::object one_path_tree(nb::handle g, bool own, nb::handle path, nb::handle output, nb::handle cmd) {
    nb::object paths = steal_checked(PyList_New(1));
    PyList_SET_ITEM(paths.ptr(), 0, Py_NewRef(path.ptr()));
    if (own) return list_to_tree(g, paths, output, cmd);
    return call(global(g, PYGLUE_ID("_list_to_dict")), {paths, output, cmd});
}

// ---- keyword expansion ------------------------------------------------------------------------

// The choices of one parser keyword value.
nb::object choices(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        if (PyUnicode_GET_LENGTH(value.ptr()) == 0) {
            nb::object one = nb::list();
            append(one, value);
            return one;
        }
        return steal_checked(PyUnicode_Split(value.ptr(), nb::str(",").ptr(), -1));
    }
    nb::object one = nb::list();
    if (PyLong_Check(value.ptr())) {
        append(one, value);
        return one;
    }
    if (value.is_none()) {
        append(one, nb::str(""));
        return one;
    }
    return steal_checked(PySequence_List(value.ptr()));
}

// The combinations of _product_dict, produced one at a time; the conversions run at the first next().
struct ProductWalk final : pyglue::IteratorState {
    nb::object dicts;
    bool started = false, done = false;
    std::vector<nb::object> keys, lists;
    std::vector<Py_ssize_t> position;

    int traverse(visitproc visit, void* arg) const override {
        return pyglue::visit_objects(visit, arg, dicts, keys, lists);
    }

    PyObject* next() override {
        try {
            if (done) return nullptr;
            if (!started) {
                started = true;
                nb::object copy = new_dict();
                if (PyDict_Merge(copy.ptr(), dicts.ptr(), 1) < 0) pyglue::throw_pending();
                PyObject *key, *value;
                Py_ssize_t pos = 0;
                while (PyDict_Next(copy.ptr(), &pos, &key, &value)) {
                    keys.push_back(nb::borrow(key));
                    lists.push_back(choices(nb::handle(value)));
                }
                for (auto& list : lists)
                    if (PyList_GET_SIZE(list.ptr()) == 0) {
                        done = true;
                        return nullptr;
                    }
                position.assign(keys.size(), 0);
            } else {
                // Odometer step: the last key varies fastest.
                size_t i = keys.size();
                while (true) {
                    if (i == 0) {
                        done = true;
                        return nullptr;
                    }
                    --i;
                    if (++position[i] < PyList_GET_SIZE(lists[i].ptr())) break;
                    position[i] = 0;
                }
            }
            nb::object combination = new_dict();
            for (size_t i = 0; i < keys.size(); ++i)
                if (PyDict_SetItem(combination.ptr(), keys[i].ptr(),
                                   PyList_GET_ITEM(lists[i].ptr(), position[i])) < 0)
                    pyglue::throw_pending();
            return combination.release().ptr();
        } catch (...) {
            done = true;
            pyglue::translate_current_exception();
            return nullptr;
        }
    }
};

nb::object product_dict(Args a) {
    enum { p_dicts };
    auto walk = std::make_unique<ProductWalk>();
    walk->dicts = nb::borrow(a[p_dicts]);
    return pyglue::make_iterator(std::move(walk), "_product_dict");
}

// ---- Maker ------------------------------------------------------------------------------------

bool assertions_enabled() { return PyDict_GetItemString(PyEval_GetBuiltins(), "__debug__") == Py_True; }

// A constructor's list argument: the caller's list when true, else a new empty list.
nb::object list_argument(nb::handle value, const char* name, const char* message) {
    if (!truthy(value)) return nb::list();
    if (assertions_enabled() && Py_TYPE(value.ptr()) != &PyList_Type) {
        nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
        nb::object field = steal_checked(PyUnicode_InternFromString(name));
        raise_new(PyExc_AssertionError, format(message, {{field.ptr(), value}, {PYGLUE_ID("ty"), type}}));
    }
    return nb::borrow(value);
}

nb::object maker_init(Args a) {
    enum { p_self, p_parent, p_attributes, p_commands };
    nb::handle self = a[p_self];
    setattr(self, PYGLUE_ID("attributes"),
        list_argument(a[p_attributes], "attributes",
                      "'attributes' needs to be a 'list'. {attributes} is of type '{ty}'"));
    setattr(self, PYGLUE_ID("commands"),
        list_argument(a[p_commands], "commands",
                      "'commands' needs to be a 'list'. {commands} is of type '{ty}'"));
    setattr(self, PYGLUE_ID("parent"), a[p_parent]);
    setattr(self, PYGLUE_ID("leafs"), nb::list());
    setattr(self, PYGLUE_ID("outputs"), new_dict());
    setattr(self, PYGLUE_ID("_keys"), nb::list());
    call_method(self, PYGLUE_ID("reset_parameters"));
    return nb::none();
}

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

nb::object maker_add_leaf(Args a) {
    enum { p_self, p_cmd, p_device, p_src, p_dest, p_keys, p_callables, p_action, p_kwargs };
    nb::handle g = a.globals, self = a[p_self];
    nb::handle kwargs = a[p_kwargs];
    nb::object combinations = global(g, PYGLUE_ID("_product_dict"))(kwargs);
    nb::object leaf_class = global(g, PYGLUE_ID("Leaf"));
    nb::object leafs = getattr(self, PYGLUE_ID("leafs"));
    for (nb::handle combination : combinations) {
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
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(combination.ptr(), &pos, &key, &value)) {
            int given = PyDict_Contains(arguments.ptr(), key);
            if (given < 0) pyglue::throw_pending();
            if (given) {
                nb::object name = getattr(leaf_class, PYGLUE_ID("__qualname__"));
                nb::object module = getattr(leaf_class, PYGLUE_ID("__module__"));
                nb::object message = steal_checked(PyUnicode_FromFormat(
                    "%S.%S() got multiple values for keyword argument '%S'", module.ptr(), name.ptr(), key));
                raise_new(PyExc_TypeError, message);
            }
            if (PyDict_SetItem(arguments.ptr(), key, value) < 0) pyglue::throw_pending();
        }
        static PyObject* no_args = PyTuple_New(0);
        nb::object leaf = steal_checked(PyObject_Call(leaf_class.ptr(), no_args, arguments.ptr()));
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
    if (!pending_is_exception()) pyglue::throw_pending();
    pyglue::HandledError error;
    if (error.matches(PyExc_AttributeError) || error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError))
        raise_new(PyExc_Exception,
                  format("Creation of the leaf with 'src' {src} failed to be created.",
                         {{PYGLUE_ID("src"), src_list(leaf)}}),
                  error.value());
    if (pass_through && error.matches(pass_through.ptr())) error.reraise();
    nb::object message = format("Creation of leaf with src {src} failed to be created; {e}",
                                {{PYGLUE_ID("src"), src_list(leaf)}, {PYGLUE_ID("e"), error.value()}});
    call_method(global(g, PYGLUE_ID("log")), PYGLUE_ID("debug"), message);
}

// Run `f`; on a Python error return false with the error pending (C++ exceptions become Python errors).
template <typename F>
bool attempt(F&& f) {
    try {
        f();
        return true;
    } catch (...) {
        pyglue::translate_current_exception();
        return false;
    }
}

// Resolve a command text to its parser class; the leaf's `command` gets the text with blank runs reduced.
void resolve_command(nb::handle g, nb::handle leaf) {
    nb::object cmd = getattr(leaf, PYGLUE_ID("cmd"));
    if (!PyUnicode_Check(cmd.ptr())) return;
    nb::object re = global(g, PYGLUE_ID("re"));
    setattr(leaf, PYGLUE_ID("command"), call(getattr(re, PYGLUE_ID("sub")), {nb::str(" +"), nb::str(" "), cmd}));
    bool found = attempt([&] {
        nb::object device = getattr(getattr(leaf, PYGLUE_ID("device")), PYGLUE_ID("device"));
        nb::object result = call(global(g, PYGLUE_ID("get_parser")), {cmd, device});
        nb::object parser = steal_checked(PySequence_GetItem(result.ptr(), 0));
        setattr(leaf, PYGLUE_ID("cmd"), parser);
    });
    if (found) return;
    if (!pending_is_exception()) pyglue::throw_pending();
    pyglue::HandledError lookup;
    raise_new(PyExc_Exception, format("Could not find parser class for command '{command}'",
                                      {{PYGLUE_ID("command"), getattr(leaf, PYGLUE_ID("cmd"))}}));
}

// mapping[key] when the mapping has it, else null (no error).
nb::object lookup(nb::handle mapping, nb::handle key) {
    int has = PySequence_Contains(mapping.ptr(), key.ptr());
    if (has < 0) pyglue::throw_pending();
    if (!has) return nb::object();
    return steal_checked(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// Whether a run ended without output to learn from: the device refused the command ("invalid"), or a
// pooled run's context swallowed the parser's error (no result at all).
bool run_failed(nb::handle output) { return output.is_none() || equal(output, nb::str("invalid")); }

// Whether the leaf has no output to learn from: its last run failed, or the make that took it up failed
// before the leaf learnt (see leave_unlearnt).  Such a leaf is taken up again by the next make.
bool leaf_failed(nb::handle leaf) {
    nb::object output = pyglue::optional_attr(leaf, PYGLUE_ID("output"));  // null when it has none yet
    return output && run_failed(output);
}

void schedule_leaf(nb::handle self, nb::handle leaf, nb::handle to_learn, nb::handle after);

// Normalise, validate and group one leaf of the selection pass.
void select_leaf(nb::handle self, nb::handle leaf, nb::handle to_learn, nb::handle after) {
    nb::object callables = getattr(getattr(self, PYGLUE_ID("parent")), PYGLUE_ID("callables"));
    call(getattr(leaf, PYGLUE_ID("_normalize")), {}, {{PYGLUE_ID("callables"), callables}});
    if (!truthy(call_method(leaf, PYGLUE_ID("_validate")))) return;
    schedule_leaf(self, leaf, to_learn, after);
}

// Group a leaf whose last run failed again, its failed output forgotten so that its parser runs anew.
void retry_leaf(nb::handle self, nb::handle leaf, nb::handle to_learn, nb::handle after) {
    nb::object stored = lookup(getattr(self, PYGLUE_ID("outputs")), getattr(leaf, PYGLUE_ID("cmd")));
    nb::object kwargs_text = getattr(leaf, PYGLUE_ID("_str_kwargs"));
    nb::object output = stored ? lookup(stored, kwargs_text) : nb::object();
    if (output && run_failed(output) && PyObject_DelItem(stored.ptr(), kwargs_text.ptr()) < 0)
        pyglue::throw_pending();
    schedule_leaf(self, leaf, to_learn, after);
}

// A leaf joins the run of its parser and keyword text, or waits for that run's output.
void schedule_leaf(nb::handle self, nb::handle leaf, nb::handle to_learn, nb::handle after) {
    nb::object cmd = getattr(leaf, PYGLUE_ID("cmd"));
    nb::object kwargs_text = getattr(leaf, PYGLUE_ID("_str_kwargs"));
    nb::object stored = lookup(getattr(self, PYGLUE_ID("outputs")), cmd);
    if (stored && contains(stored, kwargs_text)) {
        append(after, leaf);
        return;
    }
    nb::object runs = lookup(to_learn, cmd);
    if (runs && contains(runs, kwargs_text)) {
        append(after, leaf);
        return;
    }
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
    int le = PyObject_RichCompareBool(level.ptr(), debug.ptr(), Py_LE);
    if (le < 0) pyglue::throw_pending();
    if (!le) return;
    nb::object dumped;
    bool ok = attempt([&] {
        dumped = call(getattr(global(g, PYGLUE_ID("json")), PYGLUE_ID("dumps")), {output},
                      {{PYGLUE_ID("indent"), nb::int_(2)}});
    });
    if (!ok) {
        if (!pending_is_exception()) pyglue::throw_pending();
        PyErr_Clear();
        dumped = steal_checked(PyObject_Repr(output.ptr()));
    }
    call_method(log, PYGLUE_ID("debug"), dumped);
}

// File one run's result: by outcome, in the debug log (serial runs), on the leaf, and in `outputs`.
void file_run(nb::handle g, nb::handle self, nb::handle leaf, nb::handle output, nb::handle passed,
              nb::handle invalid, nb::handle empty, bool dump) {
    if (equal(output, nb::str("empty")))
        append(empty, leaf);
    else if (run_failed(output))
        append(invalid, leaf);
    else
        append(passed, leaf);
    if (dump) log_output(g, output);
    setattr(leaf, PYGLUE_ID("output"), output);
    nb::object by_command = steal_checked(
        PyObject_GetItem(getattr(self, PYGLUE_ID("outputs")).ptr(), getattr(leaf, PYGLUE_ID("cmd")).ptr()));
    set_item(by_command, getattr(leaf, PYGLUE_ID("_str_kwargs")), output);
}

// Step 6 of make: run every scheduled parser (serially, or pooled through one parallel call), file each
// result on its leaf and in `outputs`, and extend the summary table's outcome lists.
void run_parsers(nb::handle g, nb::handle self, nb::handle to_learn, nb::handle kwargs) {
    nb::object table = getattr(self, PYGLUE_ID("summary_table"));
    nb::object learn_commands = nb::str("Learn commands");
    if (!contains(table, learn_commands)) set_item(table, learn_commands, to_learn);
    call_method(steal_checked(PyObject_GetItem(table.ptr(), learn_commands.ptr())), PYGLUE_ID("update"), to_learn);
    nb::object async_list = nb::list(), invalid = nb::list(), empty = nb::list(), passed = nb::list();
    nb::object pool_class = global(g, PYGLUE_ID("ConnectionPool"));
    for (nb::handle pair : call_method(to_learn, PYGLUE_ID("items"))) {
        nb::object cmd = nb::borrow(nb::handle(pair)[0]);
        nb::object runs = nb::borrow(nb::handle(pair)[1]);
        for (nb::handle run : call_method(runs, PYGLUE_ID("items"))) {
            nb::object leaf = nb::borrow(nb::handle(run)[1]);
            nb::object outputs = getattr(self, PYGLUE_ID("outputs"));
            if (!contains(outputs, cmd)) set_item(outputs, cmd, new_dict());
            if (pyglue::is_instance(getattr(leaf, PYGLUE_ID("device")), pool_class)) {
                if (truthy(kwargs)) call_method(getattr(leaf, PYGLUE_ID("pcall_kwargs")), PYGLUE_ID("update"), kwargs);
                append(async_list, leaf);
                continue;
            }
            nb::object call_parser = getattr(self, PYGLUE_ID("_call_parser"));
            nb::object args = nb::make_tuple(leaf);
            nb::object output = steal_checked(PyObject_Call(call_parser.ptr(), args.ptr(), kwargs.ptr()));
            file_run(g, self, leaf, output, passed, invalid, empty, true);
        }
    }
    if (truthy(async_list)) {
        nb::object results = call(global(g, PYGLUE_ID("pcall")), {getattr(self, PYGLUE_ID("_send_cmd"))},
                                  {{PYGLUE_ID("leaf"), async_list}});
        nb::object results_iter = steal_checked(PyObject_GetIter(results.ptr()));
        for (nb::handle leaf : async_list) {
            nb::object result = nb::steal(PyIter_Next(results_iter.ptr()));
            if (!result) {
                if (PyErr_Occurred()) pyglue::throw_pending();
                break;
            }
            file_run(g, self, leaf, result, passed, invalid, empty, false);
        }
    }
    call_method(steal_checked(PyObject_GetItem(table.ptr(), nb::str("Executed Fine").ptr())), PYGLUE_ID("extend"),
                passed);
    call_method(steal_checked(PyObject_GetItem(table.ptr(), nb::str("Not accepted").ptr())), PYGLUE_ID("extend"),
                invalid);
    call_method(steal_checked(PyObject_GetItem(table.ptr(), nb::str("Empty").ptr())), PYGLUE_ID("extend"), empty);
}

// The leaves a make takes up: the run leaves in the order of to_learn, then the waiting ones.
nb::object taken_up(nb::handle to_learn, nb::handle after) {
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
    for (nb::handle leaf : leaves) setattr(leaf, PYGLUE_ID("output"), nb::none());
}

nb::object maker_make(Args a) {
    enum { p_self, p_kwargs };
    nb::handle g = a.globals, self = a[p_self];
    nb::object kwargs = steal_checked(PyDict_Copy(a.raw(p_kwargs)));  // this call's parser keywords
    // 1. Options.
    // final_call is the learn's own option, never a parser keyword, whatever its value.
    nb::object final_call = lookup(kwargs, nb::str("final_call"));
    setattr(self, PYGLUE_ID("print"), final_call ? final_call : nb::none());
    if (final_call && PyDict_DelItemString(kwargs.ptr(), "final_call") < 0) pyglue::throw_pending();
    // 2. Set-up.
    nb::object after = nb::list();
    nb::object to_learn = global(g, PYGLUE_ID("OrderedDict"))();
    nb::object commands_copy = nb::list();
    {
        nb::object commands = getattr(self, PYGLUE_ID("commands"));
        if (truthy(commands)) commands_copy = steal_checked(PySequence_List(commands.ptr()));
    }
    // 3. Selection pass.
    nb::object leafs = getattr(self, PYGLUE_ID("leafs"));
    for (nb::handle leaf : leafs) {
        resolve_command(g, leaf);
        nb::object commands = getattr(self, PYGLUE_ID("commands"));
        if (truthy(commands)) {
            nb::object cmd = getattr(leaf, PYGLUE_ID("cmd"));
            if (!contains(commands, cmd)) continue;
            if (contains(commands_copy, cmd)) call_method(commands_copy, PYGLUE_ID("remove"), cmd);
        }
        bool made = getattr(leaf, PYGLUE_ID("_made")).ptr() == Py_True;
        if (made && !leaf_failed(leaf)) continue;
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
    try {
        // 6. Runs.
        if (truthy(to_learn)) run_parsers(g, self, to_learn, kwargs);
        // 7. Summary.
        if (truthy(getattr(self, PYGLUE_ID("print")))) call_method(self, PYGLUE_ID("summarize_show_commands"));
        // 8. Outputs of the other leaves.
        for (nb::handle leaf : after) {
            nb::object by_command = steal_checked(
                PyObject_GetItem(getattr(self, PYGLUE_ID("outputs")).ptr(), getattr(leaf, PYGLUE_ID("cmd")).ptr()));
            setattr(leaf, PYGLUE_ID("output"),
                steal_checked(PyObject_GetItem(by_command.ptr(), getattr(leaf, PYGLUE_ID("_str_kwargs")).ptr())));
        }
    } catch (...) {
        pyglue::translate_current_exception();  // interruptions included: they stop the learn all the same
        pyglue::cleanup_keeping_error([&] { leave_unlearnt(taken_up(to_learn, after)); });
        pyglue::throw_pending();
    }
    // 9. Making.
    nb::object invalid_dest = global(g, PYGLUE_ID("InvalidDest"));
    for (nb::handle leaf : taken_up(to_learn, after)) {
        if (leaf_failed(leaf)) continue;  // a run without output teaches nothing
        if (!attempt([&] { call_method(leaf, PYGLUE_ID("make")); })) leaf_failure(g, leaf, invalid_dest);
    }
    // 10. Schema check.
    if (truthy(getattr(self, PYGLUE_ID("print")))) call_method(self, PYGLUE_ID("_verify_schema"));
    return nb::none();
}

nb::object maker_verify_schema(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object parent = getattr(self, PYGLUE_ID("parent"));
    if (!attempt([&] { getattr(parent, PYGLUE_ID("schema")); })) {
        if (!pending_is_exception()) pyglue::throw_pending();
        PyErr_Clear();
        return nb::bool_(false);
    }
    if (truthy(getattr(self, PYGLUE_ID("attributes")))) return nb::bool_(false);
    if (truthy(getattr(self, PYGLUE_ID("commands")))) return nb::bool_(false);
    nb::object keys = call_method(getattr(parent, PYGLUE_ID("schema")), PYGLUE_ID("keys"));
    for (nb::handle key : keys) {
        if (!PyUnicode_Check(key.ptr()))
            raise_new(PyExc_TypeError,
                      steal_checked(PyUnicode_FromFormat("attribute name must be string, not '%s'",
                                                         Py_TYPE(key.ptr())->tp_name)));
        nb::object learnt = pyglue::readable_attr(parent, key);
        if (!learnt) continue;
        nb::object schema = steal_checked(PyObject_GetItem(getattr(parent, PYGLUE_ID("schema")).ptr(), key.ptr()));
        call_method(global(a.globals, PYGLUE_ID("Schema"))(schema), PYGLUE_ID("validate"), learnt);
    }
    return nb::none();
}

// The outcome marker of a parser run that ended with `error` (empty output or a refused command), or null
// for any other error, which then stays pending.
nb::object marker_for(nb::handle g, nb::handle cmd) {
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
    if (!truthy(device)) device = getattr(leaf, PYGLUE_ID("device"));
    nb::object manager = getattr(getattr(leaf, PYGLUE_ID("parent")), PYGLUE_ID("context_manager"));
    // Parser keywords: the leaf's own, updated with its pooled keywords when it has any, else with the
    // call's.
    nb::object pcall_kwargs = getattr(leaf, PYGLUE_ID("pcall_kwargs"));
    nb::object keywords = new_dict();
    if (PyDict_Merge(keywords.ptr(), getattr(leaf, PYGLUE_ID("kwargs")).ptr(), 1) < 0) pyglue::throw_pending();
    nb::handle extra = truthy(pcall_kwargs) ? nb::handle(pcall_kwargs) : a[p_kwargs];
    if (PyDict_Merge(keywords.ptr(), extra.ptr(), 1) < 0) pyglue::throw_pending();

    nb::object cmd = getattr(leaf, PYGLUE_ID("cmd"));
    nb::object context;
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
    if (!marker) pyglue::throw_pending();
    return marker;
}

nb::object maker_send_cmd(Args a) {
    enum { p_self, p_leaf };
    nb::handle self = a[p_self], leaf = a[p_leaf];
    nb::object manager = call_method(getattr(leaf, PYGLUE_ID("device")), PYGLUE_ID("allocate"));
    nb::object result;
    pyglue::with_block(manager, [&](nb::handle connection) {
        result = call(getattr(self, PYGLUE_ID("_call_parser")), {leaf}, {{PYGLUE_ID("device"), connection}});
    });
    // A manager whose __exit__ swallowed the parser's error leaves no result.
    return result.is_valid() ? result : nb::none();
}

nb::object maker_reset(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    setattr(self, PYGLUE_ID("leafs"), nb::list());
    setattr(self, PYGLUE_ID("outputs"), new_dict());
    nb::object parent = getattr(self, PYGLUE_ID("parent"));
    for (nb::handle name : getattr(self, PYGLUE_ID("_keys"))) {
        if (PyObject_DelAttr(parent.ptr(), name.ptr()) < 0) {
            if (!pending_is_exception()) pyglue::throw_pending();
            PyErr_Clear();
        }
    }
    setattr(self, PYGLUE_ID("_keys"), nb::list());
    return nb::none();
}

nb::object maker_dict_to_obj(Args a) {
    enum { p_self, p_conf, p_struct_to_map, p_struct };
    nb::handle self = a[p_self];
    nb::object conf = nb::borrow(a[p_conf]);
    nb::handle struct_to_map = a[p_struct_to_map], structure = a[p_struct];
    nb::object nested = nb::list();
    if (truthy(structure)) {
        nb::object device = getattr(getattr(self, PYGLUE_ID("parent")), PYGLUE_ID("device"));
        setattr(self, PYGLUE_ID("device"), device);
        setattr(self, PYGLUE_ID("old_struct"), structure);
        conf = steal_checked(PyObject_GetItem(getattr(conf, PYGLUE_ID("device_attr")).ptr(), device.ptr()));
        nb::object devices = pyglue::readable_attr(conf, PYGLUE_ID("devices"));
        if (devices) call_method(devices, PYGLUE_ID("append"), device);
    }
    for (nb::handle pair : call_method(struct_to_map, PYGLUE_ID("items"))) {
        nb::object k = nb::borrow(nb::handle(pair)[0]), v = nb::borrow(nb::handle(pair)[1]);
        if (PyDict_Check(v.ptr()))
            append(nested, k);
        else if (PyObject_SetAttr(conf.ptr(), k.ptr(), v.ptr()) < 0)
            pyglue::throw_pending();
    }
    pyglue::RecursionGuard guard(" in dict_to_obj");
    guard.check();
    for (nb::handle name : nested) {
        nb::object sub = contains(getattr(self, PYGLUE_ID("old_struct")), name)
                             ? steal_checked(PyObject_GetAttr(conf.ptr(), name.ptr()))
                             : steal_checked(PyObject_GetItem(conf.ptr(), name.ptr()));
        nb::object level = steal_checked(PyObject_GetItem(struct_to_map.ptr(), name.ptr()));
        call(getattr(self, PYGLUE_ID("dict_to_obj")), {}, {{PYGLUE_ID("conf"), sub}, {PYGLUE_ID("struct_to_map"), level}});
    }
    return conf;
}

nb::object maker_summarize_show_commands(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object table = getattr(self, PYGLUE_ID("summary_table"));
    const char* keys[] = {"Executed Fine", "Not accepted", "Empty"};
    const char* titles[] = {"- Parsed commands", "- Commands not accepted on the device",
                            "- Commands with empty output"};
    nb::object groups[3];
    for (int i = 0; i < 3; ++i) groups[i] = steal_checked(PyObject_GetItem(table.ptr(), nb::str(keys[i]).ptr()));
    nb::object ops = getattr(getattr(getattr(self, PYGLUE_ID("parent")), PYGLUE_ID("__class__")), PYGLUE_ID("__name__"));
    nb::object summary =
        call(global(a.globals, PYGLUE_ID("Summary")), {},
             {{PYGLUE_ID("title"), format("Commands for learning feature '{ops}'", {{PYGLUE_ID("ops"), ops}})},
              {PYGLUE_ID("width"), nb::int_(150)}});
    nb::object add_message = getattr(summary, PYGLUE_ID("add_message"));
    for (int i = 0; i < 3; ++i) {
        if (!truthy(groups[i])) continue;
        call(add_message, {}, {{PYGLUE_ID("msg"), nb::str(titles[i])}});
        call_method(summary, PYGLUE_ID("add_sep_line"));
        for (nb::handle leaf : groups[i]) {
            nb::object cmd = getattr(leaf, PYGLUE_ID("cmd"));
            nb::object line = truthy(getattr(leaf, PYGLUE_ID("kwargs")))
                                  ? format("  cmd: {cmd}, arguments: {cmd_key}",
                                           {{PYGLUE_ID("cmd"), cmd}, {PYGLUE_ID("cmd_key"), getattr(leaf, PYGLUE_ID("_str_kwargs"))}})
                                  : format("  cmd: {cmd}", {{PYGLUE_ID("cmd"), cmd}});
            call(add_message, {}, {{PYGLUE_ID("msg"), line}});
        }
        call_method(summary, PYGLUE_ID("add_subtitle_line"));
    }
    call_method(summary, PYGLUE_ID("print"));
    call_method(self, PYGLUE_ID("reset_parameters"));
    return nb::none();
}

// ---- Leaf: construction and paths --------------------------------------------------------------

nb::object identity(Args a) {
    enum { p_value };
    return nb::borrow(a[p_value]);
}

// The canonical keyword text: {'a':1,'b':'x'} (names sorted, each name and value in its repr); empty without
// keywords.
nb::object keyword_text(nb::handle kwargs) {
    if (PyDict_GET_SIZE(kwargs.ptr()) == 0) return nb::str("");
    nb::object names = steal_checked(PyDict_Keys(kwargs.ptr()));
    if (PyList_Sort(names.ptr()) < 0) pyglue::throw_pending();
    nb::object pieces = nb::list();
    for (nb::handle name : names) {
        nb::object value = nb::borrow(PyDict_GetItemWithError(kwargs.ptr(), name.ptr()));
        if (!value) pyglue::throw_pending();
        // repr keeps the key unambiguous: 5 and "5" differ, and quotes inside a value are escaped.
        append(pieces, format("{y!r}:{s!r}", {{PYGLUE_ID("y"), name}, {PYGLUE_ID("s"), value}}));
    }
    nb::object joined = steal_checked(PyUnicode_Join(nb::str(",").ptr(), pieces.ptr()));
    return steal_checked(PyUnicode_FromFormat("{%U}", joined.ptr()));
}

// The constructor's check that a path is exactly a str (an assertion: skipped without assertions).
void check_text(nb::handle value, PyObject* field, const char* message) {
    if (!assertions_enabled() || Py_TYPE(value.ptr()) == &PyUnicode_Type) return;
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
    raise_new(PyExc_AssertionError, format(message, {{field, value}, {PYGLUE_ID("ty"), type}}));
}

nb::object leaf_init(Args a) {
    enum { p_self, p_parent, p_cmd, p_device, p_src, p_dest, p_attributes, p_outputs, p_keys, p_callables,
           p_action, p_command, p_kwargs };
    nb::handle g = a.globals, self = a[p_self];
    setattr(self, PYGLUE_ID("pcall_kwargs"), new_dict());
    setattr(self, PYGLUE_ID("cmd"), a[p_cmd]);
    setattr(self, PYGLUE_ID("command"), a[p_command]);
    setattr(self, PYGLUE_ID("device"), a[p_device]);
    nb::object kwargs = steal_checked(PyDict_Copy(a.raw(p_kwargs)));
    setattr(self, PYGLUE_ID("kwargs"), kwargs);
    setattr(self, PYGLUE_ID("_str_kwargs"), keyword_text(kwargs));
    setattr(self, PYGLUE_ID("outputs"), a[p_outputs]);
    setattr(self, PYGLUE_ID("_keys"), a[p_keys]);
    check_text(a[p_src], PYGLUE_ID("src"), "'Leaf' 'src' needs to be a 'str'. {src} is of type '{ty}'");
    setattr(self, PYGLUE_ID("dest"), a[p_dest]);
    setattr(self, PYGLUE_ID("src"), a[p_src]);
    setattr(self, PYGLUE_ID("parent"), a[p_parent]);
    setattr(self, PYGLUE_ID("_made"), nb::bool_(false));
    setattr(self, PYGLUE_ID("callables"), truthy(a[p_callables]) ? nb::borrow(a[p_callables]) : new_dict());
    check_text(a[p_dest], PYGLUE_ID("dest"), "'Leaf' 'dest' needs to be a 'str'. {dest} is of type '{ty}'");
    setattr(self, PYGLUE_ID("attributes"), a[p_attributes]);
    nb::handle action = a[p_action];
    setattr(self, PYGLUE_ID("action"), action.is_none() ? global(g, PYGLUE_ID("_identity")) : nb::borrow(action));
    return nb::none();
}

nb::object leaf_str_to_list(Args a) {
    enum { p_self, p_string };
    nb::handle g = a.globals;
    nb::object re = global(g, PYGLUE_ID("re"));
    nb::object findall = getattr(re, PYGLUE_ID("findall"));
    nb::object t = nb::borrow(a[p_string]);
    nb::object blank = nb::str(" ");
    // 1. Parenthesised pieces, blanked where they first occur.
    std::vector<std::pair<nb::object, Py_ssize_t>> pieces;
    for (nb::handle piece : call(findall, {nb::str("\\(.*?\\)"), t})) {
        Py_ssize_t at = PyUnicode_Find(t.ptr(), piece.ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) pyglue::throw_pending();
        pieces.emplace_back(nb::borrow(piece), at);
        nb::object blanks = steal_checked(PyNumber_Multiply(blank.ptr(), nb::int_(length(piece)).ptr()));
        t = steal_checked(PyUnicode_Replace(t.ptr(), piece.ptr(), blanks.ptr(), 1));
    }
    // 2. Bracketed keys holding blanks: blanks become "~" for the split.
    nb::object protected_keys = new_dict();
    for (nb::handle match : call(findall, {nb::str("[\\w]+\\s+[\\w]+.*?]"), t})) {
        nb::object original = steal_checked(PyUnicode_Replace(match.ptr(), nb::str("]").ptr(), nb::str("").ptr(), -1));
        nb::object tilde = steal_checked(PyUnicode_Replace(original.ptr(), blank.ptr(), nb::str("~").ptr(), -1));
        set_item(protected_keys, tilde, original);
        t = steal_checked(PyUnicode_Replace(t.ptr(), original.ptr(), tilde.ptr(), -1));
    }
    // 3. Brackets separate elements.
    t = steal_checked(PyUnicode_Replace(t.ptr(), nb::str("[").ptr(), blank.ptr(), -1));
    t = steal_checked(PyUnicode_Replace(t.ptr(), nb::str("]").ptr(), blank.ptr(), -1));
    // 4. The pieces go back where they were.
    for (auto& [piece, at] : pieces) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr()), size = length(piece);
        nb::object head = steal_checked(PyUnicode_Substring(t.ptr(), 0, at));
        nb::object tail = steal_checked(PyUnicode_Substring(t.ptr(), std::min(n, at + size), n));
        nb::object joined = steal_checked(PyUnicode_Concat(head.ptr(), piece.ptr()));
        t = steal_checked(PyUnicode_Concat(joined.ptr(), tail.ptr()));
    }
    // 5, 6. Split at whitespace; protected keys get their blanks back.
    nb::object queue = global(g, PYGLUE_ID("deque"))();
    nb::object parts = steal_checked(PyUnicode_Split(t.ptr(), nullptr, -1));
    for (nb::handle part : parts) {
        nb::object original = lookup(protected_keys, part);
        call_method(queue, PYGLUE_ID("append"), original ? nb::handle(original) : part);
    }
    return queue;
}

nb::object leaf_normalize(Args a) {
    enum { p_self, p_callables };
    nb::handle self = a[p_self], callables = a[p_callables];
    setattr(self, PYGLUE_ID("_made"), nb::bool_(true));
    setattr(self, PYGLUE_ID("src"), call_method(self, PYGLUE_ID("_str_to_list"), getattr(self, PYGLUE_ID("src"))));
    setattr(self, PYGLUE_ID("dest"), call_method(self, PYGLUE_ID("_str_to_list"), getattr(self, PYGLUE_ID("dest"))));
    if (truthy(callables)) {
        call_method(callables, PYGLUE_ID("update"), getattr(self, PYGLUE_ID("callables")));
        setattr(self, PYGLUE_ID("callables"), callables);
    }
    return nb::none();
}

// A parenthesised element compiled; a failure raises `type` with "'{item}' is not a valid regex
// expression" (or, for the multi-source walk, the same text without quotes), the compile error as cause.
nb::object compile_element(nb::handle g, nb::handle item, PyObject* type, const char* message, PyObject* field) {
    nb::object compiled;
    if (attempt([&] { compiled = compile_regex(g, item); })) return compiled;
    if (!pending_is_exception()) pyglue::throw_pending();
    pyglue::HandledError error;
    raise_new(type, format(message, {{field, item}}), error.value());
}

nb::object leaf_validate(Args a) {
    enum { p_self };
    nb::handle g = a.globals, self = a[p_self];
    nb::object structure = nb::list();
    nb::object attributes = getattr(self, PYGLUE_ID("attributes"));
    if (!truthy(attributes)) return nb::bool_(true);
    nb::object any_pattern = nb::str("(.*)");
    for (nb::handle requested : attributes) {
        nb::object elements = call_method(self, PYGLUE_ID("_str_to_list"), requested);
        nb::object dest = getattr(self, PYGLUE_ID("dest"));
        Py_ssize_t count = std::min(length(elements), length(dest));
        bool rejected = false;
        for (Py_ssize_t i = 0; i < count && !rejected; ++i) {
            nb::object r = steal_checked(PySequence_GetItem(elements.ptr(), i));
            nb::object d = steal_checked(PySequence_GetItem(dest.ptr(), i));
            if (starts_with(d, "{"))
                d = call(getattr(d, PYGLUE_ID("format")), {}, {{PYGLUE_ID("self"), getattr(self, PYGLUE_ID("parent"))}});
            if (equal(r, d)) {
                append(structure, format("[{atts}]", {{PYGLUE_ID("atts"), r}}));
            } else if (starts_with(r, "(")) {
                nb::object pattern = compile_element(g, r, PyExc_ValueError, "'{atts}' is not a valid regex expression",
                                                     PYGLUE_ID("atts"));
                if (!starts_with(d, "("))
                    rejected = call_method(pattern, PYGLUE_ID("match"), d).is_none();
                else
                    rejected = !equal(r, any_pattern);
            } else if (starts_with(d, "(?P")) {
                nb::object pattern = compile_element(g, d, PyExc_ValueError, "'{att}' is not a valid regex expression",
                                                     PYGLUE_ID("att"));
                if (!call_method(pattern, PYGLUE_ID("match"), r).is_none()) {
                    // Narrowing: the requested key replaces the pattern in dest and in src.
                    nb::object at = call_method(dest, PYGLUE_ID("index"), d);
                    set_item(dest, at, r);
                    nb::object src = getattr(self, PYGLUE_ID("src"));
                    nb::object position;
                    if (!attempt([&] { position = call_method(src, PYGLUE_ID("index"), d); })) {
                        if (!pending_is_exception()) pyglue::throw_pending();
                        pyglue::HandledError missing;
                        raise_new(PyExc_ValueError,
                                  format("'{att}' does not exists in 'src' {src}",
                                         {{PYGLUE_ID("att"), d}, {PYGLUE_ID("src"), src}}),
                                  missing.value());
                    }
                    set_item(src, position, r);
                } else {
                    nb::object names = brace_names(g, d);
                    rejected = !(length(names) == 1 &&
                                 contains(getattr(self, PYGLUE_ID("callables")), nb::handle(PyList_GET_ITEM(names.ptr(), 0))));
                }
            } else {
                rejected = true;
            }
        }
        if (!rejected && length(elements) <= length(getattr(self, PYGLUE_ID("dest"))))
            return steal_checked(PyUnicode_Join(nb::str("").ptr(), structure.ptr()));
    }
    return nb::none();
}

nb::object leaf_get_regex_groups(Args a) {
    enum { p_self, p_items };
    nb::handle g = a.globals;
    nb::object groups = steal_checked(PySet_New(nullptr));
    for (nb::handle item : a[p_items]) {
        if (!starts_with(item, "(?P")) continue;
        nb::object compiled = compile_element(g, item, PyExc_ValueError, "'{item}' is not a valid regex expression",
                                              PYGLUE_ID("item"));
        if (PySet_Add(groups.ptr(), first_group(compiled).ptr()) < 0) pyglue::throw_pending();
    }
    return groups;
}

// ---- Leaf: the source walks --------------------------------------------------------------------

// mapping[key]; any ordinary failure raises `type` with `message` filled with the key (as `field`) and the
// mapping (as `out`), raised while the lookup failure is handled.
nb::object item_of(nb::handle mapping, nb::handle key, PyObject* type, const char* message, PyObject* field) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        if (!PyErr_Occurred()) {
            nb::object args = nb::make_tuple(key);
            PyErr_SetObject(PyExc_KeyError, args.ptr());
        }
    } else {
        PyObject* value = PyObject_GetItem(mapping.ptr(), key.ptr());
        if (value) return nb::steal(value);
    }
    if (!pending_is_exception()) pyglue::throw_pending();
    pyglue::HandledError failure;
    raise_new(type, format(message, {{field, key}, {PYGLUE_ID("out"), mapping}}));
}

bool is_deque(nb::handle g, nb::handle obj) {
    PyObject* deque = PyDict_GetItemWithError(g.ptr(), PYGLUE_ID("deque"));
    if (!deque && PyErr_Occurred()) pyglue::throw_pending();
    return deque && reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == deque;
}

nb::object single_src(nb::handle g, nb::handle self, nb::handle output, nb::handle src, nb::handle option) {
    if (PyList_CheckExact(src.ptr())) {
        if (PyList_GET_SIZE(src.ptr()) == 0) return nb::borrow(output);
    } else if (!is_deque(g, src) && equal(src, nb::list())) {
        return nb::borrow(output);
    }
    nb::object current = nb::borrow(output);
    Py_ssize_t position = 0;
    for (nb::handle element : src) {
        ++position;
        if (starts_with(element, "(")) {
            // The multi-source walk takes over with the elements after this one.
            nb::object all = steal_checked(PySequence_List(src.ptr()));
            nb::object after = steal_checked(PyList_GetSlice(all.ptr(), position, PY_SSIZE_T_MAX));
            nb::object rest = global(g, PYGLUE_ID("deque"))(after);
            return call(getattr(self, PYGLUE_ID("_parse_multi_src")), {element, current},
                        {{PYGLUE_ID("option"), option}, {PYGLUE_ID("src"), rest}});
        }
        if (starts_with(element, "{")) {
            if (!contains(element, nb::str("self.")))
                raise_new(PyExc_TypeError,
                          format("Attribute substitution is only possible for 'self' object, not for '{item}' object",
                                 {{PYGLUE_ID("item"), element}}));
            nb::object key =
                call(getattr(element, PYGLUE_ID("format")), {}, {{PYGLUE_ID("self"), getattr(self, PYGLUE_ID("parent"))}});
            current = item_of(current, key, PyExc_KeyError, "{value} is not a valid key for {out}", PYGLUE_ID("value"));
        } else {
            current = item_of(current, element, PyExc_NameError, "Cannot find '{item}' in '{out}'", PYGLUE_ID("item"));
        }
    }
    return current;
}

nb::object leaf_parse_single_src(Args a) {
    enum { p_self, p_output, p_src, p_option };
    return single_src(a.globals, a[p_self], a[p_output], a[p_src], a[p_option]);
}

nb::object option_init(Args a);
nb::object options_create_branch(Args a);

// Whether `options.create_branch` and the AttributeOption it builds are still the module's own, so a
// branch record can be made directly.
bool own_branch_records(nb::handle g, nb::handle options) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(options.ptr())) != options_type) return false;
    if (!method_is_own(options, PYGLUE_ID("create_branch"), pyglue::adapt<options_create_branch>)) return false;
    nb::object cls = global(g, PYGLUE_ID("AttributeOption"));
    if (cls.ptr() != option_type) return false;
    PyObject* init = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(option_type)->tp_dict, PYGLUE_ID("__init__"));
    if (!init && PyErr_Occurred()) pyglue::throw_pending();
    return init && pyglue::is_function(init) && pyglue::function_impl(init) == pyglue::adapt<option_init>;
}

// AttributeOption(var, key) with its output set, made as the class's own constructor makes it.
nb::object new_branch(nb::handle g, nb::handle var, nb::handle key, nb::handle output) {
    static PyObject* empty = PyTuple_New(0);
    nb::object branch = steal_checked(
        PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(option_type), empty, nullptr));
    nb::object deque = global(g, PYGLUE_ID("deque"));
    nb::object variables = steal_checked(PyObject_CallOneArg(deque.ptr(), nb::make_tuple(var).ptr()));
    nb::object keys = steal_checked(PyObject_CallOneArg(deque.ptr(), nb::make_tuple(key).ptr()));
    setattr(branch, PYGLUE_ID("variables"), variables);
    setattr(branch, PYGLUE_ID("key"), keys);
    setattr(branch, PYGLUE_ID("output"), output);
    return branch;
}

nb::object multi_src(nb::handle g, nb::handle self, nb::handle item, nb::handle output, nb::handle src) {
    // Each regular-expression element of the path walks one level deeper through _parse_single_src.
    pyglue::RecursionGuard guard(" while walking a source path");
    guard.check();
    Py_ssize_t value_branches = 0;
    nb::object pattern =
        compile_element(g, item, PyExc_Exception, "{item} is not a valid regex expression", PYGLUE_ID("item"));
    nb::object var = first_group(pattern);
    nb::object options = global(g, PYGLUE_ID("AttributesOptions"))();
    nb::object pairs;
    if (!attempt([&] { pairs = call_method(output, PYGLUE_ID("items")); })) {
        // Not a mapping: the value itself (or what the rest of the path gives from it) is the branch key.
        if (!pending_is_exception()) pyglue::throw_pending();
        PyErr_Clear();
        nb::object walked = call_method(self, PYGLUE_ID("_parse_single_src"), output, src);
        call(getattr(options, PYGLUE_ID("create_branch")), {}, {{PYGLUE_ID("var"), var}, {PYGLUE_ID("key"), walked}});
        nb::object last = steal_checked(PySequence_GetItem(getattr(options, PYGLUE_ID("items")).ptr(), -1));
        setattr(last, PYGLUE_ID("output"), nb::str("__remove__"));
        return options;
    }
    nb::object names = brace_names(g, item);
    bool by_callable = length(names) == 1;
    bool own_branches = own_branch_records(g, options);
    nb::object match = getattr(pattern, PYGLUE_ID("match"));
    bool own_walk = method_is_own(self, PYGLUE_ID("_parse_single_src"), pyglue::adapt<leaf_parse_single_src>);
    nb::object walk = own_walk ? nb::object() : getattr(self, PYGLUE_ID("_parse_single_src"));
    nb::object options_class = global(g, PYGLUE_ID("AttributesOptions"));
    nb::object create_branch = getattr(options, PYGLUE_ID("create_branch"));
    nb::object items = getattr(options, PYGLUE_ID("items"));
    nb::object none = nb::none();

    auto visit = [&](nb::handle key, nb::handle value) {
        nb::object chosen;
        if (by_callable) {
            nb::handle name = PyList_GET_ITEM(names.ptr(), 0);
            nb::object callables = getattr(self, PYGLUE_ID("callables"));
            if (!contains(callables, name))
                raise_new(PyExc_ValueError, format("'{reg}' is not defined in 'callables' dictionary",
                                                   {{PYGLUE_ID("reg"), name}}));
            chosen = call(steal_checked(PyObject_GetItem(callables.ptr(), name.ptr())), {key});
        } else {
            nb::object key_text = steal_checked(PyObject_Str(key.ptr()));
            chosen = call(match, {key_text}).is_none() ? none : nb::borrow(key);
        }
        if (chosen.is_none()) return;
        nb::object result;
        bool ok = attempt([&] { result = own_walk ? single_src(g, self, value, src, none) : call(walk, {value, src}); });
        if (!ok) {
            // A key the walk cannot follow gives no branch; a bad value or a destination that cannot hold
            // the branches (from any depth) fails the leaf, whatever InvalidDest derives from.
            if (!pending_is_exception() || PyErr_ExceptionMatches(PyExc_ValueError) ||
                PyErr_ExceptionMatches(global(g, PYGLUE_ID("InvalidDest")).ptr()))
                pyglue::throw_pending();
            PyErr_Clear();
            return;
        }
        if (pyglue::is_instance(result, options_class)) {
            for (nb::handle branch : getattr(result, PYGLUE_ID("items"))) {
                call_method(getattr(branch, PYGLUE_ID("variables")), PYGLUE_ID("appendleft"), var);
                call_method(getattr(branch, PYGLUE_ID("key")), PYGLUE_ID("appendleft"), chosen);
                append(items, branch);
            }
        } else {
            if (own_branches) {
                append(items, new_branch(g, var, chosen, result));
            } else {
                call(create_branch, {}, {{PYGLUE_ID("var"), var}, {PYGLUE_ID("key"), chosen}});
                nb::object last = steal_checked(PySequence_GetItem(items.ptr(), -1));
                setattr(last, PYGLUE_ID("output"), result);
            }
            ++value_branches;
        }
    };
    if (PyDict_CheckExact(output.ptr())) {
        // The walk below a key never changes the output, so the dict can be walked in place.
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(output.ptr(), &pos, &key, &value)) {
            nb::object k = nb::borrow(key), v = nb::borrow(value);
            visit(k, v);
        }
    } else {
        for (nb::handle pair : pairs) {
            nb::object p = nb::borrow(pair);
            visit(p[0], p[1]);
        }
    }
    if (contains(getattr(self, PYGLUE_ID("monitor_groups")), var) && value_branches > 1 && length(items) > 1) {
        nb::object message = format(
            "'{var}' was not provided in 'dest' but was provided in 'src'. This is only valid if '{var}' only "
            "returned one branch of value, but it has {n} branches",
            {{PYGLUE_ID("var"), var}, {PYGLUE_ID("n"), nb::int_(length(items))}});
        raise_new(global(g, PYGLUE_ID("InvalidDest")).ptr(), message);
    }
    return options;
}

nb::object leaf_parse_multi_src(Args a) {
    enum { p_self, p_item, p_output, p_src, p_option };
    return multi_src(a.globals, a[p_self], a[p_item], a[p_output], a[p_src]);
}

// ---- Leaf: destination building ---------------------------------------------------------------

// The entry of a branch's key list at the first position of `var` among its variables.
nb::object key_value(nb::handle branch, nb::handle var) {
    nb::object at = call_method(getattr(branch, PYGLUE_ID("variables")), PYGLUE_ID("index"), var);
    return steal_checked(PyObject_GetItem(getattr(branch, PYGLUE_ID("key")).ptr(), at.ptr()));
}

// Drop the branches whose key value for the element's group does not fit the element.
void prune(nb::handle g, nb::handle self, nb::handle element, nb::handle correct_output) {
    nb::object pattern =
        compile_element(g, element, PyExc_ValueError, "'{item}' is not a valid regex expression", PYGLUE_ID("item"));
    nb::object var = first_group(pattern);
    nb::object names = brace_names(g, element);
    nb::object match = getattr(pattern, PYGLUE_ID("match"));
    nb::object snapshot = steal_checked(PySequence_List(correct_output.ptr()));
    nb::object kept = nb::list();
    Py_ssize_t count = PyList_GET_SIZE(snapshot.ptr()), visited = 0;
    // The branches dropped so far leave the caller's list even when a later branch fails.
    auto commit = [&] {
        nb::object rest = steal_checked(PyList_GetSlice(snapshot.ptr(), visited, count));
        nb::object now = steal_checked(PySequence_Concat(kept.ptr(), rest.ptr()));
        nb::object everything = steal_checked(PySlice_New(nullptr, nullptr, nullptr));
        if (PyObject_SetItem(correct_output.ptr(), everything.ptr(), now.ptr()) < 0) pyglue::throw_pending();
    };
    bool ok = attempt([&] {
        for (; visited < count; ++visited) {
            nb::handle branch = PyList_GET_ITEM(snapshot.ptr(), visited);
            nb::object variables = getattr(branch, PYGLUE_ID("variables"));
            if (!contains(variables, var))
                raise_new(PyExc_ValueError, format("'{var}' is not in the possible group of choice: '{variables}'",
                                                   {{PYGLUE_ID("var"), var}, {PYGLUE_ID("variables"), variables}}));
            nb::object value = key_value(branch, var);
            nb::object test;
            if (length(names) == 1) {
                nb::handle name = PyList_GET_ITEM(names.ptr(), 0);
                if (!contains(getattr(self, PYGLUE_ID("callables")), name))
                    raise_new(PyExc_ValueError, format("'{reg}' is not defined in 'callables' dictionary",
                                                       {{PYGLUE_ID("reg"), name}}));
                test = value;
            } else {
                test = call(match, {steal_checked(PyObject_Str(value.ptr()))});
            }
            if (!test.is_none()) append(kept, branch);
        }
    });
    if (ok) {
        commit();
        return;
    }
    nb::object error = pyglue::fetch_error();
    commit();
    pyglue::restore_error(error);
    pyglue::throw_pending();
}

// The destination trees of one build: one (key path, leaf value) per remaining branch, in branch order.
struct BranchTrees {
    nb::handle g, cmd;
    std::vector<std::pair<nb::object, nb::object>> entries;

    // The trees as _list_to_dict (the module global) makes them.
    nb::object trees(bool own) const {
        nb::object made = nb::list();
        for (auto& [path, value] : entries) append(made, one_path_tree(g, own, path, value, cmd));
        return made;
    }
};

// A value placed by the module's own _list_to_dict, made as a deep copy of its tree would make it: the
// CmdDicts of the tree are new objects nobody else holds, so only the values that are not atomic need
// copying (through one memo, as one deepcopy of the tree would).  When a copy fails the value stays as it
// is, as the copy of the whole tree would have failed.
nb::object adopted(nb::handle g, nb::handle value) {
    DeepCopy copy(g);
    std::vector<std::pair<nb::object, nb::object>> places;  // (node, key) whose value needs a copy
    std::vector<nb::object> originals;
    if (!PyDict_Check(value.ptr())) {
        if (DeepCopy::atomic(value.ptr())) return nb::borrow(value);
        nb::object copied;
        if (attempt([&] { copied = copy(value); })) return copied;
        if (!pending_is_exception()) pyglue::throw_pending();
        PyErr_Clear();
        return nb::borrow(value);
    }
    std::vector<nb::object> pending{nb::borrow(value)};
    while (!pending.empty()) {
        nb::object node = pending.back();
        pending.pop_back();
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(node.ptr(), &pos, &key, &item)) {
            if (reinterpret_cast<PyObject*>(Py_TYPE(item)) == cmd_dict_type) {
                pending.push_back(nb::borrow(item));
            } else if (!DeepCopy::atomic(item)) {
                places.emplace_back(node, nb::borrow(key));
                originals.push_back(nb::borrow(item));
            }
        }
    }
    for (auto& item : originals) {
        if (!attempt([&] { item = copy(item); })) {
            if (!pending_is_exception()) pyglue::throw_pending();
            PyErr_Clear();
            return nb::borrow(value);
        }
    }
    for (size_t i = 0; i < originals.size(); ++i) set_item(places[i].first, places[i].second, originals[i]);
    return nb::borrow(value);
}

// merge_into(tree, the tree of one key path and leaf value), without making that tree: the path is walked
// in `tree`, a level missing there is made as _list_to_dict would make it, and the value is placed (a
// mapping as its keep_going tree) or compared as the merge would.
void merge_path(nb::handle g, nb::handle tree, nb::handle path, nb::handle value, nb::handle cmd) {
    nb::object keys = steal_checked(PySequence_List(path.ptr()));
    Py_ssize_t count = PyList_GET_SIZE(keys.ptr());
    if (count == 0) return;
    nb::object level = nb::borrow(tree);
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle key = PyList_GET_ITEM(keys.ptr(), i);
        bool last = i == count - 1;
        PyObject* held = PyDict_GetItemWithError(level.ptr(), key.ptr());
        if (!held && PyErr_Occurred()) pyglue::throw_pending();
        if (!last) {
            if (!held) {
                nb::object sub = new_cmd_dict(g);
                set_item(level, key, sub);
                level = sub;
            } else if (PyDict_Check(held)) {
                level = nb::borrow(held);
            } else {
                // The merge compares a value with the level it would bring: equal, nothing changes.
                nb::object chain = one_path_tree(g, true, nb::handle(steal_checked(PyList_GetSlice(keys.ptr(), i + 1, count))),
                                                 value, cmd);
                if (!equal(held, chain)) merge_conflict(key, held);
                return;
            }
            continue;
        }
        nb::object placed = PyDict_Check(value.ptr()) ? keep_going_tree(g, value, cmd) : nb::borrow(value);
        if (!held) {
            set_item(level, key, adopted(g, placed));
            if (!PyDict_Check(value.ptr())) set_item(getattr(level, PYGLUE_ID("leaf_dict")), key, cmd);
        } else if (PyDict_Check(held) && PyDict_Check(placed.ptr())) {
            merge_into(held, adopted(g, placed));
        } else if (!equal(held, placed)) {
            merge_conflict(key, held);
        }
    }
}

// Merge the per-branch trees into one, as the sequence merged = _merge_dict(deepcopy(tree), merged)
// over the trees in order does: the later branch's keys first at every level.  With the module's own
// tree functions, merging every (adopted) tree, the last first, into one accumulator gives the same keys,
// order, values and recorded commands in linear time; when that meets a conflict, the sequence itself
// runs on trees made anew, so the error is the same one.
nb::object merge_branches(const BranchTrees& branches) {
    nb::handle g = branches.g;
    bool own = is_own(g, PYGLUE_ID("_list_to_dict"), pyglue::adapt<list_to_dict>);
    auto sequence = [&]() {
        nb::object merged = new_dict();
        for (nb::handle tree : branches.trees(own)) {
            nb::object copy;
            if (!attempt([&] { copy = deep_copy(g, tree); })) {
                if (!pending_is_exception()) pyglue::throw_pending();
                PyErr_Clear();
                copy = nb::borrow(tree);
            }
            merged = merge(g, copy, merged);
        }
        return merged;
    };
    bool fresh = own && is_own(g, PYGLUE_ID("keep_going"), pyglue::adapt<keep_going>) &&
                 is_own(g, PYGLUE_ID("_merge_dict"), pyglue::adapt<merge_dict>) &&
                 global(g, PYGLUE_ID("CmdDict")).ptr() == cmd_dict_type;
    if (!fresh || branches.entries.empty()) return sequence();
    nb::object merged = new_cmd_dict(g);
    bool ok = attempt([&] {
        for (size_t i = branches.entries.size(); i-- > 0;) {
            auto& [path, value] = branches.entries[i];
            merge_path(g, merged, path, value, branches.cmd);
        }
    });
    if (ok) return merged;
    if (!pending_is_exception()) pyglue::throw_pending();
    PyErr_Clear();
    return sequence();
}

nb::object build_dest(nb::handle g, nb::handle self, nb::handle dest, nb::handle output) {
    bool branches = pyglue::is_instance(output, global(g, PYGLUE_ID("AttributesOptions")));
    nb::object outputs = nb::list(), temp = nb::list(), correct_output;
    if (!branches) {
        append(outputs, output);
        append(temp, nb::list());
    } else {
        correct_output = getattr(output, PYGLUE_ID("items"));
        if (equal(correct_output, nb::list()))
            raise_new(PyExc_Exception, format("No matching output for '{dest}'", {{PYGLUE_ID("dest"), dest}}));
        for (nb::handle element : dest)
            if (starts_with(element, "(?")) prune(g, self, element, correct_output);
        for (nb::handle branch : correct_output) {
            append(outputs, getattr(branch, PYGLUE_ID("output")));
            append(temp, nb::list());
        }
    }
    nb::object action = getattr(self, PYGLUE_ID("action"));
    bool plain_action = pyglue::is_function(action.ptr()) && pyglue::function_impl(action.ptr()) == pyglue::adapt<identity>;
    auto act = [&](nb::handle value) { return plain_action ? nb::borrow(value) : call(action, {value}); };
    nb::object remove = nb::str("__remove__");

    Py_ssize_t count = length(dest);
    if (count == 0) {
        if (!branches) return act(output);
        if (length(correct_output) > 1)
            raise_new(global(g, PYGLUE_ID("InvalidDest")).ptr(),
                      nb::str("The output contains more than 1 branch, but no regex was provided in the dest"));
        nb::object branch = steal_checked(PySequence_GetItem(correct_output.ptr(), 0));
        nb::object value = getattr(branch, PYGLUE_ID("output"));
        // A branch found where a mapping was expected carries its value as its last key.
        if (equal(value, remove)) value = steal_checked(PySequence_GetItem(getattr(branch, PYGLUE_ID("key")).ptr(), -1));
        return act(value);
    }

    nb::object cmd = getattr(self, PYGLUE_ID("cmd"));
    BranchTrees branches_trees{g, cmd, {}};
    Py_ssize_t index = 0;
    for (nb::handle element : dest) {
        bool last = index++ == count - 1;
        if (starts_with(element, "(?")) {
            nb::object pattern = compile_element(g, element, PyExc_Exception, "'{item}' is not a valid regex expression",
                                                 PYGLUE_ID("item"));
            nb::object var = first_group(pattern);
            if (!branches)
                raise_new(global(g, PYGLUE_ID("InvalidDest")).ptr(),
                          format("'{item}' in 'dest' takes the key of the group '{var}', but 'src' has no regex "
                                 "element to give one",
                                 {{PYGLUE_ID("item"), element}, {PYGLUE_ID("var"), var}}));
            Py_ssize_t i = 0;
            for (nb::handle branch : correct_output) {
                nb::handle path = PyList_GET_ITEM(temp.ptr(), i++);
                nb::object value = key_value(branch, var);
                if (!last) {
                    append(path, value);
                    continue;
                }
                nb::object branch_output = getattr(branch, PYGLUE_ID("output"));
                nb::object leaf_value;
                if (equal(branch_output, remove)) {
                    leaf_value = act(value);
                } else {
                    append(path, value);
                    leaf_value = act(branch_output);
                }
                branches_trees.entries.emplace_back(nb::borrow(path), leaf_value);
            }
            continue;
        }
        nb::object key = starts_with(element, "{")
                             ? call(getattr(element, PYGLUE_ID("format")), {}, {{PYGLUE_ID("self"), getattr(self, PYGLUE_ID("parent"))}})
                             : nb::borrow(element);
        Py_ssize_t paths = PyList_GET_SIZE(temp.ptr());
        for (Py_ssize_t i = 0; i < paths; ++i) {
            nb::handle path = PyList_GET_ITEM(temp.ptr(), i);
            append(path, key);
            if (last)
                branches_trees.entries.emplace_back(nb::borrow(path), act(PyList_GET_ITEM(outputs.ptr(), i)));
        }
    }
    return merge_branches(branches_trees);
}

nb::object leaf_build_dest(Args a) {
    enum { p_self, p_dest, p_output };
    return build_dest(a.globals, a[p_self], a[p_dest], a[p_output]);
}

nb::object leaf_make(Args a) {
    enum { p_self };
    nb::handle g = a.globals, self = a[p_self];
    nb::object src_groups = call_method(self, PYGLUE_ID("_get_regex_groups"), getattr(self, PYGLUE_ID("src")));
    nb::object dest_groups = call_method(self, PYGLUE_ID("_get_regex_groups"), getattr(self, PYGLUE_ID("dest")));
    setattr(self, PYGLUE_ID("monitor_groups"), steal_checked(PyNumber_Subtract(src_groups.ptr(), dest_groups.ptr())));
    nb::object found = call(getattr(self, PYGLUE_ID("_parse_single_src")), {getattr(self, PYGLUE_ID("output"))},
                            {{PYGLUE_ID("src"), getattr(self, PYGLUE_ID("src"))}});
    nb::object rest = global(g, PYGLUE_ID("deque"))(getattr(self, PYGLUE_ID("dest")));
    nb::object name = call_method(rest, PYGLUE_ID("popleft"));
    nb::object value =
        call(getattr(self, PYGLUE_ID("_build_dest")), {}, {{PYGLUE_ID("dest"), rest}, {PYGLUE_ID("output"), found}});
    nb::object parent = getattr(self, PYGLUE_ID("parent"));
    nb::object keys = getattr(self, PYGLUE_ID("_keys"));
    nb::object current = pyglue::readable_attr(parent, name);
    if (!current) {
        setattr(parent, name.ptr(), value);
        append(keys, name);
        return nb::none();
    }
    if (!PyDict_Check(current.ptr()))
        raise_new(PyExc_ValueError,
                  format("'{value}' cannot be merged as it is not a dictionary but of type '{ty}'.",
                         {{PYGLUE_ID("value"), current}, {PYGLUE_ID("ty"), nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(current.ptr())))}}));
    if (!PyDict_Check(value.ptr()))
        raise_new(PyExc_ValueError,
                  format("'{ret}' cannot be merged as it is not a dictionary but of type '{ty}'.",
                         {{PYGLUE_ID("ret"), value}, {PYGLUE_ID("ty"), nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())))}}));
    bool ok = attempt([&] {
        nb::object merged = merge(g, deep_copy(g, current), value);
        setattr(parent, name.ptr(), merged);
        append(keys, name);
    });
    if (ok) return nb::none();
    if (!pending_is_exception()) pyglue::throw_pending();
    pyglue::HandledError failure;
    raise_new(PyExc_ValueError, format("Cannot set {key} to the object", {{PYGLUE_ID("key"), name}}), failure.value());
}

// ---- branch records ---------------------------------------------------------------------------

nb::object options_init(Args a) {
    enum { p_self };
    setattr(a[p_self], PYGLUE_ID("items"), nb::list());
    return nb::none();
}

nb::object options_create_branch(Args a) {
    enum { p_self, p_var, p_key };
    nb::object branch = call(global(a.globals, PYGLUE_ID("AttributeOption")), {a[p_var], a[p_key]});
    append(getattr(a[p_self], PYGLUE_ID("items")), branch);
    return nb::none();
}

nb::object option_init(Args a) {
    enum { p_self, p_var, p_key };
    nb::object deque = global(a.globals, PYGLUE_ID("deque"));
    nb::object variables = deque(), key = deque();
    call_method(variables, PYGLUE_ID("append"), a[p_var]);
    call_method(key, PYGLUE_ID("append"), a[p_key]);
    setattr(a[p_self], PYGLUE_ID("variables"), variables);
    setattr(a[p_self], PYGLUE_ID("key"), key);
    setattr(a[p_self], PYGLUE_ID("output"), nb::none());
    return nb::none();
}

// The default action of a leaf: a module function, so leaves (and the features holding them) pickle.
void define_leaf_action(pyglue::Module& mod) {
    mod.def({"_identity", "(value)", pyglue::adapt<identity>, "Return the value unchanged."});
}

void define_keyword_expansion(pyglue::Module& mod) {
    mod.def({"_product_dict", "(dicts)", pyglue::adapt<product_dict>});
}

void define_trees(pyglue::Module& mod) {
    mod.def({"_merge_dict", "(a, b, path=None)", pyglue::adapt<merge_dict>,
             "merges b into a for as many level as there is"});

    pyglue::ClassBuilder cmd_dict(mod, "CmdDict", nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))));
    cmd_dict.def({"__init__", "(self, *args, **kwargs)", pyglue::adapt<cmd_dict_init>});
    cmd_dict_type = cmd_dict.finish().release().ptr();  // kept for the life of the process

    mod.def({"keep_going", "(output, cmd)", pyglue::adapt<keep_going>,
             "Recursively loop over the dict until we reach the deepest level\n"
             "then we assing the cmd to the dictionary keys."});
    mod.def({"_list_to_dict", "(path, output, cmd)", pyglue::adapt<list_to_dict>,
             "From a list create a dictionary structure\n\nLast value of the list is the value of the dictionary"});
}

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

void define_leaf(pyglue::Module& mod) {
    pyglue::ClassBuilder leaf(mod, "Leaf", nb::handle(), "Object mentioning where to take the information and where to store it");
    leaf.def({"__init__",
              "(self, *, parent, cmd, device, src, dest, attributes, outputs, keys=None, callables=None, action=None, "
              "command='', **kwargs)",
              pyglue::adapt<leaf_init>})
        .def({"_str_to_list", "(self, string)", pyglue::adapt<leaf_str_to_list>})
        .def({"_validate", "(self)", pyglue::adapt<leaf_validate>})
        .def({"_normalize", "(self, callables)", pyglue::adapt<leaf_normalize>})
        .def({"_get_regex_groups", "(self, items)", pyglue::adapt<leaf_get_regex_groups>})
        .def({"make", "(self)", pyglue::adapt<leaf_make>})
        .def({"_build_dest", "(self, dest, output)", pyglue::adapt<leaf_build_dest>})
        .def({"_parse_single_src", "(self, output, src, option=None)", pyglue::adapt<leaf_parse_single_src>})
        .def({"_parse_multi_src", "(self, item, output, src, option)", pyglue::adapt<leaf_parse_multi_src>});
    leaf.finish();
}

void define_branch_records(pyglue::Module& mod) {
    pyglue::ClassBuilder options(mod, "AttributesOptions");
    options.def({"__init__", "(self)", pyglue::adapt<options_init>})
        .def({"create_branch", "(self, var, key)", pyglue::adapt<options_create_branch>});
    options_type = options.finish().release().ptr();  // kept for the life of the process

    pyglue::ClassBuilder option(mod, "AttributeOption");
    option.def({"__init__", "(self, var, key)", pyglue::adapt<option_init>});
    option_type = option.finish().release().ptr();
}

}  // namespace makermod
