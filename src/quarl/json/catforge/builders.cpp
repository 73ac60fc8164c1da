// The builders that walk the feature library's package trees: MakeParsers (parser classes by command
// text, every directory a token), MakeApis (public functions, token packages only), MakeClean (the
// functions of the stage modules) and MakeOps (public classes by module name).
#include "catforge.hpp"

namespace catforge {

namespace {

bool starts_with_underscore(nb::handle name) { return truthy(name.attr("startswith")("_")); }

// The dotted name of the module file `item` of the walked tree: the root entry's `root` followed by
// the file's path without its suffix and below the root package's directory, "/" read as ".".
nb::object module_name_of(nb::handle self, nb::handle item) {
    nb::object stem = item.attr("as_posix")().attr("rsplit")(".", 1)[0];
    nb::object below = stem.attr("replace")(self.attr("module_loc"), "").attr("replace")("/", ".");
    return self.attr("root")["root"] + below;
}

nb::object import_module(nb::handle globals, nb::handle name) {
    return CF_GLOBAL(globals, "importlib").attr("import_module")(name);
}

// The dictionary under `key` in `mapping`, created empty when missing.
nb::object child(nb::handle mapping, nb::handle key) {
    if (!contains(mapping, key)) mapping[key] = nb::dict();
    return mapping[key];
}

// Add `token` to the catalogue's token list when it is not there yet.
void note_token(nb::handle output, nb::handle token) {
    nb::object tokens = output["tokens"];
    if (!contains(tokens, token)) tokens.attr("append")(token);
}

// The walk of every builder: directories are entered unless ignored, module files go to the method
// `add` with the token path.  A directory adds its name to the token path when `every_directory` is
// true (the parser library), otherwise when its package declares a token.
// _recursive_find(self, item, token)
void walk(Args a, const char* add, bool every_directory) {
    enum { p_self, p_item, p_token };
    nb::handle self = a[p_self], item = a[p_item], token = a[p_token];
    pyglue::RecursionGuard guard(" while walking a package directory");
    guard.check();
    nb::object ignore_dir = self.attr("IGNORE_DIR"), ignore_file = self.attr("IGNORE_FILE");
    for (nb::handle entry : item.attr("iterdir")()) {
        nb::object name = entry.attr("name");
        if (truthy(entry.attr("is_dir")())) {
            if (contains(ignore_dir, name)) continue;
            if (every_directory || truthy(self.attr("_is_abstract_dir")(entry.attr("as_posix")()))) {
                nb::list deeper = new_list(token);
                deeper.append(name);
                self.attr("_recursive_find")(entry, deeper);
            } else {
                self.attr("_recursive_find")(entry, token);
            }
        } else if (truthy(entry.attr("is_file")())) {
            if (contains(ignore_file, name) || !entry.attr("suffix").equal(nb::str(".py"))) continue;
            self.attr(add)(entry, token);
        }
    }
}

// The (name, value) pairs of the public members of `mod`, in name order, for which inspect's `test`
// is true and that `mod` defines itself rather than imports.  Held, not in a list: the walks over them
// run the builder's and the members' code, which may empty any list holding them.
pyglue::Held own_public_members(nb::handle globals, nb::handle mod, const char* test) {
    nb::object inspect = CF_GLOBAL(globals, "inspect");
    nb::object mod_name = mod.attr("__name__");
    pyglue::Held members;
    for (nb::handle member : inspect.attr("getmembers")(mod)) {
        nb::object name = member[0], obj = member[1];
        if (starts_with_underscore(name)) continue;
        if (!truthy(inspect.attr(test)(obj))) continue;
        if (!obj.attr("__module__").equal(mod_name)) continue;
        members.push_back(nb::borrow(member));
    }
    return members;
}

// Record the public functions that `mod` defines under their names and the token path `tokens`
// (["com"] when empty).  The clean-stage catalogue has no "package" field and no "extend_info" lines.
// _find_functions(self, mod, tokens) and _find_ops(self, mod, tokens)
void record_functions(Args a, bool api) {
    enum { p_self, p_mod, p_tokens };
    nb::handle self = a[p_self], mod = a[p_mod];
    nb::object tokens = nb::borrow(a[p_tokens]);
    nb::object abs_mod_name = self.attr("_get_mod_name")(mod);
    if (!api && !abs_mod_name.equal(nb::str("stages.stages"))) return;  // only stage modules hold clean stages
    nb::object output = self.attr("output");
    for (const nb::object& member : own_public_members(a.globals, mod, "isfunction")) {
        nb::object name = member[0], obj = member[1];
        check_key_free(name, {"tokens", "extend_info"}, "function");
        nb::object leaf = child(output, name);
        if (!truthy(tokens)) {
            nb::list com;
            com.append("com");
            tokens = com;
        }
        for (nb::handle token : tokens) {
            nb::object deeper = child(leaf, token);
            note_token(output, token);
            leaf = deeper;
        }
        leaf["module_name"] = abs_mod_name;
        if (api) leaf["package"] = self.attr("package");
        leaf["doc"] = obj.attr("__doc__");
        leaf["uid"] = name;
        leaf["url"] = source_link(a.globals, obj, mod, self.attr("root"), "quarllibs");
        if (api && contains(output, "extend_info"))
            output["extend_info"].attr("append")(
                nb::str("api name: '{}', tokens {}, module name: {}").format(name, tokens, abs_mod_name));
    }
}

}  // namespace

// ---- MakeParsers ----------------------------------------------------------------------------------

nb::object parsers_make(Args a) { return frame_make(a, true); }

nb::object parsers_format_schema(Args a) {
    enum { p_self, p_d, p_tab };
    nb::handle self = a[p_self], d = a[p_d], tab = a[p_tab];
    if (d.is_none()) return nb::none();
    pyglue::RecursionGuard guard(" while formatting a schema");
    guard.check();
    nb::object indent = nb::str("  ") * tab;
    nb::object deeper = tab + nb::int_(1);
    nb::object text = nb::str("{\n");
    for (nb::handle pair : d.attr("items")()) {
        nb::object key = pair[0], value = pair[1];
        nb::object value_text = PyDict_Check(value.ptr()) ? self.attr("_format_schema")(value, deeper)
                                                          : nb::object(nb::repr(value));
        text = text + indent + nb::repr(key) + nb::str(": ") + value_text + nb::str(",\n");
    }
    return text + indent + nb::str("}");
}

nb::object parsers_find_parsers(Args a) {
    enum { p_mod };
    nb::handle mod = a[p_mod];
    nb::object inspect = CF_GLOBAL(a.globals, "inspect");
    nb::object schemer = CF_GLOBAL(a.globals, "Schemer");
    nb::list parsers;
    for (nb::handle member : inspect.attr("getmembers")(mod)) {
        nb::object name = member[0], obj = member[1];
        if (starts_with_underscore(name)) continue;
        if (!truthy(inspect.attr("isclass")(obj))) continue;
        PyObject* source = PyObject_CallMethod(inspect.ptr(), "getsourcefile", "O", obj.ptr());
        if (!source) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) pyglue::throw_pending();
            PyErr_Clear();  // a class whose source file cannot be found is not the module's own
            continue;
        }
        if (!nb::steal(source).equal(mod.attr("__file__"))) continue;
        int derived = PyObject_IsSubclass(obj.ptr(), schemer.ptr());
        if (derived < 0) pyglue::throw_pending();
        if (derived && has_attr(obj, "cli_command")) parsers.append(obj);
    }
    return parsers;
}

