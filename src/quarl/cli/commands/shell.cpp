// quarl.cli.commands.shell: the `shell` command, an interactive interpreter with a testbed loaded from a
// testbed file and an object read from a dill pickle file.  IPython's shell is used when it can be imported
// and is not refused with --no-ipython; otherwise the standard library's plain console.  The testbed is loaded
// as scripts load it, with `Quarl.init`: configuration objects whose devices parse.
#include "arguments.hpp"
#include "support.hpp"

namespace {

namespace nb = nanobind;
using pyglue::Args;
using quarl_cli::global;

nb::object shell_init(Args a) {
    nb::handle self = quarl_cli::init_command(a);
    nb::object parser = self.attr("parser");
    nb::dict testbed, pickle, ipython;
    testbed["dest"] = "testbed";
    testbed["metavar"] = "FILE";
    testbed["type"] = global(a, PYGLUE_ID("Quarl")).attr("init");
    testbed["default"] = nb::none();
    testbed["help"] = "testbed file to load";
    quarl_cli::add_argument(parser, {"--testbed-file"}, testbed);
    pickle["dest"] = "pickle_file";
    pickle["metavar"] = "FILE";
    pickle["type"] = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    pickle["default"] = nb::none();
    pickle["help"] = "input file to unpickled into usable data";
    quarl_cli::add_argument(parser, {"--pickle-file"}, pickle);
    ipython["dest"] = "ipython";
    ipython["action"] = "store_false";
    ipython["default"] = true;
    ipython["help"] = "do not use IPython (when installed)";
    quarl_cli::add_argument(parser, {"--no-ipython"}, ipython);
    return nb::none();
}

// with open(path, "rb") as f: return dill.load(f)
nb::object load_pickle(Args a, nb::handle path) {
    nb::object f = global(a, PYGLUE_ID("open"))(path, "rb"), data = nb::none();
    pyglue::with_block(f, [&](nb::handle entered) { data = global(a, PYGLUE_ID("dill")).attr("load")(entered); });
    return data;
}

// What is wrong with a pickle file that could not be loaded (`error`), in one line.
nb::object pickle_problem(nb::handle error) {
    auto one_line = [](nb::handle text) { return nb::str(" ").attr("join")(nb::str(text).attr("split")()); };
    if (pyglue::is_instance(error, PyExc_OSError)) {
        nb::object reason = pyglue::optional_attr(error, "strerror");
        return one_line(reason.is_valid() && !reason.is_none() ? reason : nb::str(error));
    }
    if (pyglue::is_instance(error, PyExc_EOFError)) return nb::str("not a whole pickle (empty or cut short)");
    if (pyglue::is_instance(error, nb::module_::import_("pickle").attr("UnpicklingError")))
        return nb::str("not a whole pickle ({})").format(one_line(error).attr("rstrip")("."));
    return nb::str("its data cannot be loaded here: {}").format(quarl_cli::error_line(error));
}

// The refusal of a pickle file that could not be loaded (`error`): `message` in the class of `error`, so that a
// caller that catches what opening or unpickling raises (OSError, pickle.UnpicklingError, EOFError, ...) still
// catches it.  That is the nearest class of the error's lineage made by the interpreter or by pickle that takes
// a message alone (UnicodeDecodeError gives UnicodeError); an OSError keeps its errno.  Exception when none.
nb::object refusal(nb::handle error, nb::handle message) {
    nb::object known_modules = nb::make_tuple("builtins", "pickle", "_pickle");
    nb::handle error_class(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    nb::object lineage = pyglue::getattr(error_class, PYGLUE_ID("__mro__"));
    for (nb::handle cls : lineage) {
        int ordinary = PyObject_IsSubclass(cls.ptr(), PyExc_Exception);
        if (ordinary < 0) pyglue::throw_pending();
        if (!ordinary) break;
        if (!pyglue::contains(known_modules, pyglue::getattr(cls, PYGLUE_ID("__module__")))) continue;
        nb::object made;
        if (pyglue::catch_error([&] { made = pyglue::make_exception(cls, message); }).is_valid()) continue;
        if (pyglue::is_instance(made, PyExc_OSError)) made.attr("errno") = error.attr("errno");
        return made;
    }
    return pyglue::make_exception(PyExc_Exception, message);
}

// The object of the pickle file `path`; a file that cannot be read or loaded is refused in one line that
// names it and says what is wrong (refusal, raised from the original error).
nb::object read_pickle_file(Args a, nb::handle path) {
    return pyglue::try_except([&] { return load_pickle(a, path); }, [&](nb::handle error) -> nb::object {
        nb::object message = nb::str("cannot load --pickle-file {!r}: {}").format(path, pickle_problem(error));
        pyglue::raise(refusal(error, message), error);
    });
}

nb::object shell_run(Args a) {
    enum { p_self, p_args };
    nb::handle args = a[p_args];
    nb::object testbed = args.attr("testbed");
    nb::object tb_file = pyglue::truthy(testbed) ? nb::object(testbed.attr("testbed_file")) : nb::none();
    nb::object sys = global(a, PYGLUE_ID("sys"));
    nb::object banner = nb::str("Welcome to Kavex Interactive Shell\n==================================\nPython ") +
                        nb::str(sys.attr("version")) +
                        nb::str("\n\n>>> from quarl.conf import Quarl\n>>> testbed = Quarl.init('") +
                        nb::str(tb_file) + nb::str("')");
    nb::object pickle_data = nb::none();
    nb::object pickle_file = args.attr("pickle_file");
    if (pyglue::truthy(pickle_file)) {
        pickle_data = read_pickle_file(a, pickle_file);
        nb::str lines("\n>>> with open('%s', 'rb') as f:\n>>>     pickle_data = dill.load(f)");
        banner = banner + pyglue::steal_checked(PyUnicode_Format(lines.ptr(), nb::make_tuple(pickle_file).ptr()));
    }
    banner = banner + nb::str("\n") + nb::str(std::string(79, '-').c_str()) + nb::str(std::string(12, ' ').c_str());
    nb::dict namespace_;
    namespace_["testbed"] = testbed;
    namespace_["pickle_data"] = pickle_data;

    nb::object start_ipython = global(a, PYGLUE_ID("start_ipython"));
    if (pyglue::truthy(args.attr("ipython")) && pyglue::truthy(start_ipython)) {
        nb::list argv;
        argv.append(sys.attr("argv")[0]);
        sys.attr("argv") = argv;
        nb::object ipython_config = global(a, PYGLUE_ID("Config"))();
        ipython_config.attr("TerminalInteractiveShell").attr("banner1") = banner;
        return start_ipython(nb::arg("config") = ipython_config, nb::arg("user_ns") = namespace_);
    }
    return global(a, PYGLUE_ID("code")).attr("interact")(nb::arg("banner") = banner, nb::arg("local") = namespace_);
}

// from IPython import start_ipython; from traitlets.config.loader import Config -- or start_ipython = None
void import_ipython(pyglue::Module& mod) {
    nb::object start = quarl_cli::import_optional("IPython", "start_ipython");
    if (!start.is_none()) {
        nb::object config = quarl_cli::import_optional("traitlets.config.loader", "Config");
        if (config.is_none()) start = nb::none();
        else mod.attr("Config", config);
    }
    mod.attr("start_ipython", start);
}

}  // namespace

PYGLUE_MODULE(shell, m) {
    pyglue::Module mod(m);
    for (const char* name : {"sys", "code", "dill"}) mod.attr(name, nb::module_::import_(name));
    import_ipython(mod);
    mod.attr("loader", nb::module_::import_("kavex.topology.loader"));
    mod.attr("Quarl", nb::module_::import_("quarl.conf").attr("Quarl"));
    nb::object command = nb::module_::import_("kavex.cli.base").attr("Command");
    mod.attr("Command", command);

    pyglue::ClassBuilder shell(mod, "ShellCommand", command);
    shell.attr("name", nb::str("shell"))
        .attr("help", nb::str("enter Python shell, loading a Kavex testbed file and/or pickled data"))
        .attr("description",
              nb::str("\nEnters typical python interactive shell, setting global variable 'testbed' and\n"
                      "'pickle_data', containing the loaded testbed objects, and unpickled data.\n"))
        .def({"__init__", quarl_cli::init_parameters::text, pyglue::adapt<shell_init>})
        .def({"parse_args", "(self, argv)", pyglue::adapt<quarl_cli::shared_parse_args>})
        .def({"run", "(self, args)", pyglue::adapt<shell_run>});
    shell.finish();
}
