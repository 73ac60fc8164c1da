// quarl.utils.dotreach: key-path text split into dictionary keys (str_to_list), the check that the
// regular-expression keys of a key path compile (structure_verifier), and loading of an attribute
// named by dotted text, through the device's abstraction lookup for abstraction packages
// (load_attribute).
#include "pyglue/pyglue.hpp"

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::add;
using pyglue::global;
using pyglue::str_of;
using pyglue::truthy;
using pyglue::steal_checked;

// With the default count of -1 every occurrence is replaced; str_to_list passes 1 when it masks,
// so that one match blanks one place only.
nb::object replace(nb::handle s, nb::handle old, nb::handle repl, Py_ssize_t count = -1) {
    return steal_checked(PyUnicode_Replace(s.ptr(), old.ptr(), repl.ptr(), count));
}

// s[start:end] with Python's clamping.
nb::object slice(nb::handle s, Py_ssize_t start, Py_ssize_t end) {
    // The length macro does no type check, so `s` must already be a str. Negative bounds count
    // from the end, and an end before the start gives empty text. An end of PY_SSIZE_T_MAX means
    // "to the end": on five characters, start 3 gives characters 3 and 4.
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    if (start < 0) start = std::max<Py_ssize_t>(0, start + n);
    if (end < 0) end = std::max<Py_ssize_t>(0, end + n);
    start = std::min(start, n);
    end = std::max(start, std::min(end, n));
    return steal_checked(PyUnicode_Substring(s.ptr(), start, end));
}

// int(text) in base 10, or a null handle (no error pending) when the text holds no integer.
nb::object to_int_or_null(nb::handle piece) {
    // Python's own integer rules apply, so "-1" and "1_0" become -1 and 10.
    PyObject* value = PyLong_FromUnicodeObject(piece.ptr(), 10);
    if (value) return nb::steal(value);
    // Only ordinary errors mean "not an integer"; a KeyboardInterrupt, for one, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
    PyErr_Clear();
    return nb::object();
}

// ---- str_to_list ---------------------------------------------------------------------------------

PyObject* str_to_list(Args a) noexcept {
    enum { p_string };
    try {
        // The path is rewritten in steps that each keep its length, so offsets recorded early stay
        // valid until the regular expressions are put back. Traced: "[a][(.*)][0]" is masked to
        // "[a][    ][0]" with "(.*)" noted at 4, the brackets turn into blanks, "(.*)" returns to
        // 4..7, and the split gives "a", "(.*)" and the integer 0.
        nb::object re = global(a, PYGLUE_ID("re"));
        nb::object findall = re.attr("findall");
        nb::object string = nb::borrow(a[p_string]);
        // Regular-expression parts are masked with blanks so that brackets inside them survive the split.
        // The matches are held, not in a list: the module's `re` may give any iterable.
        pyglue::Held reg = pyglue::held_items(findall(nb::str(R"(\(.*?\))"), string));
        // Pairs of offset and original text, one for each masked regular expression.
        std::vector<std::pair<Py_ssize_t, nb::object>> reg_src;
        nb::object blank = nb::str(" ");
        for (nb::handle match : reg) {
            // The search can start at 0 each time because earlier matches are already blanked: a
            // repeated expression is found at its next place.
            Py_ssize_t p = PyUnicode_Find(string.ptr(), match.ptr(), 0, PY_SSIZE_T_MAX, 1);
            if (p == -2) pyglue::throw_pending();
            reg_src.emplace_back(p, nb::borrow(match));
            // The mask must be as long as the match, or every later offset would shift.
            nb::object masks = steal_checked(PySequence_Repeat(blank.ptr(), PyUnicode_GET_LENGTH(match.ptr())));
            string = replace(string, match, masks, 1);
        }
        // Multi-word keys inside brackets keep their blanks, as "~" while the text is split.
        nb::object tilde = nb::str("~"), close = nb::str("]"), open = nb::str("["), empty = nb::str("");
        nb::dict reg_space;
        // A match needs a closing bracket after its words, so "[b c]" stays one key while a bare
        // "a b" splits into two.
        reg = pyglue::held_items(findall(nb::str(R"([\(\w\)]+\s+[\(\w)\)]+.*?])"), string));
        for (nb::handle match : reg) {
            nb::object reg_item = replace(match, close, empty);
            nb::object new_item = replace(reg_item, blank, tilde);
            // Maps the split form back to the key: for "[b c]" the match is "b c]", stored as
            // "b~c" -> "b c".
            reg_space[new_item] = reg_item;
            string = replace(string, reg_item, new_item);
        }
        // Each bracket becomes exactly one blank, which separates the keys and still keeps the
        // offsets.
        string = replace(replace(string, open, blank), close, blank);
        for (auto& [p, r] : reg_src)
            string = add(add(slice(string, 0, p), r), slice(string, p + PyUnicode_GET_LENGTH(r.ptr()), PY_SSIZE_T_MAX));

        // A null separator splits on runs of whitespace and yields no empty pieces, so empty text
        // gives an empty deque.
        nb::object ret_list = steal_checked(PyUnicode_Split(string.ptr(), nullptr, -1));
        nb::object new_ret = global(a, PYGLUE_ID("deque"))();
        for (nb::handle piece_h : ret_list) {
            nb::object piece = nb::borrow(piece_h);
            // The result is a borrowed reference; null means either an absent key or a pending
            // error, hence the check below.
            PyObject* mapped = PyDict_GetItemWithError(reg_space.ptr(), piece.ptr());
            if (mapped) piece = nb::borrow(mapped);
            else if (PyErr_Occurred()) pyglue::throw_pending();
            int has_tilde = PyUnicode_Contains(piece.ptr(), tilde.ptr());
            if (has_tilde < 0) pyglue::throw_pending();
            // Reached when the piece is longer than the text that was matched: "[a-b c]" matches
            // only "b c]", so the piece "a-b~c" is not in reg_space and gets its blank back here.
            if (has_tilde) piece = replace(piece, tilde, blank);
            nb::object number = to_int_or_null(piece);
            new_ret.attr("append")(number.is_valid() ? number : piece);
        }
        return new_ret.release().ptr();
    } catch (...) {
        // The function is noexcept, so a C++ exception leaving it would end the process; it
        // becomes a Python error, signalled by the null return.
        pyglue::translate_current_exception();
        return nullptr;
    }
}