nb::object parsers_add_parser(Args a) {
    enum { p_self, p_parser, p_cli, p_tokens, p_mod };
    nb::handle self = a[p_self], parser = a[p_parser], cli = a[p_cli], tokens = a[p_tokens], mod = a[p_mod];
    check_key_free(cli, {"tokens"}, "command");
    nb::object output = self.attr("output");
    nb::object leaf = child(output, cli);
    for (nb::handle token : tokens) {
        leaf = child(leaf, token);
        note_token(output, token);
    }
    nb::list sorted = new_list(output["tokens"]);
    if (PyList_Sort(sorted.ptr()) < 0) pyglue::throw_pending();
    output["tokens"] = sorted;
    leaf["module_name"] = mod.attr("__name__").attr("split")(".")[-1];
    leaf["package"] = self.attr("package");
    leaf["class"] = parser.attr("__name__");
    leaf["doc"] = parser.attr("__doc__");
    leaf["schema"] = self.attr("_format_schema")(parser.attr("schema"));
    leaf["uid"] = cli.attr("replace")(" ", "_").attr("replace")("{", "").attr("replace")("}", "").attr("replace")("|", "_");
    leaf["url"] = source_link(a.globals, parser, mod, self.attr("root"), "quarlparser");
    return nb::none();
}

nb::object parsers_add_parsers(Args a) {
    enum { p_self, p_item, p_tokens };
    nb::handle self = a[p_self], item = a[p_item], tokens = a[p_tokens];
    nb::object mod = import_module(a.globals, module_name_of(self, item));
    for (nb::handle parser : self.attr("_find_parsers")(mod)) {
        nb::object commands = parser.attr("cli_command");
        if (PyList_Check(commands.ptr())) {
            // Held: the builder's own code may empty any list holding a command.
            for (const nb::object& cli : pyglue::held_items(commands))
                self.attr("_add_parser")(parser, cli, tokens, mod);
        } else {
            self.attr("_add_parser")(parser, commands, tokens, mod);
        }
    }
    return nb::none();
}

