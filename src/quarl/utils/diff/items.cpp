// The items of a diff: signed items (added, removed, unchanged) and the modified groups that gather
// items under one shared path, with their text forms.
#include "diff.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace diffmod {
namespace {

// The item classes and their constructors, for making items directly.
PyObject* signed_classes[3] = {};
PyObject* signed_inits[3] = {};
PyObject* base_cls = nullptr;
PyObject* base_init_fn = nullptr;
PyObject* modified_init_fn = nullptr;
constexpr const char* signs[3] = {" ", "+", "-"};

int set(PyObject* obj, PyObject* name, PyObject* value) {
    return PyObject_SetAttr(obj, name, value);
}

// `exclude` when it is true, else a new empty list.
int set_exclude(PyObject* self, PyObject* exclude) {
    int truth = PyObject_IsTrue(exclude);
    if (truth < 0) return -1;
    if (truth) return set(self, PYGLUE_ID("exclude"), exclude);
    nb::object fresh = own(PyList_New(0));
    if (!fresh) return -1;
    return set(self, PYGLUE_ID("exclude"), fresh.ptr());
}

// The lines of a text, split where the diff joins its lines: at each line feed (a line feed at the end
// makes no empty last line).  Other line boundaries (a carriage return, a form feed, U+2028) are part of
// the key or value that holds them, whose line they would otherwise cut into lines without a sign.
PyObject* lines_of(PyObject* text) {
    if (PyUnicode_Check(text)) {
        nb::object feed = own(PyUnicode_FromOrdinal('\n'));
        if (!feed) return nullptr;
        nb::object lines = own(PyUnicode_Split(text, feed.ptr(), -1));
        if (!lines) return nullptr;
        Py_ssize_t n = PyList_GET_SIZE(lines.ptr());
        if (PyUnicode_GET_LENGTH(PyList_GET_ITEM(lines.ptr(), n - 1)) == 0 &&
            PyList_SetSlice(lines.ptr(), n - 1, n, nullptr) < 0)
            return nullptr;
        return lines.release().ptr();
    }
    nb::object lines = own(PyObject_CallMethodNoArgs(text, PYGLUE_ID("splitlines")));
    if (!lines) return nullptr;
    return PySequence_List(lines.ptr());
}

// Appends the lines of `path` from depth `from` on to `lines`, the line at depth d as sign + d blanks +
// line + colon; returns the number of lines of the path, or -1.
Py_ssize_t append_path_lines(PyObject* lines, PyObject* path, PyObject* sign, PyObject* colon,
                             Py_ssize_t from = 0) {
    nb::object listed = own(lines_of(path));
    if (!listed) return -1;
    Py_ssize_t count = PyList_GET_SIZE(listed.ptr());
    // The lines from `from` on, held: writing one may run its code (a path that is no text may split into
    // lines of any kind).  Only those: a group's path is as deep as the group, and few of its lines are
    // written.
    Held path_lines = held_elements(listed.ptr(), from);
    for (Py_ssize_t depth = from; depth < count; ++depth) {
        nb::object space = own(blanks(depth));
        if (!space) return -1;
        PyObject* path_line = path_lines[size_t(depth - from)].ptr();
        nb::object line = own(PyUnicode_FromFormat("%S%U%S%U", sign, space.ptr(), path_line, colon));
        if (!line) return -1;
        if (PyList_Append(lines, line.ptr()) < 0) return -1;
    }
    return count;
}

// expand(value, indent, sign, colon) through the module's current `expand`.
PyObject* expand_value(PyObject* value, Py_ssize_t indent, PyObject* sign, PyObject* colon) {
    nb::object fn = own(global(PYGLUE_ID("expand")));
    if (!fn) return nullptr;
    if (fn.ptr() == state.expand_fn) return expand_impl(value, indent, sign, colon);
    nb::object depth = own(PyLong_FromSsize_t(indent));
    if (!depth) return nullptr;
    PyObject* args[] = {value, depth.ptr(), sign, colon};
    return PyObject_Vectorcall(fn.ptr(), args, 4, nullptr);
}

// ---- signed items ---------------------------------------------------------------------------------

int init_base(PyObject* self, PyObject* value, PyObject* path, PyObject* item, PyObject* config,
              PyObject* exclude) {
    if (set(self, PYGLUE_ID("value"), value) < 0 || set(self, PYGLUE_ID("path"), path) < 0 ||
        set(self, PYGLUE_ID("item"), item) < 0 || set(self, PYGLUE_ID("config"), config) < 0)
        return -1;
    return set_exclude(self, exclude);
}

// The parameters of the constructors of BaseItem and the signed item classes, named in the order of
// their text.
namespace item_parameters {
constexpr const char* text = "(self, value, path, item, config, exclude=None)";
enum { p_self, p_value, p_path, p_item, p_config, p_exclude };
}  // namespace item_parameters

PyObject* base_init(Args a) noexcept {
    using namespace item_parameters;
    if (init_base(a.raw(p_self), a.raw(p_value), a.raw(p_path), a.raw(p_item), a.raw(p_config),
                  a.raw(p_exclude)) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

int set_sign(PyObject* self, int kind) {
    nb::object sign = own(PyUnicode_FromString(signs[kind]));
    if (!sign) return -1;
    return set(self, PYGLUE_ID("sign"), sign.ptr());
}

// Sets the sign, then runs the next constructor (BaseItem's) with the same arguments.
template <int kind>
nb::object signed_init(Args a) {
    using namespace item_parameters;
    if (set_sign(a.raw(p_self), kind) < 0) pyglue::throw_pending();
    nb::object args = nb::make_tuple(a[p_value], a[p_path], a[p_item], a[p_config], a[p_exclude]);
    return pyglue::call_super(a, a[p_self], "__init__", args, nb::dict());
}

// Whether `text` is a text with no line feed in it: lines built with it split where they are joined.
bool one_line(PyObject* text) {
    return PyUnicode_CheckExact(text) && PyUnicode_FindChar(text, '\n', 0, PyUnicode_GET_LENGTH(text), 1) == -1;
}

// The lines of a signed item's text, with its sign and colons or (for diff_string) with neither: its
// path lines from depth `from` on, then its item line, appended to `lines`.  Returns the number of path
// lines, or -1.  `one_line_paths` tells whether each path line is one line of the text: when it is not
// (a sign or path that is no plain text, a sign that holds a line boundary), all path lines are made.
Py_ssize_t signed_lines(PyObject* self, bool with_sign, PyObject* lines, Py_ssize_t from,
                        bool& one_line_paths) {
    nb::object sign, config;
    nb::object colon = own(PyUnicode_FromString(""));
    if (!colon) return -1;
    nb::object colon_flag = nb::borrow(Py_False);
    if (with_sign) {
        sign = own(PyObject_GetAttr(self, PYGLUE_ID("sign")));
        if (!sign) return -1;
        config = own(PyObject_GetAttr(self, PYGLUE_ID("config")));
        if (!config) return -1;
        int is_config = PyObject_IsTrue(config.ptr());
        if (is_config < 0) return -1;
        if (!is_config) {
            colon = own(PyUnicode_FromString(":"));
            if (!colon) return -1;
            colon_flag = nb::borrow(Py_True);
        }
    } else {
        sign = colon;
    }
    nb::object path = own(PyObject_GetAttr(self, PYGLUE_ID("path")));
    if (!path) return -1;
    int empty = is_empty_text(path.ptr());
    if (empty < 0) return -1;
    one_line_paths = empty || (one_line(sign.ptr()) && PyUnicode_CheckExact(path.ptr()));
    if (!one_line_paths) from = 0;
    Py_ssize_t depth = 0;
    if (!empty) {
        depth = append_path_lines(lines, path.ptr(), sign.ptr(), colon.ptr(), from);
        if (depth < 0) return -1;
    }
    nb::object value = own(PyObject_GetAttr(self, PYGLUE_ID("value")));
    if (!value) return -1;
    nb::object text = own(expand_value(value.ptr(), depth + 1, sign.ptr(), colon_flag.ptr()));
    if (!text) return -1;
    nb::object item = own(PyObject_GetAttr(self, PYGLUE_ID("item")));
    if (!item) return -1;
    nb::object space = own(blanks(depth));
    if (!space) return -1;
    nb::object line = own(
        PyUnicode_FromFormat("%S%U%S%U %S", sign.ptr(), space.ptr(), item.ptr(), colon.ptr(), text.ptr()));
    if (!line) return -1;
    return PyList_Append(lines, line.ptr()) < 0 ? -1 : depth;
}

// The text of a signed item: with its sign and colons, or (for diff_string) with neither.
PyObject* render_signed(PyObject* self, bool with_sign) {
    nb::object lines = own(PyList_New(0));
    if (!lines) return nullptr;
    bool one_line_paths;
    if (signed_lines(self, with_sign, lines.ptr(), 0, one_line_paths) < 0) return nullptr;
    return join("\n", lines.ptr());
}

PyObject* base_str(Args a) noexcept {
    enum { p_self };
    return render_signed(a.raw(p_self), true);
}
PyObject* base_diff_string(Args a) noexcept {
    enum { p_self };
    return render_signed(a.raw(p_self), false);
}

// ---- modified groups ------------------------------------------------------------------------------

// items[i].path
PyObject* child_path(PyObject* items, Py_ssize_t i) {
    nb::object child = own(PySequence_GetItem(items, i));
    if (!child) return nullptr;
    return PyObject_GetAttr(child.ptr(), PYGLUE_ID("path"));
}

// Whether the text `path` is `prefix` or lies below it (begins with it and a line feed).
bool lies_within(PyObject* path, PyObject* prefix) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(prefix);
    return PyUnicode_Tailmatch(path, prefix, 0, n, -1) == 1 &&
           (PyUnicode_GET_LENGTH(path) == n || PyUnicode_READ_CHAR(path, n) == '\n');
}

// `parent`, the first child's path without its last line, when the path of every child of `items` (n of
// them) lies within it; else the lines all their paths begin with.  A child whose path lies elsewhere
// would otherwise lose the lines of its own path that its parent prints for the first child alone (a
// change under another key would show under the first one's).  Paths that are no texts keep `parent`.
PyObject* within_every_path(PyObject* items, Py_ssize_t n, PyObject* parent) {
    std::vector<nb::object> paths;
    for (Py_ssize_t i = 0; i < n; ++i) {
        paths.push_back(own(child_path(items, i)));
        if (!paths.back()) return nullptr;
        if (!PyUnicode_Check(paths.back().ptr())) return Py_NewRef(parent);
    }
    auto within = [parent](const nb::object& path) { return lies_within(path.ptr(), parent); };
    if (PyUnicode_GET_LENGTH(parent) == 0 || std::all_of(paths.begin(), paths.end(), within))
        return Py_NewRef(parent);
    // The characters all paths begin with, cut back to whole lines.
    PyObject* first = paths[0].ptr();
    Py_ssize_t common = PyUnicode_GET_LENGTH(first);
    for (const nb::object& path : paths) {
        Py_ssize_t i = 0, end = std::min(common, PyUnicode_GET_LENGTH(path.ptr()));
        while (i < end && PyUnicode_READ_CHAR(path.ptr(), i) == PyUnicode_READ_CHAR(first, i)) ++i;
        common = i;
    }
    nb::object prefix = own(PyUnicode_Substring(first, 0, common));
    if (!prefix) return nullptr;
    auto whole = [&prefix](const nb::object& path) { return lies_within(path.ptr(), prefix.ptr()); };
    if (std::all_of(paths.begin(), paths.end(), whole)) return prefix.release().ptr();
    Py_ssize_t cut = PyUnicode_FindChar(first, '\n', 0, common, -1);
    return PyUnicode_Substring(first, 0, cut < 0 ? 0 : cut);
}

// The path the children share: the first child's when all are equal to it, else that path without
// its last line, or, when some child's path lies outside it, the lines all their paths begin with.
PyObject* shared_path(PyObject* items) {
    Py_ssize_t n = PySequence_Size(items);
    if (n < 0) return nullptr;
    if (n == 0) return PyUnicode_FromString("");
    nb::object first = own(child_path(items, 0));
    if (!first) return nullptr;
    bool all_equal = true;
    for (Py_ssize_t i = 1; i < n && all_equal; ++i) {
        nb::object path = own(child_path(items, i));
        if (!path) return nullptr;
        int equal = PyObject_RichCompareBool(path.ptr(), first.ptr(), Py_EQ);
        if (equal < 0) return nullptr;
        all_equal = equal;
    }
    if (all_equal) return first.release().ptr();
    if (PyUnicode_Check(first.ptr())) {
        Py_ssize_t cut = PyUnicode_FindChar(first.ptr(), '\n', 0, PyUnicode_GET_LENGTH(first.ptr()), -1);
        if (cut == -2) return nullptr;
        nb::object parent = own(cut < 0 ? first.release().ptr() : PyUnicode_Substring(first.ptr(), 0, cut));
        if (!parent) return nullptr;
        return within_every_path(items, n, parent.ptr());
    }
    nb::object parts = own(PyObject_CallMethod(first.ptr(), "rpartition", "s", "\n"));
    if (!parts) return nullptr;
    nb::object separator = own(PySequence_GetItem(parts.ptr(), 1));
    if (!separator) return nullptr;
    int found = PyObject_IsTrue(separator.ptr());
    if (found < 0) return nullptr;
    return found ? PySequence_GetItem(parts.ptr(), 0) : first.release().ptr();
}

int init_modified(PyObject* self, PyObject* items, PyObject* exclude, PyObject* config,
                  PyObject* keep_order) {
    if (set(self, PYGLUE_ID("items"), items) < 0 || set(self, PYGLUE_ID("config"), config) < 0 ||
        set(self, PYGLUE_ID("keep_order"), keep_order) < 0)
        return -1;
    nb::object path = own(shared_path(items));
    if (!path) return -1;
    nb::object empty = own(PyUnicode_FromString(""));
    if (!empty) return -1;
    if (set(self, PYGLUE_ID("path"), path.ptr()) < 0 || set(self, PYGLUE_ID("item"), empty.ptr()) < 0)
        return -1;
    return set_exclude(self, exclude);
}

PyObject* modified_init(Args a) noexcept {
    enum { p_self, p_items, p_exclude, p_config, p_keep_order };
    PyObject* self = a.raw(p_self);
    if (init_modified(self, a.raw(p_items), a.raw(p_exclude), a.raw(p_config), a.raw(p_keep_order)) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// str(child.item) (new reference).
PyObject* item_text(PyObject* child) {
    nb::object item = own(PyObject_GetAttr(child, PYGLUE_ID("item")));
    if (!item) return nullptr;
    return PyObject_Str(item.ptr());
}

// The children in print order, into `children`: as stored, or stably sorted by the text of their `item`.
int ordered_children(PyObject* self, Held& children) {
    nb::object items = own(PyObject_GetAttr(self, PYGLUE_ID("items")));
    if (!items) return -1;
    nb::object listed = own(PySequence_List(items.ptr()));
    if (!listed) return -1;
    children = held_elements(listed.ptr());
    nb::object keep = own(PyObject_GetAttr(self, PYGLUE_ID("keep_order")));
    if (!keep) return -1;
    int keep_order = PyObject_IsTrue(keep.ptr());
    if (keep_order) return keep_order < 0 ? -1 : 0;
    return sort_by_text(children, item_text);
}

// ---- the text of a group ---------------------------------------------------------------------------
//
// A group prints its path lines, then each child's text split at line boundaries without the lines of
// the group's path (which the child repeats), each child giving at least one line, empty or not.  Done
// as written, every level would render its children's whole texts anew and print a deep result in
// memory that grows with the cube of its depth, and in as many nested calls as it has levels.  Here the
// groups and signed items of the module's own text form are walked with a stack instead, and each line
// is built once: it flows up through the groups above it, each of which drops the lines its parent
// prints once and holds back an empty line until it knows the line is not its last (splitting its text
// would drop that one).  Children of other kinds print themselves.

bool own_text(PyObject* obj, PyObject* str_fn) {
    return _PyType_Lookup(Py_TYPE(obj), PYGLUE_ID("__str__")) == str_fn;
}

PyObject* base_str_fn = nullptr;
PyObject* modified_str_fn = nullptr;

class GroupText {
  public:
    // The text of the group `top`: null with an error set on failure.
    PyObject* render(PyObject* top) {
        lines_ = own(PyList_New(0));
        if (!lines_ || open(top, 0) < 0) return nullptr;
        while (!levels_.empty()) {
            if (step() < 0) return nullptr;
        }
        return join("\n", lines_.ptr());
    }

  private:
    // A group being printed.
    struct Level {
        Level(PyObject* group, Py_ssize_t drop) : group(nb::borrow(group)), drop(drop) {}
        nb::object group;
        Held children;        // held here: code a child's printing runs cannot empty them
        size_t next = 0;      // the child to print next
        Py_ssize_t own = 0;   // the lines of its path: what its children drop
        Py_ssize_t drop;      // how many of its lines its parent still drops
        bool held = false;    // an empty line held back
        bool passed = false;  // a line passed on to its parent
    };
    std::vector<Level> levels_;  // the first is the group printed, which passes its lines to lines_
    std::unordered_set<PyObject*> printing_;  // the groups of levels_
    nb::object lines_;

    // Starts printing `group`, whose parent drops its first `drop` lines: its path lines, its children.
    int open(PyObject* group, Py_ssize_t drop) {
        if (!printing_.insert(group).second) {
            PyErr_SetString(PyExc_RecursionError,
                            "cannot print a diff whose ModifiedItem holds itself among its items");
            return -1;
        }
        levels_.emplace_back(group, drop);
        nb::object path = own(PyObject_GetAttr(group, PYGLUE_ID("path")));
        if (!path) return -1;
        nb::object config = own(PyObject_GetAttr(group, PYGLUE_ID("config")));
        if (!config) return -1;
        int is_config = PyObject_IsTrue(config.ptr());
        if (is_config < 0) return -1;
        int empty = is_empty_text(path.ptr());
        if (empty < 0) return -1;
        if (!empty) {
            // Its path lines are never empty: the ones its parent drops need not be made.
            nb::object made = own(PyList_New(0));
            if (!made) return -1;
            PyObject* colon = is_config ? PYGLUE_ID("") : PYGLUE_ID(":");
            Py_ssize_t count = append_path_lines(made.ptr(), path.ptr(), PYGLUE_ID(" "), colon, drop);
            if (count < 0) return -1;
            levels_.back().own = count;
            levels_.back().drop -= std::min(drop, count);
            if (pass_all(made.ptr(), levels_.size() - 1) < 0) return -1;
        }
        return ordered_children(group, levels_.back().children);
    }

    // Prints the next child of the innermost group, or closes the group when it has none left.
    int step() {
        size_t at = levels_.size() - 1;
        Level& level = levels_[at];
        if (level.next == level.children.size()) return close();
        // Held here: opening a group adds a level, which may move `level`.
        nb::object child = level.children[level.next++];
        if (own_text(child.ptr(), modified_str_fn)) return open(child.ptr(), level.own);
        nb::object lines = own(child_lines(child.ptr(), level.own));
        if (!lines) return -1;
        if (PyList_GET_SIZE(lines.ptr()) == 0) return pass(PYGLUE_ID(""), at);
        return pass_all(lines.ptr(), at);
    }

    // Ends the innermost group: an empty line it holds back was its last; one that passed nothing on still
    // gives its parent a line, the empty one.
    int close() {
        bool passed = levels_.back().passed;
        printing_.erase(levels_.back().group.ptr());
        levels_.pop_back();
        if (levels_.empty() || passed) return 0;
        return pass(PYGLUE_ID(""), levels_.size() - 1);
    }

    int pass_all(PyObject* lines, size_t at) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i)
            if (pass(PyList_GET_ITEM(lines, i), at) < 0) return -1;
        return 0;
    }

    // Hands `line`, a line of the text of the group at `at`, up the groups.
    int pass(PyObject* line, size_t at) {
        std::vector<PyObject*> moving{line}, next;  // borrowed: the lines live in lists or are interned
        for (size_t i = at; i > 0 && !moving.empty(); --i) {
            Level& level = levels_[i];
            next.clear();
            for (PyObject* text : moving) {
                if (level.held) {
                    level.held = false;
                    onward(level, PYGLUE_ID(""), next);
                }
                if (PyUnicode_GET_LENGTH(text) == 0)
                    level.held = true;
                else
                    onward(level, text, next);
            }
            moving.swap(next);
        }
        for (PyObject* text : moving)
            if (PyList_Append(lines_.ptr(), text) < 0) return -1;
        return 0;
    }

    // A line of `level` that is not held back: dropped, or passed on to its parent.
    static void onward(Level& level, PyObject* text, std::vector<PyObject*>& next) {
        if (level.drop > 0) {
            --level.drop;
            return;
        }
        level.passed = true;
        next.push_back(text);
    }

    // The lines of a child that is not one of our groups, without its first `drop`: a new list.
    static PyObject* child_lines(PyObject* child, Py_ssize_t drop) {
        nb::object lines;
        if (own_text(child, base_str_fn)) {
            nb::object made = own(PyList_New(0));
            if (!made) return nullptr;
            bool one_line_paths;
            Py_ssize_t depth = signed_lines(child, true, made.ptr(), drop, one_line_paths);
            if (depth < 0) return nullptr;
            if (one_line_paths) {
                // Its path lines from `drop` on, then the lines of its item line.
                Py_ssize_t built = PyList_GET_SIZE(made.ptr()) - 1;
                nb::object item_lines = own(lines_of(PyList_GET_ITEM(made.ptr(), built)));
                if (!item_lines) return nullptr;
                if (PyList_SetSlice(made.ptr(), built, built + 1, nullptr) < 0) return nullptr;
                Py_ssize_t skip = std::max<Py_ssize_t>(0, drop - depth);
                Py_ssize_t n = PyList_GET_SIZE(item_lines.ptr());
                nb::object kept = own(PyList_GetSlice(item_lines.ptr(), std::min(skip, n), n));
                if (!kept || PyList_SetSlice(made.ptr(), built, built, kept.ptr()) < 0) return nullptr;
                return made.release().ptr();
            }
            nb::object text = own(join("\n", made.ptr()));
            if (!text) return nullptr;
            lines = own(lines_of(text.ptr()));
        } else {
            nb::object text = own(PyObject_Str(child));
            if (!text) return nullptr;
            lines = own(lines_of(text.ptr()));
        }
        if (!lines) return nullptr;
        return PyList_GetSlice(lines.ptr(), drop, PY_SSIZE_T_MAX);
    }
};

PyObject* modified_str(Args a) noexcept {
    enum { p_self };
    // Printing runs no deeper for deeper groups; a child that prints itself may print a group again.
    pyglue::RecursionGuard guard(" while printing a diff");
    if (!guard) return nullptr;
    return GroupText().render(a.raw(p_self));
}

// A new instance of one of the module's item classes, before its constructor runs.
PyObject* allocate(PyObject* cls) {
    nb::object no_args = own(PyTuple_New(0));
    if (!no_args) return nullptr;
    return PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), no_args.ptr(), nullptr);
}

