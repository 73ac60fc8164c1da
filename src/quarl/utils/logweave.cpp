// quarl.utils.logweave: a developer tool that merges changelog fragment files into one changelog text.
// Sections and their nested bullets become trees of LList nodes, rendered by build_file.  Run as the main
// program it calls main().
#include "pyglue/pyglue.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::add;
using pyglue::equal;
using pyglue::getattr;
using pyglue::global;
using pyglue::setattr;
using pyglue::steal_checked;

// ---- LList ----------------------------------------------------------------------------------------

nb::object llist_init(Args a) {
    enum { p_self, p_key, p_prev };
    nb::handle self = a[p_self], key = a[p_key], prev = a[p_prev];
    nb::object parent = nb::none();
    if (pyglue::truthy(prev)) {
        PyObject* argv[] = {prev.ptr(), self.ptr()};
        parent = steal_checked(PyObject_VectorcallMethod(PYGLUE_ID("set_next"), argv, 2, nullptr));
    }
    setattr(self, PYGLUE_ID("prev"), parent);
    setattr(self, PYGLUE_ID("next"), nb::none());
    setattr(self, PYGLUE_ID("key"), key);
    return nb::none();
}

nb::object llist_set_next(Args a) {
    enum { p_self, p_obj };
    nb::handle self = a[p_self], obj = a[p_obj];
    nb::object next = getattr(self, PYGLUE_ID("next"));
    if (PyList_Check(next.ptr())) {
        if (PyList_Append(next.ptr(), obj.ptr()) < 0) pyglue::throw_pending();
    } else if (pyglue::truthy(next)) {
        nb::list children;
        children.append(next);
        children.append(obj);
        setattr(self, PYGLUE_ID("next"), children);
    } else {
        setattr(self, PYGLUE_ID("next"), obj);
    }
    return nb::borrow(self);
}

// ---- build_file -----------------------------------------------------------------------------------

// The text being rendered.  While it and every piece added are str, the pieces are kept and joined once
// at the end, so a large tree renders in linear time; anything else is added as `txt + piece`.
class Text {
public:
    explicit Text(nb::handle start) : fast_(PyUnicode_CheckExact(start.ptr())), generic_(nb::borrow(start)) {
        if (fast_) pieces_.append(start);
    }
    void append(nb::handle piece) {
        if (fast_ && PyUnicode_Check(piece.ptr())) {
            pieces_.append(piece);
            return;
        }
        if (fast_) {
            generic_ = joined();
            fast_ = false;
        }
        generic_ = add(generic_, piece);
    }
    nb::object result() { return fast_ ? joined() : generic_; }

private:
    nb::object joined() { return steal_checked(PyUnicode_Join(nb::str("").ptr(), pieces_.ptr())); }
    bool fast_;
    nb::object generic_;
    nb::list pieces_;
};

const char* const dash_line = "--------------------------------------------------------------------------------\n";

// The node's own lines: a header block for a root, an upper-cased top-level bullet, or an indented bullet.
nb::object own_text(nb::handle llist, nb::handle indent) {
    nb::object key = getattr(llist, PYGLUE_ID("key"));
    if (!pyglue::truthy(getattr(llist, PYGLUE_ID("prev")))) {
        nb::object centred = add(steal_checked(PyObject_Format(key.ptr(), nb::str("^80").ptr())), nb::str("\n"));
        return add(add(nb::str(dash_line), centred), nb::str(dash_line));
    }
    if (equal(indent, nb::int_(0))) return add(add(nb::str("\n* "), key.attr("upper")()), nb::str("\n"));
    nb::object spaces = steal_checked(PyNumber_Multiply(nb::str(" ").ptr(), indent.ptr()));
    return add(add(add(spaces, nb::str("* ")), key), nb::str("\n"));
}