// ---- structure_verifier --------------------------------------------------------------------------

nb::object structure_verifier(Args a) {
    enum { p_string, p_data };
    nb::object keys = global(a, PYGLUE_ID("str_to_list"))(a[p_string]);
    nb::object compile = global(a, PYGLUE_ID("re")).attr("compile");
    nb::object open = nb::str("(");
    for (nb::handle key : keys) {
        // Integers and keys that do not begin with "(" are plain keys and are not compiled.
        if (!PyUnicode_Check(key.ptr()) || PyUnicode_Tailmatch(key.ptr(), open.ptr(), 0, PY_SSIZE_T_MAX, -1) != 1)
            continue;
        PyObject* compiled = PyObject_CallOneArg(compile.ptr(), key.ptr());
        if (!compiled) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
            // Holds the compile error so that it can be attached as the cause of the ValueError.
            pyglue::HandledError error;
            nb::object message = nb::str("'{}' is not a valid regex expression").format(key);
            pyglue::raise(pyglue::make_exception(nb::handle(PyExc_ValueError), message), error.value());
        }
        nb::object pattern = nb::steal(compiled).attr("pattern");
        int whole = PyObject_RichCompareBool(pattern.ptr(), nb::str("(.*)").ptr(), Py_EQ);
        if (whole < 0) pyglue::throw_pending();
        if (!whole) break;
    }
    return nb::none();
}

// ---- load_attribute ------------------------------------------------------------------------------

nb::object split(nb::handle obj, const char* sep) { return obj.attr("split")(nb::str(sep)); }