nb::object parsers_recursive_find(Args a) {
    walk(a, "_add_parsers", true);
    return nb::none();
}

// ---- MakeApis, MakeClean, MakeOps -----------------------------------------------------------------

nb::object apis_make(Args a) { return frame_make(a, true); }

nb::object ops_make(Args a) { return frame_make(a, false); }

nb::object clean_init(Args a) {
    enum { p_self, p_args, p_kwargs };
    return pyglue::call_super(a, a[p_self], "__init__", a[p_args], a[p_kwargs]);
}

nb::object apis_recursive_find(Args a) {
    walk(a, "_add_functions", false);
    return nb::none();
}

nb::object ops_recursive_find(Args a) {
    walk(a, "_add_ops", false);
    return nb::none();
}

nb::object apis_is_abstract_dir(Args a) {
    enum { p_self, p_dir };
    nb::handle self = a[p_self], dir = a[p_dir];
    nb::object relative = dir.attr("replace")(self.attr("module_loc"), "").attr("replace")("/", ".");
    nb::object package = CF_GLOBAL(a.globals, "importlib")
                             .attr("import_module")(relative, "package"_a = self.attr("root")["root"]);
    return nb::bool_(has_attr(package, "__abstract_token"));
}

nb::object apis_add_functions(Args a) {
    enum { p_self, p_item, p_tokens };
    nb::handle self = a[p_self], item = a[p_item], tokens = a[p_tokens];
    nb::object mod = import_module(a.globals, module_name_of(self, item));
    self.attr("_find_functions")(mod, tokens);
    return nb::none();
}

nb::object ops_add_ops(Args a) {
    enum { p_self, p_item, p_tokens };
    nb::handle self = a[p_self], item = a[p_item], tokens = a[p_tokens];
    nb::object mod = import_module(a.globals, module_name_of(self, item));
    self.attr("_find_ops")(mod, tokens);
    return nb::none();
}

nb::object apis_get_mod_name(Args a) {
    enum { p_self, p_mod };
    nb::handle self = a[p_self], mod = a[p_mod];
    nb::object root = self.attr("root")["root"];
    nb::list parts = new_list(mod.attr("__name__").attr("replace")(root, "").attr("split")("."));
    nb::list kept;
    nb::object path;
    for (size_t i = 0; i < parts.size(); ++i) {
        nb::object part = parts[i];
        path = i == 0 ? part : path + nb::str(".") + part;
        nb::object level = import_module(a.globals, root + path);
        if (!has_attr(level, "__abstract_token")) kept.append(part);
    }
    // The root's own empty component leaves a leading "."; a root that declares a token leaves none.
    return nb::str(".").attr("join")(kept).attr("removeprefix")(".");
}

nb::object apis_find_functions(Args a) {
    record_functions(a, true);
    return nb::none();
}

nb::object clean_find_functions(Args a) {
    record_functions(a, false);
    return nb::none();
}

nb::object ops_find_ops(Args a) {
    enum { p_self, p_mod, p_tokens };
    nb::handle self = a[p_self], mod = a[p_mod], tokens = a[p_tokens];
    nb::object output = self.attr("output");
    for (const nb::object& member : own_public_members(a.globals, mod, "isclass")) {
        nb::object name = member[0], obj = member[1];
        nb::object key = mod.attr("__name__").attr("split")(".")[-1];
        check_key_free(key, {"tokens"}, "ops module");
        nb::object level = child(output, key);
        nb::object module_name, url;
        for (nb::handle token : tokens) {
            level = child(level, token);
            note_token(output, token);
            if (!module_name.is_valid()) {
                module_name = self.attr("_get_mod_name")(mod);
                url = source_link(a.globals, obj, mod, self.attr("root"), "quarllibs");
            }
            level["module_name"] = module_name;
            level["doc"] = obj.attr("__doc__");
            level["uid"] = name.attr("lower")();
            level["class_name"] = name;
            level["url"] = url;
        }
    }
    return nb::none();
}

nb::object expand(Args a) {
    enum { p_self, p_name };
    nb::handle name = a[p_name];
    if (!contains(name, "$env(VIRTUAL_ENV)")) return nb::borrow(name);
    return name.attr("replace")("$env(VIRTUAL_ENV)", CF_GLOBAL(a.globals, "get_environment_path")());
}

}  // namespace catforge