void render(nb::handle llist_class, nb::handle llist, Text& txt, nb::handle indent) {
    pyglue::RecursionGuard guard(" while rendering a changelog tree");
    guard.check();
    if (pyglue::is_instance(llist, llist_class)) txt.append(own_text(llist, indent));
    nb::object next = getattr(llist, PYGLUE_ID("next"));
    if (PyList_Check(next.ptr())) {
        nb::object deeper = add(indent, nb::int_(4));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(next.ptr()); ++i)
            render(llist_class, nb::borrow(PyList_GET_ITEM(next.ptr(), i)), txt, deeper);
    } else if (pyglue::truthy(next)) {
        render(llist_class, next, txt, add(indent, nb::int_(4)));
    }
}

nb::object build_file(Args a) {
    enum { p_llist, p_txt, p_indent };
    Text txt(a[p_txt]);
    render(global(a, PYGLUE_ID("LList")), a[p_llist], txt, a[p_indent]);
    return txt.result();
}

// ---- main -----------------------------------------------------------------------------------------

// The three kinds of fragment line, matched from the line's first character.
struct Patterns {
    nb::object underline, key, bullet;
};

// The assembly state of one run, carried from one fragment file to the next.
class Assembly {
public:
    Assembly(nb::handle llist_class, nb::handle open, Patterns patterns)
        : llist_(nb::borrow(llist_class)), open_(nb::borrow(open)), patterns_(std::move(patterns)) {}

    // Process the lines of one fragment file, closing it whether or not they are accepted.
    void read(nb::handle entry) {
        nb::object stream = open_(entry, "r", nb::arg("encoding") = "utf-8");
        pyglue::closing(stream, [&] {
            long number = 0;
            for (nb::handle line : stream) line_(entry, ++number, line);
            return nb::none();
        });
    }

    const nb::dict& sections() const { return key_dict_; }

private:
    void line_(nb::handle entry, long number, nb::handle line) {
        if (!patterns_.underline(line).is_none()) return;
        if (nb::object match = patterns_.key(line); !match.is_none()) {
            section(match.attr("group")("key").attr("title")());
            return;
        }
        if (nb::object match = patterns_.bullet(line); !match.is_none()) {
            long space_count = long(nb::len(match.attr("group")("spaces")));
            nb::object data = match.attr("group")("data").attr("replace")(":", "").attr("strip")().attr("title")();
            bullet(entry, number, space_count, data);
        }
    }

    void section(nb::handle key) {
        key_ = nb::borrow(key);
        if (!key_dict_.contains(key)) key_dict_[key] = llist_(key);
        index_list_.clear();
        in_section_ = true;
        bullet_in_section_ = false;
    }

    [[noreturn]] void refuse(nb::handle entry, long number, const char* problem) {
        nb::object message = nb::str("{}, line {}: {}").format(entry, number, problem);
        pyglue::throw_error(PyExc_ValueError, message);
    }

    void bullet(nb::handle entry, long number, long space_count, nb::handle data) {
        if (!in_section_) refuse(entry, number, "a bullet before any section key");
        // The first bullet after a key line has no bullet of its section to nest under; the last bullet
        // read belongs to another section (or to an earlier run of this one).
        if (space_count != 0 && !bullet_in_section_)
            refuse(entry, number, "an indented bullet with no bullet above it");
        bullet_in_section_ = true;
        auto at = std::lower_bound(index_list_.begin(), index_list_.end(), space_count);
        if (at == index_list_.end() || *at != space_count) index_list_.insert(at, space_count);

        if (space_count == 0) {
            last_space_ = 0;
            last_llist_ = top_level(data);
        } else if (space_count == last_space_) {
            last_llist_ = llist_(data, getattr(last_llist_, PYGLUE_ID("prev")));
        } else if (space_count > last_space_) {
            last_space_ = space_count;
            last_llist_ = llist_(data, last_llist_);
        } else {
            // The section's first bullet is at the top level, so last_space_ is always one of its levels.
            auto from = std::find(index_list_.begin(), index_list_.end(), last_space_);
            auto to = std::find(index_list_.begin(), index_list_.end(), space_count);
            long steps = std::labs(long(from - to)) + 1;
            nb::object parent = last_llist_;
            for (long i = 0; i < steps; ++i) {
                parent = getattr(parent, PYGLUE_ID("prev"));
                if (parent.is_none()) refuse(entry, number, "a bullet goes back beyond its section");
            }
            last_llist_ = llist_(data, parent);
            last_space_ = space_count;
        }
    }

