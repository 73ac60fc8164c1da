// quarl.ops.base.maker: the Leaf, its construction, path texts, validation and regex groups, and the
// Leaf class with every method.
#include "maker.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace makermod {

// Builds a leaf from its source and destination paths and prepares those paths for extraction. The
// constructor stores both as text, and _normalize turns them into deques of elements through
// _str_to_list. _validate then compares requested attributes with the destination and may narrow a
// pattern to one key in both deques. _get_regex_groups supplies the group names that make compares
// between source and destination. Methods reach each other by attribute lookup on the object, and
// the class registration at the end binds them to their names.
nb::object identity(Args a) {
    enum { p_value };
    return nb::borrow(a[p_value]);
}

namespace {

// The canonical keyword text: {'a':1,'b':'x'} (names sorted, each name and value in its repr); empty without
// keywords.
nb::object keyword_text(nb::handle kwargs) {
    if (PyDict_GET_SIZE(kwargs.ptr()) == 0) return nb::str("");
    nb::object names = steal_checked(PyDict_Keys(kwargs.ptr()));
    // Sorting makes the text independent of the order in which the keywords were passed.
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
    // The leaf gets its own dict, so later changes to the caller's keywords do not alter it or
    // disagree with the text derived from it.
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
    // An empty or None value becomes a new dict, so membership tests and the update in _normalize
    // have a mapping to work with. A non-empty one is shared with the caller, not copied.
    setattr(self, PYGLUE_ID("callables"), truthy(a[p_callables]) ? nb::borrow(a[p_callables]) : new_dict());
    check_text(a[p_dest], PYGLUE_ID("dest"), "'Leaf' 'dest' needs to be a 'str'. {dest} is of type '{ty}'");
    setattr(self, PYGLUE_ID("attributes"), a[p_attributes]);
    nb::handle action = a[p_action];
    // The default is the module's _identity, which destination building recognises by its
    // implementation and then skips calling.
    setattr(self, PYGLUE_ID("action"), action.is_none() ? global(g, PYGLUE_ID("_identity")) : nb::borrow(action));
    return nb::none();
}

// Splits a path into a deque of elements. For "interface[(?P<name>.*)][state]" the piece
// "(?P<name>.*)" is found at 10 and replaced by 12 blanks, the brackets become blanks, the piece
// returns to position 10, and the split gives interface, (?P<name>.*) and state.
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
        // The search runs on the text with earlier pieces already blanked, so a second identical
        // piece is found at its own place and not at the first one's.
        Py_ssize_t at = PyUnicode_Find(t.ptr(), piece.ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) pyglue::throw_pending();
        pieces.emplace_back(nb::borrow(piece), at);
        // One blank per character keeps the length unchanged. Each later step before the split
        // also swaps single characters, so the recorded positions stay valid for putting the
        // pieces back.
        nb::object blanks = steal_checked(PyNumber_Multiply(blank.ptr(), nb::int_(length(piece)).ptr()));
        t = steal_checked(PyUnicode_Replace(t.ptr(), piece.ptr(), blanks.ptr(), 1));
    }
    // 2. Bracketed keys holding blanks: blanks become "~" for the split.
    nb::object protected_keys = new_dict();
    for (nb::handle match : call(findall, {nb::str("[\\w]+\\s+[\\w]+.*?]"), t})) {
        nb::object original = steal_checked(PyUnicode_Replace(match.ptr(), nb::str("]").ptr(), nb::str("").ptr(), -1));
        // For "[a b]" the match is "a b]", the original key is "a b" and the text gets "a~b",
        // which survives the whitespace split as one element.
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
    // A null separator splits at runs of whitespace, so the adjacent blanks left by "][" produce
    // no empty elements.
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
    // Both paths must still be text here, since _str_to_list searches them with a regex;
    // afterwards they are deques.
    setattr(self, PYGLUE_ID("src"), call_method(self, PYGLUE_ID("_str_to_list"), getattr(self, PYGLUE_ID("src"))));
    setattr(self, PYGLUE_ID("dest"), call_method(self, PYGLUE_ID("_str_to_list"), getattr(self, PYGLUE_ID("dest"))));
    if (truthy(callables)) {
        // The leaf's own callables win over given ones of the same name. The given mapping is
        // updated in place and then becomes the leaf's, so leaves normalized with the same mapping
        // share it.
        call_method(callables, PYGLUE_ID("update"), getattr(self, PYGLUE_ID("callables")));
        setattr(self, PYGLUE_ID("callables"), callables);
    }
    return nb::none();
}

}  // namespace

