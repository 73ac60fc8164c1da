// quarl.ops.featform: a developer tool that turns saved documentation pages of ops features into the
// source module ops_schema.py, one schema per page, with variable keys and leaf values made wildcards.
// Run as the main program it calls main().
#include "pyglue/pyglue.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::global;
using pyglue::steal_checked;

const char* const module_doc =
    "\n"
    "Function:\n"
    "    Generate ops_schema.py according to Quarl Models in wiki.\n"
    "\n"
    "Usage:\n"
    "    1. Save each wiki page as html file to a folder manually.\n"
    "    Make sure the name of html file is the same as ops name.\n"
    "    For example:\n"
    "    - htmls\n"
    "        - Acl.htm\n"
    "        - Arp.htm\n"
    "        - Bgp.htm\n"
    "        - ...\n"
    "\n"
    "    2. Run script in command line\n"
    "    python featform.py --html_path PATH_TO_HTML_FOLDER\n"
    "    For example:\n"
    "    python featform.py --html_path htmls\n";

const char* const header_import = "from quarl.schemer.util.schemaengine import Any\n\n";
const char* const header_class = "class Ops_structure:\n\n    ops_schema = {\n    ";
const char* const page_close = "        },\n\n    ";
const char* const file_close = "\n    }";

// The rewriting of a selected block, applied in this order, each to the result of the one before.
struct Substitution {
    const char *pattern, *replacement;
};
const Substitution substitutions[] = {
    {R"(\t)", "    "},                                           // tabs
    {R"( *\#[\S ]+)", ""},                                       // comments
    {R"(\[[\S ]+\]: {)", "Any(): {"},                            // [key]: {
    {R"(((?!\')\S)((?!\')[\S ])+: *{)", "Any(): {"},             // unquoted key: {
    {R"(\= *\n *{)", "= {"},                                     // brace on the line after "="
    {R"((\} *(?!\,)))", "},"},                                   // closing braces end with a comma
    {R"(\n)", "\n            "},                                 // indent every further line by 12
    {R"( *self\.)", "            '"},                            // self.name -> 'name
    {R"( *=)", "':"},                                            // = -> ':
    {R"((\: *(?!\{)\S+\,{0,1}))", ": Any(),"},                   // leaf values -> Any()
};

// The page key as Python string-literal text: the characters that would end or change the literal (a
// quote, a backslash, characters that are not printable) are escaped; other names stand as they are.
nb::object literal_text(nb::handle key) {
    PyObject* text = key.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    std::u32string out;
    out.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(text, i);
        if (ch == '\\' || ch == '\'') {
            out += U'\\';
            out += char32_t(ch);
        } else if (!Py_UNICODE_ISPRINTABLE(ch)) {
            char escaped[16];
            if (ch < 0x100) snprintf(escaped, sizeof escaped, "\\x%02x", unsigned(ch));
            else if (ch < 0x10000) snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(ch));
            else snprintf(escaped, sizeof escaped, "\\U%08x", unsigned(ch));
            for (const char* c = escaped; *c; ++c) out += char32_t(*c);
        } else {
            out += char32_t(ch);
        }
    }
    return steal_checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), Py_ssize_t(out.size())));
}

