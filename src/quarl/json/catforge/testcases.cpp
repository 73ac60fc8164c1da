// MakeTriggersVerifications: the trigger or verification catalogue.  For each test case of the harness
// datafiles named in the builder datafile it records a top entry describing the test class, one
// implementation leaf per OS (and deeper, per platform) module found below the class's folder, and
// what the extra datafiles add per OS.
#include "catforge.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace catforge {

namespace {


// `path.rsplit(".", 1)` as its two parts; `what` names the path in the error when it has no ".".
std::pair<nb::object, nb::object> split_last_dot(nb::handle path, const char* what, nb::handle testcase) {
    // Splitting once from the right takes off the last name only: "a.b.C" gives "a.b" and "C",
    // while "C" alone gives one part and is refused with the test case's name in the message.
    nb::object parts = path.attr("rsplit")(".", 1);
    if (nb::len(parts) != 2)
        raise_new(PyExc_ValueError, fmt("the {} {!r} of test case {!r} has no '.'", what, path, testcase));
    return {parts[0], parts[1]};
}

// The description of a test class: its __description__ when it has one (whatever its value), else its
// docstring.
nb::object class_doc(nb::handle cls) {
    if (nb::object description = pyglue::optional_attr(cls, "__description__")) return description;
    // A class without a docstring has None here, which becomes null in the JSON.
    return cls.attr("__doc__");
}

// The link of a catalogue entry whose file lies at `relative` below the package base.
nb::object entry_link(nb::handle root, nb::handle relative) {
    nb::object url = root["url"];
    // Read before the style is known, so both styles need a branch in the datafile. Bitbucket
    // appends it after the path as written, while github formats it into the link. Unlike
    // source_link, the result carries no line number.
    nb::object branch = url["branch"];
    nb::object style = url["style"];
    if (style.equal(nb::str("bitbucket")))
        return fmt("{p}{t}{b}", "p"_a = url["link"], "t"_a = relative, "b"_a = branch);
    if (style.equal(nb::str("github"))) {
        nb::object base = url["link"].attr("format")("branch"_a = branch);
        return fmt("{p}{t}", "p"_a = base, "t"_a = relative);
    }
    unsupported_style(style);
}

// One test case of one root-directory entry, through both halves of its steps.
struct Testcase {
    PyObject* globals;
    // These handles own nothing. They borrow from testcases_make, which holds the objects for as
    // long as run is working; a Testcase must not outlive that loop step.
    nb::handle self, output, root, extras;
    nb::object name, entry;
    // Empty until run fills them in, which it does before calling any method that reads them.
    nb::object module_path, class_name, package_base, module_file;

    nb::object global(PyObject* name_) const { return pyglue::global(globals, name_); }

    // List the test case in `testcases` and give it a map in the catalogue.
    void register_testcase() const {
        // Called for the top entry and again for each implementation, so both steps must be
        // repeatable. Without the checks the name would be listed several times, and a new map
        // would throw away the leaves already placed.
        nb::object listed = output["testcases"];
        if (!contains(listed, name)) listed.attr("append")(name);
        if (!contains(output, name)) output[name] = nb::dict();
    }

    // The base is cut out by text replacement, so a file path that does not contain the expanded
    // base comes back unchanged.
    nb::object relative_path(nb::handle file) const {
        nb::object package_path = self.attr("_expand")(package_base);
        return file.attr("replace")(package_path, "");
    }

    void set_schema(nb::handle leaf, nb::handle cls) const {
        // A class without a schema gets no "schema" key at all. The schema is stored as text
        // because the output is dumped as JSON, and a schema may hold objects with no JSON form.
        if (nb::object schema = pyglue::optional_attr(cls, "schema"))
            leaf["schema"] = global(PYGLUE_ID("format"))(schema, "");
    }

    void top_entry(nb::handle cls, nb::handle mod) const {
        register_testcase();
        nb::dict top;
        top["doc"] = class_doc(cls);
        nb::object source_old = mod.attr("__file__");
        // The full file path is kept because merge_extras later derives the link of an OS without
        // its own file from it.
        top["source_old"] = source_old;
        top["contribute"] = nb::bool_(contains(source_old, "contrib"));
        top["url"] = entry_link(root, relative_path(source_old));
        set_schema(top, cls);
        // run has already returned for entries without a "source", so this lookup finds one.
        top["source"] = entry["source"];
        output[name]["top"] = top;
    }