// A parenthesised element compiled; a failure raises `type` with "'{item}' is not a valid regex
// expression" (or, for the multi-source walk, the same text without quotes), the compile error as cause.
nb::object compile_element(nb::handle g, nb::handle item, PyObject* type, const char* message, PyObject* field) {
    nb::object compiled;
    if (attempt([&] { compiled = compile_regex(g, item); })) return compiled;
    // KeyboardInterrupt and other errors outside Exception pass through unchanged instead of being
    // reported as a bad regex.
    if (!pending_is_exception()) pyglue::throw_pending();
    pyglue::HandledError error;
    raise_new(type, format(message, {{field, item}}), error.value());
}

namespace {

// Returns True when nothing was requested, None when no request fits, and otherwise the joined
// text of the elements that were equal. Elements accepted through a pattern add nothing to that
// text, so an accepted request can give an empty string, which is not the same as None.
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
        // Only the common length is compared. With three destination elements, a request of two
        // can pass as a prefix, while a request of four is refused by the length test after the
        // loop.
        Py_ssize_t count = std::min(length(elements), length(dest));
        bool rejected = false;
        for (Py_ssize_t i = 0; i < count && !rejected; ++i) {
            nb::object r = steal_checked(PySequence_GetItem(elements.ptr(), i));
            nb::object d = steal_checked(PySequence_GetItem(dest.ptr(), i));
            // A template is filled in from the parent for this comparison only; the destination
            // keeps the unformatted element.
            if (starts_with(d, "{"))
                d = call(getattr(d, PYGLUE_ID("format")), {}, {{PYGLUE_ID("self"), getattr(self, PYGLUE_ID("parent"))}});
            // Equality comes first, so a pattern requested exactly as it stands in the destination
            // is accepted without being compiled.
            if (equal(r, d)) {
                append(structure, format("[{atts}]", {{PYGLUE_ID("atts"), r}}));
            } else if (starts_with(r, "(")) {
                nb::object pattern = compile_element(g, r, PyExc_ValueError, "'{atts}' is not a valid regex expression",
                                                     PYGLUE_ID("atts"));
                // A requested pattern must match a literal destination from its start, though not
                // necessarily to its end. Against a different destination pattern no match can be
                // tried, so only "(.*)" is accepted.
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
                    // The deque is changed in place, so the leaf itself is narrowed: requesting
                    // "interface[eth0]" against interface, (?P<name>.*) leaves interface, eth0.
                    // The source must hold the identical pattern text, or the ValueError below is
                    // raised.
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
                    // An element such as "(?P<name>{fn})" does not match a real key as a regex,
                    // because its braces name a callable. It is accepted when it holds exactly one
                    // such name and the leaf's callables define it.
                    Held names = brace_names(g, d);
                    rejected = !(names.size() == 1 && contains(getattr(self, PYGLUE_ID("callables")), names[0]));
                }
            } else {
                // Two differing literals, or a literal against an unnamed pattern, cannot fit.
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
        // Elements without a named group are skipped, and of several groups in one element only
        // the first counts. In make, source groups {name, state} minus destination groups {name}
        // leave {state} as monitor_groups.
        if (!starts_with(item, "(?P")) continue;
        nb::object compiled = compile_element(g, item, PyExc_ValueError, "'{item}' is not a valid regex expression",
                                              PYGLUE_ID("item"));
        if (PySet_Add(groups.ptr(), first_group(compiled).ptr()) < 0) pyglue::throw_pending();
    }
    return groups;
}

}  // namespace

// The default action of a leaf: a module function, so leaves (and the features holding them) pickle.
void define_leaf_action(pyglue::Module& mod) {
    mod.def({"_identity", "(value)", pyglue::adapt<identity>, "Return the value unchanged."});
}

void define_leaf(pyglue::Module& mod) {
    pyglue::ClassBuilder leaf(mod, "Leaf", nb::handle(), "Object mentioning where to take the information and where to store it");
    // The parameter order in each signature has to agree with the enum of its implementation,
    // which reads the arguments by position. The method names must also stay as they are, because
    // other methods look them up as strings.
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

}  // namespace makermod