bool constructed_as_declared(PyObject* cls, PyObject* init) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls);
    return tp->tp_new == PyBaseObject_Type.tp_new && _PyType_Lookup(tp, PYGLUE_ID("__init__")) == init;
}

}  // namespace

bool own_item_class(PyObject* cls, int kind) {
    if (kind == item_modified)
        return cls == state.modified_cls && constructed_as_declared(cls, modified_init_fn);
    return cls == signed_classes[kind] && constructed_as_declared(cls, signed_inits[kind]) &&
           constructed_as_declared(base_cls, base_init_fn);
}

PyObject* make_signed(int kind, PyObject* item, PyObject* path, PyObject* value, PyObject* config,
                      PyObject* exclude) {
    nb::object self = own(allocate(signed_classes[kind]));
    if (!self || set_sign(self.ptr(), kind) < 0 ||
        init_base(self.ptr(), value, path, item, config, exclude) < 0)
        return nullptr;
    return self.release().ptr();
}

PyObject* make_modified(PyObject* items, PyObject* exclude, PyObject* config, PyObject* keep_order) {
    nb::object self = own(allocate(state.modified_cls));
    if (!self || init_modified(self.ptr(), items, exclude, config, keep_order) < 0) return nullptr;
    return self.release().ptr();
}

void define_items(pyglue::Module& mod) {
    pyglue::ClassBuilder base(mod, "BaseItem");
    base.def({"__init__", item_parameters::text, base_init})
        .def({"__str__", "(self)", base_str})
        .def({"diff_string", "(self)", base_diff_string});
    base_init_fn = base.function("__init__").release().ptr();
    base_str_fn = base.function("__str__").release().ptr();
    base_cls = base.finish().release().ptr();

    nb::object bases = nb::make_tuple(nb::handle(base_cls));
    const char* names[3] = {"UnchangedItem", "AddedItem", "RemovedItem"};
    pyglue::Impl inits[3] = {pyglue::adapt<signed_init<0>>, pyglue::adapt<signed_init<1>>,
                             pyglue::adapt<signed_init<2>>};
    for (int kind = 0; kind < 3; ++kind) {
        pyglue::ClassBuilder cls(mod, names[kind], bases);
        cls.def({"__init__", item_parameters::text, inits[kind]});
        signed_inits[kind] = cls.function("__init__").release().ptr();
        signed_classes[kind] = cls.finish().release().ptr();
    }

    pyglue::ClassBuilder modified(mod, "ModifiedItem");
    modified.def({"__init__", "(self, items, exclude=None, config=False, keep_order=False)", modified_init})
        .def({"__str__", "(self)", modified_str});
    modified_init_fn = modified.function("__init__").release().ptr();
    modified_str_fn = modified.function("__str__").release().ptr();
    state.modified_cls = modified.finish().release().ptr();
}

}  // namespace diffmod