    // A top-level bullet: merged into the section's existing top-level bullet of the same text.
    nb::object top_level(nb::handle data) {
        nb::object section = key_dict_[key_];
        nb::object next = getattr(section, PYGLUE_ID("next"));
        if (PyList_Check(next.ptr())) {
            // Held: a node's own code (its key) may empty any list holding it.
            for (const nb::object& child : pyglue::held_items(next))
                if (equal(getattr(child, PYGLUE_ID("key")), data)) return child;
        } else if (pyglue::truthy(next) && equal(getattr(next, PYGLUE_ID("key")), data)) {
            return next;
        }
        return llist_(data, section);
    }

    nb::object llist_, open_;
    Patterns patterns_;
    nb::dict key_dict_;
    nb::object key_ = nb::none();
    bool in_section_ = false;
    bool bullet_in_section_ = false;  // since the last key line
    std::vector<long> index_list_;
    long last_space_ = 0;
    nb::object last_llist_ = nb::none();
};

nb::object logweave_main(Args a) {
    enum { p_path, p_output };
    nb::object argparse = global(a, PYGLUE_ID("argparse"));
    nb::object pathlib = global(a, PYGLUE_ID("pathlib"));
    nb::object parser = argparse.attr("ArgumentParser")();
    parser.attr("add_argument")("path", nb::arg("nargs") = "?", nb::arg("type") = pathlib.attr("Path"),
                                nb::arg("default") = a[p_path], nb::arg("help") = "Changelog path");
    parser.attr("add_argument")("-o", "--output", nb::arg("default") = a[p_output],
                                nb::arg("help") = "Output file");
    nb::object known = parser.attr("parse_known_args")()[0];
    nb::object changelog_path = known.attr("path"), final_path = known.attr("output");

    nb::object entries = steal_checked(PySequence_List(changelog_path.attr("glob")("*.rst").ptr()));

    nb::object re = global(a, PYGLUE_ID("re"));
    Patterns patterns{re.attr("compile")(R"(^ *-+$)").attr("match"),
                      re.attr("compile")(R"(^ *(?P<key>[^\*\-\s]+)$)").attr("match"),
                      re.attr("compile")(R"(^(?P<spaces>\s*)\* *(?P<data>.+):?$)").attr("match")};
    nb::object open = global(a, PYGLUE_ID("open"));
    Assembly assembly(global(a, PYGLUE_ID("LList")), open, std::move(patterns));
    for (nb::handle entry : entries) {
        if (equal(entry.attr("name"), nb::str("template.rst"))) continue;
        assembly.read(entry);
    }

    // The text is complete before the output file is written (whole), so a failure leaves an existing file alone.
    nb::object build = global(a, PYGLUE_ID("build_file"));
    nb::list blocks;
    for (nb::handle node : assembly.sections().values()) {
        blocks.append(build(node));
        blocks.append("\n\n");
    }
    nb::object txt = steal_checked(PyUnicode_Join(nb::str("").ptr(), blocks.ptr()));
    nb::dict options;
    options["encoding"] = "utf-8";
    pyglue::write_file(final_path, "w", [&](nb::handle stream) { stream.attr("write")(txt); }, open, options);
    return nb::none();
}

}  // namespace

PYGLUE_MODULE(logweave, m) {
    pyglue::Module mod(m);
    for (const char* name : {"re", "pathlib", "argparse"}) mod.attr(name, nb::module_::import_(name));

    pyglue::ClassBuilder llist(mod, "LList");
    llist.def({"__init__", "(self, key, prev=None)", pyglue::adapt<llist_init>})
        .def({"set_next", "(self, obj)", pyglue::adapt<llist_set_next>});
    llist.finish();

    mod.def({"build_file", "(llist, txt='', indent=-4)", pyglue::adapt<build_file>});
    nb::object main = mod.def({"main", "(path='changelog/undistributed/', output='changelog/undistributed.rst')",
                               pyglue::adapt<logweave_main>});
    if (pyglue::is_main(mod)) main();
}
PYGLUE_RUNNABLE_AS_MAIN(logweave)
