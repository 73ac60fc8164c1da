// The helpers every catalogue builder shares: files, the environment path, the source-link rule and
// the builder frame (constructor and the loop over root entries).
#include "catforge.hpp"

namespace catforge {

// Callers rely on this not returning: unsupported_style is declared [[noreturn]] and ends with
// this call.
void raise_new(PyObject* type, nb::handle message) { pyglue::raise(pyglue::make_exception(nb::handle(type), message)); }

// An empty file loads as None rather than an empty map, so a datafile whose keys are looked up
// needs content.
nb::object load_yaml(nb::handle globals, nb::handle path) {
    nb::object file = CF_GLOBAL(globals, "open")(path, "r");
    return pyglue::closing(file, [&] { return CF_GLOBAL(globals, "yaml").attr("safe_load")(file); });
}

// Mode "w+" empties an existing file on opening, so the full text must be ready before the call.
void write_text(nb::handle globals, nb::handle path, nb::handle text) {
    pyglue::write_file(path, "w+", [&](nb::handle file) { file.attr("write")(text); }, CF_GLOBAL(globals, "open"));
}

nb::object get_environment_path(Args a) {
    nb::object sys = nb::module_::import_("sys");
    // Older virtualenv releases set real_prefix. A venv instead keeps base_prefix at the base
    // installation while prefix points into the environment, so a difference between the two marks
    // one.
    bool virtual_env = has_attr(sys, "real_prefix");
    if (!virtual_env && has_attr(sys, "base_prefix"))
        virtual_env = !sys.attr("base_prefix").equal(sys.attr("prefix"));
    // A virtual environment's interpreter may run without VIRTUAL_ENV set (as CI runs it): its prefix is
    // then the environment's own.
    if (virtual_env) {
        nb::object variable = CF_GLOBAL(a.globals, "os").attr("environ").attr("get")("VIRTUAL_ENV");
        // An empty VIRTUAL_ENV counts as unset and falls through to sys.prefix.
        if (pyglue::truthy(variable)) return variable;
    }
    return sys.attr("prefix");
}

[[noreturn]] void unsupported_style(nb::handle style) {
    raise_new(PyExc_ValueError, fmt("source links have no rule for the url style {!r}: use 'bitbucket' or 'github'",
                                    style));
}

// Names recorded by a builder share the top level of its output with the builder's own lists. A
// test case called "tokens", for example, would otherwise be taken as already registered, and its
// entry would be written into the token list.
void check_key_free(nb::handle key, std::initializer_list<const char*> reserved, const char* what) {
    for (const char* name : reserved) {
        if (nb::str(name).equal(key))
            raise_new(PyExc_ValueError, fmt("cannot record the {what} {key!r}: the catalogue keeps its own '{key}' list "
                                            "under that key",
                                            "what"_a = what, "key"_a = key));
    }
}

nb::object source_link(nb::handle globals, nb::handle item, nb::handle mod, nb::handle root, const char* checkout) {
    // getsourcelines returns the lines and the number of the first one; the link needs only the
    // number.
    nb::object line = CF_GLOBAL(globals, "inspect").attr("getsourcelines")(item)[1];
    nb::object environment = CF_GLOBAL(globals, "get_environment_path")();
    // The closing slash is stripped along with the prefix: with environment /env and checkout c,
    // /env/pypi/c/a/b.py becomes a/b.py. The configured link must therefore end in its own slash.
    // A file outside the prefix keeps its full path.
    nb::object prefix = CF_GLOBAL(globals, "os").attr("path").attr("join")(environment, "pypi", checkout) + nb::str("/");
    nb::object relative = mod.attr("__file__").attr("replace")(prefix, "");
    nb::object url = root["url"];
    nb::object style = url["style"];
    if (style.equal(nb::str("bitbucket")))
        return fmt("{p}{t}#{l}", "p"_a = url["link"], "t"_a = relative, "l"_a = line);
    if (style.equal(nb::str("github"))) {
        nb::object link = url["link"];
        // Only the github link is a format template, so literal braces in it must be doubled; the
        // bitbucket link is used as written.
        nb::object base = link.attr("format")("branch"_a = url["branch"]);
        return fmt("{p}{t}#L{l}", "p"_a = base, "t"_a = relative, "l"_a = line);
    }
    unsupported_style(style);
}

nb::object frame_init(Args a) {
    enum { p_self, p_datafile };
    nb::handle self = a[p_self];
    self.attr("datafile") = load_yaml(a.globals, a[p_datafile]);
    nb::dict output;
    // The list has to exist before any walk, because token names are collected in it across all
    // root entries.
    output["tokens"] = nb::list();
    self.attr("output") = output;
    return nb::none();
}

nb::object frame_make(Args a, bool set_package) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object datafile = self.attr("datafile");
    // The output then stays as the constructor left it, with an empty token list; driver_worker
    // ignores the return value and still writes it.
    if (!contains(datafile, "root_directories")) return nb::dict();
    nb::object entries = datafile["root_directories"].attr("items")();
    for (nb::handle pair : entries) {
        nb::object name = pair[0], root = pair[1];
        CF_GLOBAL(a.globals, "log").attr("info")(fmt("Learning '{name}'", "name"_a = name));
        // These attributes describe the entry being walked, so they are set before _recursive_find
        // runs and are overwritten by the next entry.
        self.attr("root") = root;
        if (set_package) self.attr("package") = root["root"];
        nb::object package = CF_GLOBAL(a.globals, "importlib").attr("import_module")(root["root"]);
        // Only packages have __path__, so naming a plain module as root raises here. If the
        // package spans several directories, only the first is walked.
        self.attr("module_loc") = package.attr("__path__")[0];
        nb::object start = CF_GLOBAL(a.globals, "pathlib").attr("Path")(self.attr("module_loc"));
        // Each entry starts with a fresh list, so tokens gathered under one root cannot lead into
        // the next.
        self.attr("_recursive_find")(start, nb::list());
    }
    return nb::none();
}

}  // namespace catforge
