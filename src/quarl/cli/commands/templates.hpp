// The create subcommands that write a project from a template shipped with the package (trigger, parser): their
// options, the prompting for the values not given, the template engine's run in scratch folders of its own with
// the finished project moved into place, and the module body of such a subcommand.
#pragma once

#include "arguments.hpp"
#include "scratch_folder.hpp"
#include "support.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

namespace quarl_cli {

namespace nb = nanobind;
using pyglue::Args;

// string_in(s, charset): whether every element of s is in charset; stops at the first that is not.
inline PyObject* string_in(Args a) noexcept {
    enum { p_s, p_charset };
    PyObject* it = PyObject_GetIter(a.raw(p_s));
    if (!it) return nullptr;
    PyObject* item;
    while ((item = PyIter_Next(it))) {
        int member = PySequence_Contains(a.raw(p_charset), item);
        Py_DECREF(item);
        if (member <= 0) {
            Py_DECREF(it);
            if (member < 0) return nullptr;
            Py_RETURN_FALSE;
        }
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_TRUE;
}

// The characters accepted in typed values: ASCII letters, digits and "_.-".
inline nb::object allowed_charset() {
    nb::object string = nb::module_::import_("string");
    nb::object text = string.attr("ascii_lowercase") + string.attr("ascii_uppercase") + string.attr("digits") +
                      nb::str("_.-");
    return pyglue::steal_checked(PySet_New(text.ptr()));
}

// Whether a value (typed: stripped, not empty) is accepted; the default test is string_in with ALLOWED_CHARSET.
using Acceptance = bool (*)(const Args& a, nb::handle value);

// One value of a create subcommand: asked for while it is missing or empty on the parsed options, and checked
// as a typed one is when it is given as an option.
struct Prompt {
    const char* dest;
    const char* text;
    const char* refusal;              // logged at error level for each refused entry
    const char* rule;                 // what an accepted value is, for the refusal of an option's value
    bool lower = false;               // lower-case the typed text
    Acceptance accepts = nullptr;     // the test of a value, when not the character set's
};

// The template engine renders every value it is given as a template of its own: a value that holds one of
// these would run as template code ("Show{{ 7*7 }}" names the project Show49), so none reaches it.
constexpr const char* kTemplateOpenings[] = {"{{", "{%", "{#"};
constexpr const char* kTemplateCodeRule = "a value may not hold '{{', '{%' or '{#', which the template engine "
                                          "would run as code";
constexpr const char* kTemplateCodeRefusal = "Please provide a value without '{{', '{%' or '{#', which the template "
                                             "engine would run as code";

inline bool holds_template_code(nb::handle value) {
    for (const char* opening : kTemplateOpenings)
        if (PyUnicode_Check(value.ptr()) && pyglue::contains(value, opening)) return true;
    return false;
}

// Why the value of `p` is refused, or null when it is accepted: it holds template code, or the prompt's test
// refuses it (its `rule`).
inline const char* refused_because(const Args& a, const Prompt& p, nb::handle value) {
    if (holds_template_code(value)) return kTemplateCodeRule;
    nb::dict globals = module_globals(a);
    bool accepted = p.accepts ? p.accepts(a, value)
                              : pyglue::truthy(pyglue::global(globals, PYGLUE_ID("string_in"))(
                                    value, pyglue::global(globals, PYGLUE_ID("ALLOWED_CHARSET"))));
    return accepted ? nullptr : p.rule;
}

// The value of `p` on the parsed options, or null when it is missing (absent or empty); any other error of
// reading it is raised as it is.
inline nb::object given_value(nb::handle args, const Prompt& p) {
    nb::object given = pyglue::optional_attr(args, p.dest);
    return given.is_valid() && pyglue::truthy(given) ? given : nb::object();
}

// A value given as an option is checked as a typed one is, as it is given (not stripped, not lower-cased):
// one that the prompt would refuse is a usage error of the subcommand naming the option, before anything is
// asked or written.
inline void check_option(const Args& a, nb::handle self, nb::handle args, const Prompt& p) {
    nb::object given = given_value(args, p);
    if (!given.is_valid()) return;
    const char* why = refused_because(a, p, given);
    if (!why) return;
    std::string flag = std::string("--") + p.dest;
    std::replace(flag.begin(), flag.end(), '_', '-');
    self.attr("parser").attr("error")(
        nb::str("argument {}: invalid value {!r}: {}").format(nb::str(flag.c_str()), given, nb::str(why)));
}

inline void prompt_while_missing(const Args& a, nb::handle args, const Prompt& p) {
    nb::dict globals = module_globals(a);
    nb::object logger = pyglue::global(globals, PYGLUE_ID("logger"));
    while (!given_value(args, p).is_valid()) {
        nb::object line = pyglue::global(globals, PYGLUE_ID("input"))(nb::str(p.text));
        nb::object value = line.attr("strip")();
        if (p.lower) value = value.attr("lower")();
        if (pyglue::truthy(value)) {
            if (holds_template_code(value)) {
                logger.attr("error")(nb::str(kTemplateCodeRefusal));
                continue;
            }
            if (!refused_because(a, p, value)) {
                nb::setattr(args, p.dest, value);
                return;
            }
        }
        logger.attr("error")(nb::str(p.refusal));
    }
}

// What the template engine is lent for one run and gives back however the run ends, an interruption included:
// two scratch folders (ScratchFolder), both removed with all they hold afterwards.
// - Its own folder, in the system's temporary folder.  The engine writes each hook script that it renders to a
//   new file in the system's temporary folder and never removes it, and keeps a replay file of every run (and
//   the clone of a template named by its URL) in the user's home: the command asks for none of them.  For the
//   run, this folder is the engine's temporary folder (tempfile.tempdir) and the folder of its replay files and
//   clones (config(): the user's configuration with those two folders changed).
// - The folder it writes the project into (output()), a hidden one in the current folder.  Once the engine has
//   written the whole project there, deliver() moves it into the current folder in one rename; an interrupted
//   or failed run thus leaves no project folder, empty or part-written.
// The engine's hooks logger is disabled meanwhile (see generate_from_template).
class EngineLoan {
public:
    explicit EngineLoan(nb::handle logging)
        : tempfile_(nb::module_::import_("tempfile")), hooks_log_(logging.attr("getLogger")("cookiecutter.hooks")) {}

    void lend() {
        here_ = nb::module_::import_("os").attr("getcwd")();  // the engine changes the current folder as it works
        engine_folder_.make("quarl-create-");
        output_.make(".quarl-create.", ".tmp", here_);
        was_disabled_ = hooks_log_.attr("disabled");
        hooks_log_.attr("disabled") = nb::bool_(true);
        previous_tempdir_ = tempfile_.attr("tempdir");
        tempfile_.attr("tempdir") = engine_folder_.path();
    }

    // The engine's configuration for the run (its default_config): the user's own, read as the engine reads it,
    // with the replay files and clones in its own folder.
    nb::dict config() const {
        nb::object user = nb::module_::import_("cookiecutter.config").attr("get_user_config")();
        nb::dict config = nb::borrow<nb::dict>(pyglue::steal_checked(PyDict_Copy(user.ptr())));
        config["replay_dir"] = engine_folder_.path();
        config["cookiecutters_dir"] = engine_folder_.path();
        return config;
    }

    // The folder the engine writes the project into (its output_dir).
    const nb::object& output() const { return output_.path(); }

    // Move what the engine wrote into output(), the project folder, into the current folder (put_in_place).
    void deliver() {
        nb::object names = nb::module_::import_("os").attr("listdir")(output());
        for (nb::handle name : nb::module_::import_("builtins").attr("sorted")(names)) put_in_place(name);
    }

    // Take back what lend() gave, as far as it got; a second call does nothing.
    void give_back() {
        if (previous_tempdir_.is_valid()) {
            tempfile_.attr("tempdir") = previous_tempdir_;
            previous_tempdir_ = nb::object();
        }
        if (was_disabled_.is_valid()) {
            hooks_log_.attr("disabled") = was_disabled_;
            was_disabled_ = nb::object();
        }
        engine_folder_.remove();
        output_.remove();
    }

private:
    // Move the folder `name` of output() into the current folder under that name.  A name that is taken there
    // (by a folder, a file or a link) is refused as the engine refuses it, and what holds it is left untouched.
    // The name is claimed by making an empty folder of it, which the project then replaces in one rename: a
    // folder that someone else makes meanwhile is refused too, never replaced.  Claim and rename are made with
    // the ending signals held, so that no claimed folder is left empty.
    void put_in_place(nb::handle name) {
        nb::object os = nb::module_::import_("os");
        nb::object target = os.attr("path").attr("join")(here_, name);
        nb::object held = nb::module_::import_("kavex.utils.termination").attr("signals_held")();
        pyglue::with_block(held, [&](nb::handle) {
            pyglue::try_except([&] { os.attr("mkdir")(target); }, [&](pyglue::HandledError& taken) {
                if (!taken.matches(PyExc_FileExistsError)) taken.reraise();
                nb::object refusal = nb::module_::import_("cookiecutter.exceptions").attr("OutputDirExistsException");
                nb::str text = nb::str("Error: \"{}\" directory already exists").format(name);
                pyglue::raise(pyglue::make_exception(refusal, text), nb::none());
            });
            try {
                os.attr("rename")(os.attr("path").attr("join")(output(), name), target);
            } catch (...) {
                pyglue::translate_current_exception();
                pyglue::HandledError failed;
                pyglue::cleanup_keeping_error([&] { os.attr("rmdir")(target); });
                failed.reraise();
            }
        });
    }

    nb::object tempfile_, hooks_log_;
    nb::object here_;  // the current folder when the run began
    nb::object was_disabled_, previous_tempdir_;  // what lend() changed, while it is lent
    ScratchFolder engine_folder_, output_;
};

// The run of a template subcommand: check the engine, ask for what is missing, then have the engine render
// the template at DEFAULT_COOKIE with the values, as `context` pairs (template variable, option destination),
// and put the project it wrote in the current folder (EngineLoan).  `a` holds the arguments of run,
// "(self, args)".
inline void generate_from_template(const Args& a, std::initializer_list<Prompt> prompts,
                                   std::initializer_list<std::pair<const char*, const char*>> context) {
    enum { p_self, p_args };
    nb::handle args = a[p_args];
    nb::dict globals = module_globals(a);
    pyglue::global(globals, PYGLUE_ID("checkCookiecutterStatus"))();
    for (const Prompt& p : prompts) check_option(a, a[p_self], args, p);
    for (const Prompt& p : prompts) prompt_while_missing(a, args, p);
    pyglue::global(globals, PYGLUE_ID("logger")).attr("info")(nb::str("Generating your project..."));
    nb::dict extra_context;
    for (const auto& [key, dest] : context) extra_context[key] = args.attr(dest);
    // A template's pre-generation hook refuses values that give no usable name: it prints why and exits
    // before anything is written.  The engine then logs its own traceback on its hooks logger, which the user
    // is spared: the refusal is reported as an error of the command.
    EngineLoan loan(pyglue::global(globals, PYGLUE_ID("logging")));
    try {
        loan.lend();
        pyglue::global(globals, PYGLUE_ID("cookiecutter"))(pyglue::global(globals, PYGLUE_ID("DEFAULT_COOKIE")),
                                                          nb::arg("no_input") = true,
                                                          nb::arg("extra_context") = extra_context,
                                                          nb::arg("default_config") = loan.config(),
                                                          nb::arg("output_dir") = loan.output());
        loan.deliver();
    } catch (...) {
        pyglue::translate_current_exception();
        pyglue::HandledError error;
        loan.give_back();
        nb::object refused = nb::module_::import_("cookiecutter.exceptions").attr("FailedHookException");
        if (!error.matches(refused.ptr())) error.reraise();
        pyglue::throw_error(PyExc_Exception,
                            "the template refused the values given (the reason is printed above); nothing was written");
    }
    loan.give_back();
}

// Options of a template subcommand: each takes one text.
struct TextOption {
    const char* flag;
    const char* dest;
    const char* help;
};

inline void add_text_options(nb::handle parser, std::initializer_list<TextOption> options) {
    for (const TextOption& option : options) {
        nb::dict keywords;
        keywords["type"] = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
        keywords["dest"] = option.dest;
        keywords["help"] = option.help;
        add_argument(parser, {option.flag}, keywords);
    }
}

// The location of a template shipped with the package, under quarl/cli/templates.
inline nb::object shipped_template(const char* name) {
    nb::object package = nb::module_::import_("quarl.cli");
    nb::object path = nb::module_::import_("os.path");
    nb::object directory = path.attr("dirname")(path.attr("abspath")(package.attr("__file__")));
    return path.attr("join")(directory, "templates", name);
}

// What a template subcommand's class says about itself.
struct TemplateSubcommand {
    const char* template_name;  // the shipped template, under quarl/cli/templates
    const char* class_name;
    const char* doc;
    const char* name;
    const char* help;
    const char* description;  // "%s" takes DEFAULT_COOKIE
    pyglue::Impl init;
    pyglue::Impl run;
};

// The module body of a template subcommand: the engine, the engine check of the create group, the logger,
// DEFAULT_COOKIE, ALLOWED_CHARSET and string_in, then the subcommand class.
inline void define_template_module(pyglue::Module& mod, const TemplateSubcommand& sub) {
    mod.attr("logging", nb::module_::import_("logging"));
    mod.attr("string", nb::module_::import_("string"));
    nb::object base = nb::module_::import_("kavex.cli.base");
    nb::object subcommand = base.attr("Subcommand");
    mod.attr("Subcommand", subcommand);
    mod.attr("CustomHelpFormatter", base.attr("CustomHelpFormatter"));
    mod.attr("cookiecutter", import_optional("cookiecutter.main", "cookiecutter"));
    mod.attr("checkCookiecutterStatus",
             nb::module_::import_("quarl.cli.commands.create").attr("checkCookiecutterStatus"));
    mod.attr("logger", pyglue::get_logger(mod.name()));
    nb::object cookie = shipped_template(sub.template_name);
    mod.attr("DEFAULT_COOKIE", cookie);
    mod.attr("ALLOWED_CHARSET", allowed_charset());
    mod.def({"string_in", "(s, charset)", string_in});

    nb::str description(sub.description);
    pyglue::ClassBuilder cls(mod, sub.class_name, subcommand, sub.doc);
    cls.attr("name", nb::str(sub.name))
        .attr("help", nb::str(sub.help))
        .attr("description", pyglue::steal_checked(PyUnicode_Format(description.ptr(), nb::make_tuple(cookie).ptr())))
        .def({"__init__", init_parameters::text, sub.init})
        .def({"parse_args", "(self, argv)", pyglue::adapt<shared_parse_args>})
        .def({"run", "(self, args)", sub.run});
    cls.finish();
}

}  // namespace quarl_cli