    void implementation(nb::handle package, nb::handle module_name, nb::handle tokens) const {
        // The module is imported by its dotted name, for example a.b.os1.mod for mod.py in folder
        // os1 under package a.b. An import error is not caught and ends this builder's run.
        nb::object mod = global(PYGLUE_ID("importlib")).attr("import_module")(fmt("{}.{}", package, module_name));
        nb::object cls = pyglue::optional_attr(mod, class_name);
        // A file that lacks the class, or sets its name to something falsy such as None, counts as
        // no implementation and leaves no trace in the output.
        if (!cls.is_valid() || !truthy(cls)) return;
        // Must come before place, which reads the test case's map. top_entry may not have made it,
        // since the generic module or class can be absent.
        register_testcase();
        nb::dict leaf;
        leaf["doc"] = class_doc(cls);
        leaf["source"] = entry["source"];
        set_schema(leaf, cls);
        nb::object relative = relative_path(mod.attr("__file__"));
        // Only the first occurrence goes, so parser/x/parser/y.py becomes x/parser/y.py and a
        // deeper folder of that name survives.
        if (root["mod_name"].equal(nb::str("parser"))) relative = relative.attr("replace")("parser/", "", 1);
        leaf["url"] = entry_link(root, relative);
        // Gives the leaf the key even when no extra datafile supplies groups.
        leaf["groups"] = nb::list();
        place(tokens, leaf);
    }

    // Store `leaf` at the token path `tokens` of the test case's map, replacing what was there.
    void place(nb::handle tokens, nb::handle leaf) const {
        // Goes down one level per token, making missing ones: tokens os1 and p1 put the leaf at
        // [os1][p1] of the test case's map. At least one token is needed, as the leaf is stored
        // through the parent of the last level. Storing replaces that level with anything below
        // it, which works because os.walk visits a folder before its subfolders: the os1 leaf is
        // in place before p1 is added inside it.
        nb::object current = output[name], parent;
        nb::object known = output["tokens"];
        for (nb::handle token : tokens) {
            if (!contains(current, token)) current[token] = nb::dict();
            parent = current;
            current = current[token];
            // One list serves the whole catalogue, so a token is added only the first time any
            // test case uses it.
            if (!contains(known, token)) known.attr("append")(token);
        }
        parent[tokens[nb::int_(-1)]] = leaf;
    }

    // The tokens that name the visited folder whose path below the test case's folder is `path`, from
    // the names gathered so far under its top folder.  A platform folder met again closes the level it
    // opened.
    static nb::list token_path(nb::handle gathered, nb::handle path) {
        // `gathered` also holds names from folders visited earlier, so names not in the path are
        // dropped. That test is on substrings, which is why the pop matters. For path
        // /os1/kestv/v10 and names os1, kestv, kestv, v1, kestv, v10, the repeated kestv first
        // pops and re-adds itself; v1 then gets in, being part of "v10"; the next kestv pops it,
        // and v10 gives os1, kestv, v10.
        nb::list tokens;
        for (nb::handle item : gathered) {
            bool platform = item.equal(nb::str("kestv")) || item.equal(nb::str("vq520"));
            if (platform && contains(tokens, item)) tokens.attr("pop")();
            if (contains(path, item) && !contains(tokens, item)) tokens.append(item);
        }
        return tokens;
    }

    // Looks below the generic module's folder for files of the same name: for module path a.b.mod,
    // each mod.py in a subfolder of b is a candidate. The generic file itself lies in the folder,
    // not below it, and is not visited as an implementation.
    void walk_implementations() const {
        auto [module_package, module_name] = split_last_dot(module_path, "module path", name);
        nb::object folder = module_file.attr("rsplit")("/", 1)[0];
        nb::object os = global(PYGLUE_ID("os"));
        nb::object listing = os.attr("walk")(folder);
        // Only the first step of this walk is taken, to list the direct subfolders. os.walk
        // ignores listing errors by default, so a missing folder simply yields nothing.
        PyObject* first = PyIter_Next(listing.ptr());
        if (!first) {
            // PyIter_Next returns null both at the end and on an error; only the pending exception
            // tells them apart.
            if (PyErr_Occurred()) pyglue::throw_pending();
            return;  // no such folder: nothing to walk and nothing to merge
        }
        // PyIter_Next gives a new reference, which steal takes over. Item 1 of the walk's triple
        // is the list of subfolder names.
        nb::object top_folders = nb::steal(first)[1];
        nb::object ignore = self.attr("IGNORE_DIR");
        nb::object file_name = module_name + nb::str(".py");
        for (nb::handle top : top_folders) {
            if (contains(ignore, top)) continue;
            nb::list gathered;
            // Starts again for each top folder, so the names of one OS cannot enter the token
            // paths of another.
            gathered.append(top);
            nb::object top_path = os.attr("path").attr("join")(folder, top);
            nb::object top_parts = top_path.attr("split")("/");
            for (nb::handle visit : os.attr("walk")(top_path)) {
                nb::object path = visit[0];
                // Only the folders below the test case's folder are read: where the library is installed
                // must not change its catalogue.
                nb::object below = path.attr("removeprefix")(folder);
                bool ignored = false;
                // Top folders are compared by whole name, but here an ignored name anywhere in the
                // path below the folder is enough. This also skips everything under an ignored
                // folder, as the walk still goes down into it.
                for (nb::handle name_ : ignore) ignored = ignored || contains(below, name_);
                if (ignored) continue;
                // Adds the parts of the path beyond the top folder: for .../os1 and
                // .../os1/kestv/v1 these are kestv and v1. The parent's name is thus added again
                // with each subfolder, which token_path relies on.
                gathered.attr("extend")(self.attr("_find_diff")(top_parts, path.attr("split")("/")));
                nb::list tokens = token_path(gathered, below);
                nb::object package = fmt("{}.{}", module_package, nb::str(".").attr("join")(tokens));
                for (nb::handle file : visit[2]) {
                    if (file.equal(file_name)) implementation(package, module_name, tokens);
                }
            }
        }
        // Runs after all top folders, because it decides between amending a leaf and making a new
        // one by whether the walk has placed that OS.
        merge_extras();
    }

