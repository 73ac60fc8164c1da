// quarl.catread: read access to the catalogues installed with the packages, returned as JSON text, and
// conversion of YAML files to JSON text.
#include "pyglue/pyglue.hpp"

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::global;
using pyglue::steal_checked;

// The catalogue kinds: the package whose folder holds each catalogue, and its file name.
nb::dict kind_table() {
    struct Row {
        const char *kind, *module, *file;
    };
    static const Row rows[] = {
        {"parsers", "quarl.libs.parser", "parsers.json"},
        {"ops", "quarl.libs.ops", "ops.json"},
        {"triggers", "quarl.json", "triggers.json"},
        {"verifications", "quarl.json", "verifications.json"},
        {"apis", "quarl.libs.sdk.apis", "apis.json"},
    };
    // A new table is built on every call, so nothing done to one result carries over to the next.
    // Each row becomes a nested dict: the second gives table["ops"] = {"module": "quarl.libs.ops",
    // "file": "ops.json"}.
    nb::dict table;
    for (const Row& row : rows) {
        nb::dict entry;
        entry["module"] = nb::str(row.module);
        entry["file"] = nb::str(row.file);
        table[row.kind] = entry;
    }
    return table;
}

// Turns a kind into a package and file name, imports the package to learn its folder, then loads
// the file found there. An unknown kind raises, while a known kind whose file is absent only logs
// a warning and yields an empty dict object instead of text.
nb::object catread(Args a) {
    enum { p_arg };
    nb::dict table = kind_table();
    nb::handle arg = a[p_arg];
    // The result has three cases: 1 for present, 0 for absent, and -1 with a Python error set, as
    // for an unhashable argument such as a list. The error must be passed on before the value is
    // read as a yes or no.
    int known = PyDict_Contains(table.ptr(), arg.ptr());
    if (known < 0) pyglue::throw_pending();
    if (!known) {
        nb::object message = nb::str("{} is not a valid type.").format(arg);
        pyglue::throw_error(PyExc_Exception, message);
    }
    nb::object entry = table[arg];
    nb::object mod_path = entry["module"], file_name = entry["file"];

    nb::object package = global(a, PYGLUE_ID("importlib")).attr("import_module")(mod_path);
    nb::object os_path = global(a, PYGLUE_ID("os")).attr("path");
    // `__path__` exists only on packages, so a plain module named in the table would fail here.
    // Only the first folder is searched.
    nb::object folder = package.attr("__path__")[0];
    nb::object path = os_path.attr("join")(folder, file_name);
    if (!pyglue::truthy(os_path.attr("isfile")(path))) {
        nb::object message = nb::str("{file_name} does not exist, make sure you are running with latest version of {mod_path}")
                                 .format(nb::arg("file_name") = file_name, nb::arg("mod_path") = mod_path);
        global(a, PYGLUE_ID("log")).attr("warning")(message);
        return nb::dict();
    }
    nb::object json = global(a, PYGLUE_ID("json"));
    nb::object stream = global(a, PYGLUE_ID("open"))(path);
    nb::object data = pyglue::closing(stream, [&] { return json.attr("load")(stream); });
    // Parsing and serialising again means malformed JSON raises here, and the file's own
    // whitespace does not reach the caller.
    return json.attr("dumps")(data);
}

// The five entry points: _catread of one kind, _catread looked up when called.
template <const char* Kind>
nb::object catread_of(Args a) {
    return global(a, PYGLUE_ID("_catread"))(nb::str(Kind));
}
// These are named arrays because a string literal cannot be a template argument; a pointer to an
// object with static storage can.
constexpr char parsers_kind[] = "parsers";
constexpr char ops_kind[] = "ops";
constexpr char triggers_kind[] = "triggers";
constexpr char verifications_kind[] = "verifications";
constexpr char apis_kind[] = "apis";

// Wrap every top-level value of one loaded file in {"com": value}, in place.  The top level must be a
// mapping; anything else is refused with the path that holds it.
void wrap_top_level(nb::handle data, nb::handle path) {
    if (!PyDict_Check(data.ptr())) {
        nb::object message = nb::str("{}: the top level of the YAML file must be a mapping, not {}")
                                 .format(path, nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(data.ptr()))).attr("__name__"));
        pyglue::throw_error(PyExc_TypeError, message);
    }
    // The keys are copied into a list first, so the loop does not iterate over the dict it is
    // writing to.
    nb::object keys = steal_checked(PyDict_Keys(data.ptr()));
    for (nb::handle key : keys) {
        nb::dict wrapped;
        // For example, {"a": 1} becomes {"a": {"com": 1}}; a value that is already a mapping is
        // wrapped just the same.
        wrapped["com"] = data[key];
        data[key] = wrapped;
    }
}

nb::object yaml_to_json(Args a) {
    enum { p_paths };
    nb::handle paths = a[p_paths];
    nb::object json = global(a, PYGLUE_ID("json"));
    // None or an empty string gives the text "{}" before a loader is created.
    if (!pyglue::truthy(paths)) return json.attr("dumps")(nb::dict());
    nb::object loader = global(a, PYGLUE_ID("Loader"))(nb::arg("enable_extensions") = true);
    nb::dict result;
    // Every colon separates, so a path containing one cannot be passed, and a trailing colon
    // produces an empty last path that still goes to the loader.
    for (nb::handle path : paths.attr("split")(":")) {
        nb::object data = loader.attr("safe_load")(path);
        wrap_top_level(data, path);
        // Results are keyed by the path as written; a path listed twice is loaded twice and keeps
        // one entry, the later one.
        result[path] = data;
    }
    return json.attr("dumps")(result);
}

const char* const yaml_to_json_doc =
    " takes multiple yaml files and converts to json\n"
    "\n"
    "    Args:\n"
    "        paths ('str'): path to yaml file(s) seperated by ':'\n"
    "            ex: '/path/to/yaml.yaml:/path/to/another/yaml.yaml'\n"
    "    ";

}  // namespace

PYGLUE_MODULE(catread, m) {
    pyglue::Module mod(m);
    // The functions above look these names up when called, so a name they use must stay bound
    // under the same spelling.
    for (const char* name : {"importlib", "json", "logging", "os"}) mod.attr(name, nb::module_::import_(name));
    mod.attr("Loader", nb::module_::import_("kavex.utils.yaml.loader").attr("Loader"));
    mod.attr("log", pyglue::get_logger(mod.name()));

    mod.def({"_catread", "(arg)", pyglue::adapt<catread>, "get all json data"});
    mod.def({"get_parsers_json", "()", pyglue::adapt<catread_of<parsers_kind>>});
    mod.def({"get_ops_json", "()", pyglue::adapt<catread_of<ops_kind>>});
    mod.def({"get_triggers_json", "()", pyglue::adapt<catread_of<triggers_kind>>});
    mod.def({"get_verifications_json", "()", pyglue::adapt<catread_of<verifications_kind>>});
    mod.def({"get_apis_json", "()", pyglue::adapt<catread_of<apis_kind>>});
    mod.def({"yaml_to_json", "(paths)", pyglue::adapt<yaml_to_json>, yaml_to_json_doc});
}