// The output pieces, with the line each page's entry starts on (for naming a page in an error).
class Output {
public:
    void append(nb::handle piece) {
        if (PyList_Append(pieces_.ptr(), piece.ptr()) < 0) pyglue::throw_pending();
        Py_ssize_t breaks = PyUnicode_Count(piece.ptr(), nb::str("\n").ptr(), 0, PY_SSIZE_T_MAX);
        if (breaks < 0) pyglue::throw_pending();
        line_ += breaks;
    }
    void append(const char* piece) { append(nb::str(piece)); }
    void start_page(nb::handle name) { pages_.emplace_back(line_, nb::borrow(name)); }
    // The page whose entry holds `line`, or None.
    nb::object page_at(long line) const {
        nb::object page = nb::none();
        for (const auto& [start, name] : pages_)
            if (start <= line) page = name;
        return page;
    }
    // Join the pieces, the last one without its trailing whitespace.
    nb::object join() {
        Py_ssize_t last = PyList_GET_SIZE(pieces_.ptr()) - 1;
        nb::object trimmed = nb::borrow(PyList_GET_ITEM(pieces_.ptr(), last)).attr("rstrip")();
        if (PyList_SetItem(pieces_.ptr(), last, trimmed.release().ptr()) < 0) pyglue::throw_pending();
        append(file_close);
        return steal_checked(PyUnicode_Join(nb::str("").ptr(), pieces_.ptr()));
    }

private:
    nb::list pieces_;
    long line_ = 1;  // the line the next piece starts on
    std::vector<std::pair<long, nb::object>> pages_;
};

// BeautifulSoup(open(path), "lxml"), the file closed once the page is parsed.
nb::object read_page(const Args& a, nb::handle path) {
    nb::object stream = global(a, PYGLUE_ID("open"))(path);
    return pyglue::closing(stream, [&] { return global(a, PYGLUE_ID("BeautifulSoup"))(stream, "lxml"); });
}

// ---- the generated text holds schema data only ----------------------------------------------------

std::string node_kind(nb::handle node) {
    return nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(node.ptr()))).attr("__name__")).c_str();
}

bool is_wildcard_call(nb::handle call) {
    nb::object func = call.attr("func");
    return node_kind(func) == "Name" && nb::object(func.attr("id")).equal(nb::str("Any")) &&
           nb::len(nb::object(call.attr("args"))) == 0 && nb::len(nb::object(call.attr("keywords"))) == 0;
}

// The first node of an expression that is not schema data (constants, names, Any(), and dict, list,
// tuple and set displays of those), or None.
nb::object first_non_data(nb::handle node) {
    pyglue::RecursionGuard guard(" while checking the generated schema");
    guard.check();
    std::string kind = node_kind(node);
    if (kind == "Constant" || kind == "Name") return nb::none();
    if (kind == "Call") return is_wildcard_call(node) ? nb::none() : nb::borrow(node);
    if (kind == "Dict") {
        for (nb::handle key : node.attr("keys")) {
            if (key.is_none()) return nb::borrow(node);  // {**mapping}
            if (nb::object bad = first_non_data(key); !bad.is_none()) return bad;
        }
        for (nb::handle value : node.attr("values"))
            if (nb::object bad = first_non_data(value); !bad.is_none()) return bad;
        return nb::none();
    }
    if (kind == "List" || kind == "Tuple" || kind == "Set") {
        for (nb::handle item : node.attr("elts"))
            if (nb::object bad = first_non_data(item); !bad.is_none()) return bad;
        return nb::none();
    }
    return nb::borrow(node);
}

// The first node of the module that is not the fixed frame (the import, the class, its one assignment)
// or schema data inside it, or None.
nb::object first_foreign_node(nb::handle tree) {
    nb::object body = tree.attr("body");
    if (nb::len(body) != 2) return body[nb::len(body) > 2 ? 2 : 0];
    nb::object cls = body[1];
    if (node_kind(body[0]) != "ImportFrom" || node_kind(cls) != "ClassDef") return cls;
    nb::object statements = cls.attr("body");
    if (nb::len(statements) != 1) return statements[nb::len(statements) > 1 ? 1 : 0];
    nb::object assign = statements[0];
    if (node_kind(assign) != "Assign") return assign;
    return first_non_data(assign.attr("value"));
}