    void merge_extras() const {
        // Verifications are held to a stricter rule: an extra datafile may only amend an OS whose
        // class was found. For triggers an OS without an implementation gets a leaf made from the
        // top entry.
        bool verifications = self.attr("type_").equal(nb::str("verifications"));
        for (nb::handle pair : extras.attr("items")()) {
            nb::object os_name = pair[0], content = pair[1];
            // The key of `extras` is the name of the extra datafile, and it is used directly as
            // the OS token.
            if (!contains(content, name)) continue;
            if (!contains(output, name) && verifications)
                raise_new(PyExc_Exception,
                          fmt("\n  The class used for '{testcase_name}' does not exist.\n  Most likely scenario is it "
                              "was renamed without updating the verification_datafiles.",
                              "testcase_name"_a = name));
            nb::object testcase = output[name];
            nb::object amendment = content[name];
            if (contains(testcase, os_name)) {
                nb::object leaf = testcase[os_name];
                // The amendment wins over keys the walk recorded, such as doc or url; other keys
                // stay.
                leaf.attr("update")(amendment);
                if (!contains(leaf, "groups")) leaf["groups"] = nb::list();
                continue;
            }
            if (verifications)
                raise_new(PyExc_Exception,
                          fmt("\n  The {os} verification_datafile cannot have '{testcase_name}'.\n  Details: The "
                              "parser used by '{testcase_name}' does not exist for {os}\n",
                              "os"_a = os_name, "testcase_name"_a = name));
            // Needs the generic class to have been recorded, since source and the fallback link
            // come from its entry.
            nb::object top = testcase["top"];
            nb::dict leaf;
            leaf["doc"] = nb::str("");
            leaf["source"] = top["source"];
            // Comes after the defaults so that the amendment can replace them, and before the
            // link, because the amendment may bring the source_old that the link is made from.
            leaf.attr("update")(amendment);
            if (!contains(leaf, "groups")) leaf["groups"] = nb::list();
            leaf["contribute"] = nb::bool_(contains(leaf["source"], "contrib"));
            // Without a file of its own the leaf links to the test case's generic class.
            nb::object relative = contains(leaf, "source_old")
                                      ? leaf["source_old"].attr("replace")(package_base, "")
                                      : relative_path(top["source_old"]);
            // Made before the output is touched, so an unknown url style raises without leaving
            // the OS in the token list.
            nb::object link = entry_link(root, relative);
            nb::object known = output["tokens"];
            if (!contains(known, os_name)) known.attr("append")(os_name);
            leaf["url"] = link;
            testcase[os_name] = leaf;
        }
    }