// Imports `pkg`, then follows the dotted names one attribute at a time from the module or, for an
// abstraction package, from a lookup built for the device.
nb::object load_from_package(const Args& a) {
    enum { p_pkg, p_attr_name, p_device };
    nb::handle pkg = a[p_pkg], attr_name = a[p_attr_name], device = a[p_device];
    nb::object parts = split(pkg, ".");
    // For "a.b.c" this is "c", the name under which the lookup knows the package.
    nb::object pkg_name = parts[nb::int_(-1)];
    nb::dict name_kw;
    name_kw["name"] = pkg;
    nb::object attribute = global(a, PYGLUE_ID("import_module"))(**name_kw);

    nb::object abstract = pyglue::optional_attr(attribute, PYGLUE_ID("__abstract_pkg"));
    if (!abstract) abstract = nb::none();

    // An empty attr_name names the package itself.  The names are held, not in a list: whatever split
    // gives, and an attribute lookup may empty any list holding a name.
    pyglue::Held items;
    // The type test comes first because the length macro is valid only for a str; other objects go
    // straight to their own split.
    if (!PyUnicode_Check(attr_name.ptr()) || PyUnicode_GET_LENGTH(attr_name.ptr()) != 0)
        items = pyglue::held_items(split(attr_name, "."));
    if (truthy(abstract)) {
        nb::dict packages;
        packages[pkg_name] = attribute;
        nb::dict kw;
        kw["packages"] = packages;
        attribute = global(a, PYGLUE_ID("Lookup")).attr("from_device")(device, **kw);
        // The walk now starts at the lookup rather than the module, so the package's own name must
        // come first: "a.b" with "c.D" is followed as b, c, D.
        items.insert(items.begin(), pkg_name);
    }

    for (const nb::object& item : items) {
        PyObject* found = PyObject_GetAttr(attribute.ptr(), item.ptr());
        if (found) {
            attribute = nb::steal(found);
            continue;
        }
        // A missing name fails with the interpreter's error, which names it; a lookup that says the device
        // has no abstraction of the name is reported as such.
        if (!PyErr_ExceptionMatches(PyExc_LookupError)) pyglue::throw_pending();
        pyglue::HandledError error;
        nb::object message = str_of(error.value());
        // The message text alone tells the two kinds of LookupError apart; one without this phrase
        // is re-raised as it was.
        int said = PyUnicode_Contains(message.ptr(), nb::str("abstraction package").ptr());
        if (said < 0) pyglue::throw_pending();
        if (said) {
            nb::object text = nb::str("Could not find {}.{} for device {}").format(pkg, attr_name, device.attr("name"));
            pyglue::raise(pyglue::make_exception(nb::handle(PyExc_LookupError), text));
        }
        error.reraise();
    }
    return attribute;
}

nb::object load_from_module(const Args& a) {
    enum { p_pkg, p_attr_name, p_device };
    // "a.b.c" gives the module path "a.b" and the name "c".
    auto [path, name] = pyglue::unpack_pair(a[p_attr_name].attr("rsplit")(nb::str("."), 1));
    nb::object mod = global(a, PYGLUE_ID("import_module"))(path);
    PyObject* found = PyObject_GetAttr(mod.ptr(), name.ptr());
    if (found) return nb::steal(found);
    // Only a missing attribute is reworded, with the original error as its cause; a failed import
    // has already left the function.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::throw_pending();
    pyglue::HandledError error;
    nb::object message = nb::str("Couldn't find '{}' in '{}'").format(name, mod);
    pyglue::raise(pyglue::make_exception(nb::handle(PyExc_AttributeError), message), error.value());
}

nb::object load_attribute(Args a) {
    enum { p_pkg, p_attr_name, p_device };
    // None or empty text for `pkg` selects the module form, where the device plays no part. Both
    // helpers index the same arguments, so their enums must keep the order of the registered
    // signature.
    if (truthy(a[p_pkg])) return load_from_package(a);
    return load_from_module(a);
}

}  // namespace

PYGLUE_MODULE(dotreach, m) {
    pyglue::Module mod(m);
    // The functions above fetch these objects by name through global(), so the names here must
    // match the ones they ask for.
    mod.attr("re", nb::module_::import_("re"));
    mod.attr("import_module", nb::module_::import_("importlib").attr("import_module"));
    mod.attr("deque", nb::module_::import_("collections").attr("deque"));
    mod.attr("Lookup", nb::module_::import_("quarl.abstract").attr("Lookup"));

    mod.def({"load_attribute", "(pkg, attr_name, device=None)", pyglue::adapt<load_attribute>,
             "Load the attribute named by dotted text: below the package `pkg` (through the device's\n"
             "abstraction lookup when the package is an abstraction package), or, without `pkg`, the last\n"
             "part of `attr_name` from the module named by the rest."});
    // Registered without adapt: it already returns a raw PyObject* and translates its own
    // exceptions.
    mod.def({"str_to_list", "(string)", str_to_list,
             "Split key-path text ([a][b c][(re)][0] or a b) into its keys, a deque of texts and integers."});
    mod.def({"structure_verifier", "(string, data)", pyglue::adapt<structure_verifier>,
             "Raise ValueError when a regular-expression key of the key-path text does not compile."});
}