// A page's text becomes source code that developers import.  Generated text that would run anything
// but the building of the schema (a call, an import, a statement smuggled in by a page) is refused and
// nothing is written.  Text that does not compile runs nothing on import, and is written as it is.
void check_schema_only(const Args& a, nb::handle text, const Output& output) {
    nb::object ast = steal_checked(PyImport_ImportModule("ast"));
    PyObject* parsed = PyObject_CallMethodOneArg(ast.ptr(), PYGLUE_ID("parse"), text.ptr());
    if (!parsed) {
        if (PyErr_ExceptionMatches(PyExc_SyntaxError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return;
        }
        pyglue::throw_pending();
    }
    nb::object tree = nb::steal(parsed);
    nb::object bad = first_foreign_node(tree);
    if (bad.is_none()) return;
    nb::object line = bad.attr("lineno");
    nb::object page = output.page_at(nb::cast<long>(line));
    nb::object source = ast.attr("get_source_segment")(text, bad);
    nb::object message = nb::str("{page}: the page's structure turns into code, not schema data, at line {line} of "
                                 "{dest}: {source!r}; nothing was written")
                             .format(nb::arg("page") = page, nb::arg("line") = line,
                                     nb::arg("dest") = global(a, PYGLUE_ID("DESTFILE")), nb::arg("source") = source);
    pyglue::throw_error(PyExc_ValueError, message);
}

// ---- main -----------------------------------------------------------------------------------------

nb::object featform_main(Args a) {
    nb::object parser = global(a, PYGLUE_ID("argparse")).attr("ArgumentParser")();
    parser.attr("add_argument")("--html_path", nb::arg("required") = true,
                                nb::arg("help") = "path to the folder of html files");
    nb::object html_path = parser.attr("parse_args")().attr("html_path");

    nb::object re = global(a, PYGLUE_ID("re"));
    std::vector<std::pair<nb::object, nb::object>> rewrites;
    for (const Substitution& s : substitutions)
        rewrites.emplace_back(re.attr("compile")(s.pattern).attr("sub"), nb::str(s.replacement));

    Output output;
    output.append(header_import);
    output.append(header_class);

    nb::object os = global(a, PYGLUE_ID("os"));
    nb::object ignore = global(a, PYGLUE_ID("IGNORE"));
    nb::object names = os.attr("listdir")(html_path);
    for (nb::handle name : names) {
        int skipped = PySequence_Contains(ignore.ptr(), name.ptr());
        if (skipped < 0) pyglue::throw_pending();
        if (skipped) continue;
        nb::object page = read_page(a, os.attr("path").attr("join")(html_path, name));
        nb::object key = name.attr("split")(".")[0].attr("lower")();
        output.start_page(name);
        output.append("    '");
        output.append(literal_text(key));
        output.append("': {\n");
        for (nb::handle element : page.attr("select")(".syntaxhighlighter-pre")) {
            nb::object text = element.attr("get_text")();
            if (!pyglue::truthy(text.attr("lstrip")().attr("startswith")("self"))) continue;
            for (auto& [sub, replacement] : rewrites) text = sub(replacement, text);
            output.append(text);
            output.append("\n");
        }
        output.append(page_close);
    }

    nb::object text = output.join();
    check_schema_only(a, text, output);
    pyglue::write_file(global(a, PYGLUE_ID("DESTFILE")), "w", [&](nb::handle stream) { stream.attr("write")(text); },
                       global(a, PYGLUE_ID("open")));
    return nb::none();
}

}  // namespace

PYGLUE_MODULE(featform, m) {
    pyglue::Module mod(m);
    mod.attr("__doc__", nb::str(module_doc));
    for (const char* name : {"re", "os", "argparse"}) mod.attr(name, nb::module_::import_(name));
    mod.attr("BeautifulSoup", nb::module_::import_("bs4").attr("BeautifulSoup"));
    mod.attr("IGNORE", nb::make_tuple("AAA.htm", "Template.htm"));
    mod.attr("DESTFILE", nb::str("ops_schema.py"));
    nb::object main = mod.def({"main", "()", pyglue::adapt<featform_main>});
    if (pyglue::is_main(mod)) main();
}
PYGLUE_RUNNABLE_AS_MAIN(featform)