    void run() {
        if (!contains(entry, "source")) {
            global(PYGLUE_ID("log")).attr("info")(fmt("'{tname}' is missing 'source'", "tname"_a = name));
            return;
        }
        nb::object source = entry["source"];
        nb::object class_source = source;
        // The base template stands for no test class of its own, so the class is taken from the
        // entry's "cmd" when there is one. The catalogue still records the original "source".
        if (source["class"].equal(nb::str("quarl.harness.base.Template")) && contains(entry, "cmd"))
            class_source = entry["cmd"];
        // A "cmd" without a class leaves nothing to look up, and the test case is passed over
        // silently.
        if (!contains(class_source, "class")) return;
        std::tie(module_path, class_name) = split_last_dot(class_source["class"], "class path", name);
        if (contains(class_source, "pkg")) module_path = fmt("{p}.{path}", "p"_a = class_source["pkg"], "path"_a = module_path);

        nb::object package = global(PYGLUE_ID("importlib")).attr("import_module")(root["root"]);
        nb::object directory = package.attr("__path__")[0];
        // Two bases are cut from the package directory. With root lib.sub, mod_name sub and
        // directory /env/lib/sub, the library base is /env/, under which dotted module paths are
        // resolved, and the package base is /env/lib/, which links are made relative to. Each cut
        // is at the first match, and a text that does not occur leaves the whole directory.
        nb::object library_base = directory.attr("partition")(root["root"].attr("replace")(".", "/"))[0];
        package_base = directory.attr("partition")(root["mod_name"])[0];
        module_file = fmt("{r}/{l}.py", "r"_a = library_base, "l"_a = module_path.attr("replace")(".", "/"));
        // Testing for the file first keeps a missing generic module from raising an import error;
        // the OS folders beside it are still walked.
        if (truthy(global(PYGLUE_ID("os")).attr("path").attr("isfile")(module_file))) {
            nb::object mod = global(PYGLUE_ID("importlib")).attr("import_module")(module_path);
            nb::object cls = pyglue::optional_attr(mod, class_name);
            if (cls.is_valid() && truthy(cls)) top_entry(cls, mod);
        }
        walk_implementations();
    }
};

}  // namespace

// Does not use the common frame because the output also needs the "testcases" list, which
// register_testcase reads from the first test case on.
nb::object testcases_init(Args a) {
    enum { p_self, p_datafile, p_type_ };
    nb::handle self = a[p_self];
    nb::dict output;
    output["tokens"] = nb::list();
    output["testcases"] = nb::list();
    self.attr("output") = output;
    self.attr("datafile") = load_yaml(a.globals, a[p_datafile]);
    self.attr("type_") = a[p_type_];
    // The singular form is what the datafile locator is called with. Any type other than
    // "triggers" is treated as verifications here.
    self.attr("mode") = nb::str(a[p_type_].equal(nb::str("triggers")) ? "trigger" : "verification");
    return nb::none();
}

// Compares position by position rather than as sets and keeps the items of the second list that
// differ: [a, b] and [a, c, d] give [c, d]. Where the second list is shorter, None is added for
// each missing position, so [a, b] and [a] give [None].
nb::object testcases_find_diff(Args a) {
    enum { p_l1, p_l2 };
    nb::list first = new_list(a[p_l1]), second = new_list(a[p_l2]);
    nb::list result;
    size_t length = std::max(first.size(), second.size());
    for (size_t i = 0; i < length; ++i) {
        nb::object left = i < first.size() ? nb::object(first[i]) : nb::none();
        nb::object right = i < second.size() ? nb::object(second[i]) : nb::none();
        // Returns -1 when a comparison raises, so the result cannot be used directly as a truth
        // value.
        int differ = PyObject_RichCompareBool(right.ptr(), left.ptr(), Py_NE);
        if (differ < 0) pyglue::throw_pending();
        if (differ) result.append(right);
    }
    return result;
}

nb::object testcases_make(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object datafile = self.attr("datafile");
    if (!contains(datafile, "root_directories")) return nb::dict();
    nb::object locator = CF_GLOBAL(a.globals, "quarl_yamls");
    nb::object mode = self.attr("mode");
    nb::object output = self.attr("output");
    for (nb::handle pair : datafile["root_directories"].attr("items")()) {
        nb::object entry_name = pair[0], root = pair[1];
        CF_GLOBAL(a.globals, "log").attr("info")(fmt("Learning '{name}'", "name"_a = entry_name));
        // An entry that names no test case datafile is only logged.
        if (!contains(root, "yaml")) continue;
        nb::object testcases = load_yaml(a.globals, locator.attr("datafile")(mode, root["yaml"]));
        // Loaded once per root entry and shared by its test cases, so the extras of one root never
        // amend the test cases of another.
        nb::dict extras;
        if (contains(root, "extra_yamls")) {
            for (nb::handle extra : root["extra_yamls"])
                extras[extra] = load_yaml(a.globals, locator.attr("datafile")(mode, extra));
        }
        for (nb::handle item : testcases.attr("items")()) {
            nb::object name = item[0];
            // Checked before anything is recorded for the test case, since its name becomes a key
            // beside these two lists.
            check_key_free(name, {"tokens", "testcases"}, "test case");
            // The values follow the order of the struct's fields, and the four empty ones are
            // those that run fills in. A name met under two root entries shares one map, where a
            // later top entry replaces the earlier one.
            Testcase testcase{a.globals, self, output, root, extras, name, item[1], {}, {}, {}, {}};
            testcase.run();
        }
    }
    return nb::none();
}

}  // namespace catforge
