// quarl.harness.standalone: runs the triggers and verifications named in the datafiles given on the
// command line inside an ordinary test script, as steps of one of its sections (run_quarl_sdk) or as the
// sections of a test case derived from QuarlStandalone.  Module globals are read when a function runs, so
// tests and users can replace the framework pieces it calls.
#include "pyglue/pyglue.hpp"

#include <algorithm>
#include <functional>

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::contains;
using pyglue::equal;
using pyglue::global;
using pyglue::optional_attr;
using pyglue::set_item;
using pyglue::truthy;

nb::object format(const char* text, const char* key, nb::handle value) {
    return nb::str(text).attr("format")(nb::arg(key) = value);
}

[[noreturn]] void raise_exception(nb::handle message) {
    pyglue::raise(pyglue::make_exception(nb::handle(PyExc_Exception), message));
}

nb::tuple words(std::initializer_list<const char*> items) {
    nb::list list;
    for (const char* item : items) list.append(nb::str(item));
    return nb::tuple(list);
}

// ---- CmdArgs --------------------------------------------------------------------------------------

void add_datafile_option(nb::handle group, const char* name, const char* help) {
    nb::dict settings;
    settings["nargs"] = "?";
    settings["metavar"] = "FILE";
    settings["type"] = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    settings["default"] = nb::dict();
    settings["help"] = help;
    group.attr("add_argument")(name, **settings);
}

// The process arguments split into the runner's own options (each named in full, with its value, and the
// help option) and the rest, which stays the script's.  Only a full option name counts: argparse would also take an
// abbreviation, so a script's own "-t x" would be mistaken for the trigger datafile option.
struct OwnOptions {
    nb::list own, others;
};

bool names_option(nb::handle arg, const char* option) {
    if (!PyUnicode_Check(arg.ptr())) return false;
    if (equal(arg, option)) return true;
    return truthy(arg.attr("startswith")(nb::str((std::string(option) + "=").c_str())));
}

OwnOptions split_own_options(nb::handle args, const char* trigger, const char* verification) {
    OwnOptions split;
    nb::object items = pyglue::steal_checked(PySequence_List(args.ptr()));
    Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle arg = PyList_GET_ITEM(items.ptr(), i);
        if (equal(arg, "--")) {  // everything after it is the script's
            for (; i < count; ++i) split.others.append(nb::handle(PyList_GET_ITEM(items.ptr(), i)));
            break;
        }
        if (equal(arg, "-h") || equal(arg, "--help")) {  // the parser's own help, which ends the process
            split.own.append(arg);
            continue;
        }
        if (!names_option(arg, trigger) && !names_option(arg, verification)) {
            split.others.append(arg);
            continue;
        }
        split.own.append(arg);
        if (!equal(arg, trigger) && !equal(arg, verification)) continue;  // "option=value"
        if (i + 1 < count) {
            nb::handle next = PyList_GET_ITEM(items.ptr(), i + 1);
            if (PyUnicode_Check(next.ptr()) && !truthy(next.attr("startswith")(nb::str("-")))) {
                split.own.append(next);
                ++i;
            }
        }
    }
    return split;
}

// get_argument(cls)
nb::object get_argument(Args a) {
    enum { p_cls };
    nb::handle cls = a[p_cls];
    if (truthy(cls.attr("trigger_datafile_opt")) && truthy(cls.attr("verification_datafile_opt")))
        return nb::make_tuple(cls.attr("trigger_datafile_opt"), cls.attr("verification_datafile_opt"));
    nb::object parser = global(a, PYGLUE_ID("argparse")).attr("ArgumentParser")();
    bool legacy = truthy(global(a, PYGLUE_ID("LEGACY_CLI")));
    nb::object group = parser.attr("add_argument_group")("cli_standalone");
    const char* trigger = legacy ? "-trigger_datafile" : "--trigger-datafile";
    const char* verification = legacy ? "-verification_datafile" : "--verification-datafile";
    add_datafile_option(group, trigger, "Trigger datafile");
    add_datafile_option(group, verification, "Verification datafile");
    nb::object sys = global(a, PYGLUE_ID("sys"));
    nb::object argv = sys.attr("argv");
    nb::object rest = pyglue::steal_checked(PySequence_GetSlice(argv.ptr(), 1, PY_SSIZE_T_MAX));
    OwnOptions split = split_own_options(rest, trigger, verification);
    nb::object parsed = parser.attr("parse_known_args")(split.own);
    nb::list remaining;
    remaining.append(argv[0]);
    for (nb::handle item : split.others) remaining.append(item);
    for (nb::handle item : parsed[1]) remaining.append(item);
    sys.attr("argv") = remaining;
    nb::object result = parsed[0];
    cls.attr("trigger_datafile_opt") = result.attr("trigger_datafile");
    cls.attr("verification_datafile_opt") = result.attr("verification_datafile");
    return nb::make_tuple(cls.attr("trigger_datafile_opt"), cls.attr("verification_datafile_opt"));
}

// ---- Standalone -----------------------------------------------------------------------------------

// The datafiles are loaded with the device under test answering to the alias "uut"; its own alias comes
// back afterwards, also when the load fails.
void load_datafiles(const Args& a, nb::handle parent, nb::handle testbed, nb::handle device, nb::handle options) {
    nb::object partial = global(a, PYGLUE_ID("partial"));
    nb::object script_class = global(a, PYGLUE_ID("TestScript"));
    parent.attr("_validate_datafiles") = partial(script_class.attr("_validate_datafiles"), parent);
    parent.attr("_load") = partial(script_class.attr("_load"), parent);
    nb::object alias = nb::str("uut");
    nb::object current = device.attr("alias");
    if (!equal(current, "uut")) {
        alias = current;
        device.attr("alias") = nb::str("uut");
    }
    bool restore = !equal(alias, "uut");
    nb::object arguments = nb::make_tuple(parent, testbed, nb::dict(), nb::object(options[0]), nb::object(options[1]), nb::none(),
                                          nb::dict(), nb::none());
    nb::object load = script_class.attr("load_quarl_datafiles");
    bool loaded = pyglue::drop_result(PyObject_Call(load.ptr(), arguments.ptr(), nullptr));
    if (!loaded) {
        pyglue::HandledError handled;
        if (restore) device.attr("alias") = alias;
        handled.reraise();
    }
    if (restore) device.attr("alias") = alias;
}

// Runs `prepare` (Standalone._new_check_datafile).  A datafile that cannot be loaded is an error of the section
// or test case being run or made, told in the loader's one line, which names the file and what is wrong with
// it, as the harness's setup tells it: the engine's error of a section (SectionError, naming no place: the
// engine names it), which it logs as its line, where a traceback would only bury that line.
void prepare_script(const std::function<void()>& prepare) {
    pyglue::try_except(prepare, [&](pyglue::HandledError& handled) {
        nb::object unusable = nb::module_::import_("quarl.harness.exceptions").attr("DatafileError");
        if (!handled.matches(unusable.ptr())) handled.reraise();
        nb::object section_error = nb::module_::import_("kavex.trialbook.signals").attr("SectionError");
        pyglue::raise(section_error(nb::none(), nb::str(handled.value())));
    });
}

// _new_check_datafile(cls, parent)
nb::object new_check_datafile(Args a) {
    enum { p_cls, p_parent };
    nb::handle cls = a[p_cls], parent = a[p_parent];
    nb::object options = global(a, PYGLUE_ID("CmdArgs")).attr("get_argument")();
    nb::object parameters = parent.attr("parameters");
    if (!contains(parameters, nb::str("testbed"))) raise_exception(nb::str("Quarl Verification requires a Testbed"));
    nb::object testbed = parameters["testbed"];
    nb::object script = global(a, PYGLUE_ID("TestScript"))(nb::arg("module") = parent.attr("module"));
    testbed = script.attr("organize_testbed")(testbed, nb::none(), nb::none());
    set_item(parameters, nb::str("testbed"), testbed);

    nb::object name = optional_attr(cls, "uut");
    if (!name.is_valid()) name = nb::str("uut");
    nb::object devices = testbed.attr("devices");
    if (!contains(devices, name)) raise_exception(format("Device '{u}' does not exists", "u", name));
    nb::object device = devices[name];

    if (!pyglue::has_attr(parent, "triggers")) load_datafiles(a, parent, testbed, device, options);
    if (!truthy(device.attr("is_connected")())) device.attr("connect")();

    if (contains(parameters, nb::str("abstract"))) return nb::none();
    nb::dict packages;
    for (const char* package : {"sdk", "conf", "ops", "parser"})
        packages[package] = pyglue::global(a.globals, nb::str(package).ptr());
    nb::object lookup = global(a, PYGLUE_ID("Lookup")).attr("from_device")(device, nb::arg("packages") = packages);
    set_item(parameters, nb::str("abstract"), lookup);
    return nb::none();
}

// _update_parameters(self, data, dev): the device's overrides over the entry, as a chained view.
nb::object update_parameters(Args a) {
    enum { p_self, p_data, p_dev };
    nb::handle data = a[p_data], dev = a[p_dev];
    nb::object overrides = data.attr("get")("devices_attributes", nb::dict()).attr("get")(dev, nb::dict());
    nb::list maps;
    if (truthy(overrides)) maps.append(overrides);
    maps.append(data);
    return pyglue::steal_checked(
        PyObject_CallObject(global(a, PYGLUE_ID("ChainMap")).ptr(), nb::tuple(maps).ptr()));
}

// Copies the entry's settings into `parameters`: reserved keys are skipped, an attribute of `holder` named
// like a key replaces the entry's value, and "groups" goes onto `self` instead.
void copy_settings(nb::handle self, nb::handle holder, nb::handle data, nb::handle parameters, nb::handle reserved) {
    for (nb::handle item : data.attr("items")()) {
        nb::object key = item[0], value = item[1];
        if (contains(reserved, key)) continue;
        nb::object replacement = optional_attr(holder, key);
        if (replacement.is_valid()) value = replacement;
        if (equal(key, "groups"))
            self.attr("groups") = value;
        else
            set_item(parameters, key, value);
    }
}

// Standalone._add_parameters(self, data, parameters)
nb::object add_parameters(Args a) {
    enum { p_self, p_data, p_parameters };
    nb::tuple reserved = words({"source", "devices", "devices_attributes", "count", "parameters", "processors"});
    copy_settings(a[p_self], a[p_self], a[p_data], a[p_parameters], reserved);
    return nb::borrow(a[p_parameters]);
}

// ---- QuarlStandalones: loading ------------------------------------------------------------------------

// QuarlStandalones._add_parameters(self, data, parameters, name=None)
nb::object standalones_add_parameters(Args a) {
    enum { p_self, p_data, p_parameters, p_name };
    nb::handle self = a[p_self], parameters = a[p_parameters], name = a[p_name];
    nb::tuple reserved = words({"source", "devices_attributes", "parameters", "processors"});
    nb::object wrapped = self.attr("_cls");
    copy_settings(self, wrapped, a[p_data], parameters, reserved);
    if (!truthy(name)) return nb::borrow(parameters);
    nb::object custom = optional_attr(wrapped, "custom_arguments");
    if (!custom.is_valid() || !contains(custom, name)) return nb::borrow(parameters);
    for (nb::handle item : custom[name].attr("items")()) {
        if (contains(reserved, item[0])) continue;
        set_item(parameters, item[0], item[1]);
    }
    return nb::borrow(parameters);
}

// QuarlStandalones.__init__(self, cls, verifications=None, triggers=None, order=None, *args, **kwargs)
nb::object standalones_init(Args a) {
    enum { p_self, p_cls, p_verifications, p_triggers, p_order, p_args, p_kwargs };
    nb::handle self = a[p_self], cls = a[p_cls];
    pyglue::call_super(a, self, "__init__", a[p_args], a[p_kwargs]);
    self.attr("_cls") = cls;
    const std::pair<int, const char*> settings[] = {
        {p_verifications, "verifications"}, {p_triggers, "triggers"}, {p_order, "order"}};
    for (const auto& [position, name] : settings) {
        nb::handle given = a[position];
        nb::object value = nb::borrow(given);
        if (!truthy(given)) {
            value = optional_attr(cls, name);
            if (!value.is_valid()) value = nb::list();
        }
        self.attr(name) = value;
    }
    return nb::none();
}

enum class Kind { trigger, verification };

// The test cases of one trigger or verification: one per target device and repetition.
template <Kind kind>
nb::object load_tests(Args a) {
    enum { p_self, p_name, p_params };
    constexpr bool trigger = kind == Kind::trigger;
    nb::handle self = a[p_self], name = a[p_name], params = a[p_params];
    nb::object uut = self.attr("parameters")["uut"];
    nb::object script = self.attr("parent");
    nb::object entries = script.attr(trigger ? "triggers" : "verifications");
    if (!contains(entries, name))
        raise_exception(format(trigger ? "'{n}' is not a valid trigger" : "'{n}' is not a valid verification", "n",
                               name));
    nb::list result;
    nb::object entry = entries[name];
    if (!trigger && !pyglue::has_attr(script, "verf")) script.attr("verf") = nb::dict();
    nb::object chained = self.attr("_update_parameters")(entry, uut);
    nb::dict working;
    working["uut"] = uut;
    self.attr("_add_parameters")(chained, working, name);
    if (truthy(params)) working.attr("update")(params);

    nb::object devices = script.attr("parameters")["testbed"].attr("devices");
    nb::object load_class = trigger ? global(a, PYGLUE_ID("load_class")) : nb::object();
    nb::object verification_class = trigger ? nb::object() : global(a, PYGLUE_ID("TestcaseVerificationOps"));
    nb::object range = global(a, PYGLUE_ID("range"));
    nb::object one = nb::int_(1);
    for (nb::handle device_name : working["devices"]) {
        nb::object device = devices[device_name];
        working["uut"] = device;
        nb::object count = working.contains("count") ? nb::object(working["count"]) : one;
        nb::object test_class = verification_class;
        if (trigger) {
            nb::list addresses;
            nb::object connections = device.attr("connections");
            for (nb::handle description : connections.attr("values")())
                if (contains(description, nb::str("ip"))) addresses.append(description["ip"]);
            device.attr("learn_management")(addresses);
            test_class = load_class(chained, device);
        }
        nb::object device_uid = nb::str("{n}.{d}").format(nb::arg("n") = name, nb::arg("d") = device_name);
        if (trigger) {
            nb::object mapping = optional_attr(test_class, "mapping");
            if (mapping.is_valid() && truthy(mapping)) {
                nb::object script_entry = script.attr("triggers")[name];
                for (const char* key : {"static", "num_values"})
                    if (working.contains(key)) set_item(script_entry, nb::str(key), working[key]);
            }
        }
        bool single = truthy(pyglue::steal_checked(PyObject_RichCompare(count.ptr(), one.ptr(), Py_LE)));
        for (nb::handle index : range(count)) {
            nb::object uid = single ? device_uid
                                    : nb::str("{n}.{d}").format(nb::arg("n") = device_uid,
                                                                nb::arg("d") = index + one);
            nb::object test = test_class(nb::arg("parameters") = working, nb::arg("uid") = uid,
                                         nb::arg("parent") = script);
            if (!trigger) {
                test.attr("child") = global(a, PYGLUE_ID("Template"));
                test.attr("verification") = name;
            }
            result.append(test);
        }
    }
    return std::move(result);
}

// ---- QuarlStandalones: section naming, ordering and iteration --------------------------------------------

void prefix_sections(nb::list& result, nb::handle test, nb::handle prefix) {
    for (nb::handle section : test) {
        section.attr("uid") = nb::str("{n}_{s}").format(nb::arg("n") = prefix, nb::arg("s") = section.attr("uid"));
        result.append(section);
    }
}

// _name_expander(self, container, name=None)
nb::object name_expander(Args a) {
    enum { p_self, p_container, p_name };
    nb::handle container = a[p_container], name = a[p_name];
    nb::list result;
    if (PyList_Check(container.ptr())) {
        for (nb::handle test : nb::borrow(container)) prefix_sections(result, test, test.attr("uid"));
    } else {
        nb::object prefix = truthy(name) ? nb::borrow(name) : nb::object(container.attr("uid"));
        prefix_sections(result, container, prefix);
    }
    return std::move(result);
}

void extend(nb::list& sections, nb::handle more) {
    for (nb::handle section : more) sections.append(section);
}

// sorter(self, triggers, verifications, local, order)
nb::object sorter(Args a) {
    enum { p_self, p_triggers, p_verifications, p_local, p_order };
    nb::handle self = a[p_self], triggers = a[p_triggers], verifications = a[p_verifications];
    nb::handle local = a[p_local], order = a[p_order];
    nb::list sections;
    auto add_trigger = [&](nb::handle name) {
        extend(sections, self.attr("_name_expander")(self.attr("_load_trigger")(name)));
    };
    auto add_verification = [&](nb::handle name) {
        extend(sections, self.attr("_name_expander")(self.attr("_load_verification")(name)));
    };
    if (!truthy(order)) {
        for (nb::handle trigger : triggers) {
            for (nb::handle verification : verifications) add_verification(verification);
            add_trigger(trigger);
        }
        for (nb::handle verification : verifications) add_verification(verification);
        return std::move(sections);
    }
    for (nb::handle item : order) {
        if (contains(triggers, item))
            add_trigger(item);
        else if (contains(verifications, item))
            add_verification(item);
        else if (contains(local, item))
            extend(sections, local[item]);
        else
            raise_exception(format("No idea what is '{i}", "i", item));
    }
    return std::move(sections);
}

// _local_sections(self): the wrapped class's own sections by function name.
nb::object local_sections(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object instance = self.attr("_cls")(nb::arg("_default") = true, nb::arg("parent") = self.attr("parent"));
    nb::dict table;
    for (nb::handle section : instance) {
        nb::object name = section.attr("function").attr("__name__");
        if (!table.contains(name)) table[name] = nb::list();
        table[name].attr("append")(section);
    }
    return std::move(table);
}

// What the generator of __iter__ keeps between sections.
struct Iteration final : pyglue::IteratorState {
    nb::object self, globals, sections, owner;
    Py_ssize_t position = -1;  // -1: not started

    int traverse(visitproc visit, void* arg) const override {
        return pyglue::visit_objects(visit, arg, self, globals, sections, owner);
    }

    void start() {
        nb::object parameters = self.attr("parameters");
        nb::object uut = parameters["uut"];  // the test case must carry its device under test
        nb::object local = truthy(self.attr("_cls")) ? self.attr("_local_sections")() : nb::object(nb::dict());
        sections = self.attr("sorter")(nb::arg("triggers") = self.attr("triggers"),
                                       nb::arg("verifications") = self.attr("verifications"),
                                       nb::arg("local") = local, nb::arg("order") = self.attr("order"));
        sections = pyglue::steal_checked(PySequence_List(sections.ptr()));
        Py_ssize_t number = 0;
        for (nb::handle section : sections)
            section.attr("uid") = nb::str("{s}.{i}").format(nb::arg("s") = section.attr("uid"),
                                                           nb::arg("i") = ++number);
        owner = nb::none();
        position = 0;
    }

    PyObject* next() override {
        if (position < 0) start();
        if (position >= PyList_GET_SIZE(sections.ptr())) return nullptr;
        nb::object section = nb::borrow(PyList_GET_ITEM(sections.ptr(), position++));
        nb::object parameters = self.attr("parameters");
        nb::object own = section.attr("parameters");
        if (contains(own, nb::str("uut"))) set_item(parameters, nb::str("uut"), own["uut"]);
        nb::object section_parent = section.attr("parent");
        section_parent.attr("parameters").attr("update")(parameters);
        if (!section_parent.is(owner) && contains(own, nb::str("timeout"))) {
            owner = section_parent;
            nb::object timeout = own["timeout"];
            nb::object fresh = pyglue::global(globals, PYGLUE_ID("Timeout"))(
                nb::arg("max_time") = timeout.attr("max_time"), nb::arg("interval") = timeout.attr("interval"));
            set_item(own, nb::str("timeout"), fresh);
        }
        return section.release().ptr();
    }
};

// __iter__(self)
nb::object standalones_iter(Args a) {
    enum { p_self };
    auto state = std::make_unique<Iteration>();
    state->self = nb::borrow(a[p_self]);
    state->globals = nb::borrow(a.globals);
    return pyglue::make_iterator(std::move(state), "__iter__", "QuarlStandalones.__iter__");
}

// ---- QuarlStandalone ----------------------------------------------------------------------------------

// The class of cls's method resolution order whose namespace holds this very static method.
nb::handle defining_class(const Args& a, nb::handle cls, PyObject* name) {
    for (nb::handle klass : nb::borrow<nb::tuple>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_mro)) {
        PyObject* found = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(klass.ptr())->tp_dict, name);
        if (!found && PyErr_Occurred()) pyglue::throw_pending();
        if (found && PyObject_TypeCheck(found, &PyStaticMethod_Type)) {
            nb::object function = nb::handle(found).attr("__func__");
            if (function.ptr() == a.function) return klass;
        }
    }
    pyglue::throw_error(PyExc_TypeError, "super(): __new__ is not defined in the class being constructed");
}

// __new__(cls, _default=False, *args, **kwargs)
nb::object standalone_new(Args a) {
    enum { p_cls, p__default, p_args, p_kwargs };
    nb::handle cls = a[p_cls], args = a[p_args];
    nb::dict kwargs = nb::borrow<nb::dict>(a[p_kwargs]);
    nb::object parent = kwargs["parent"];
    if (truthy(a[p__default])) {
        nb::handle self_class = defining_class(a, cls, PYGLUE_ID("__new__"));
        nb::object super = nb::handle(reinterpret_cast<PyObject*>(&PySuper_Type))(self_class, cls);
        return super.attr("__new__")(cls);
    }
    prepare_script([&] { global(a, PYGLUE_ID("Standalone")).attr("_new_check_datafile")(cls, parent); });
    nb::object testbed = parent.attr("parameters")["testbed"];
    nb::object uut = optional_attr(cls, "uut");
    if (!uut.is_valid()) uut = nb::str("uut");
    cls.attr("uut") = uut;
    nb::object devices = testbed.attr("devices");
    if (!contains(devices, uut)) raise_exception(format("Device '{u}' does not exists", "u", uut));
    nb::dict parameters;
    parameters["uut"] = devices[uut];
    if (!pyglue::has_attr(cls, "triggers") && !pyglue::has_attr(cls, "verifications"))
        raise_exception(nb::str("Need to provided 'triggers' or 'verifications'"));

    nb::dict keywords;
    keywords["cls"] = cls;
    keywords["uid"] = cls.attr("__name__");
    keywords["parameters"] = parameters;
    for (auto [key, value] : kwargs) {
        if (keywords.contains(key)) {
            nb::object message = nb::str("QuarlStandalones() got multiple values for keyword argument '{}'").format(key);
            pyglue::throw_error(PyExc_TypeError, message);
        }
        keywords[key] = value;
    }
    nb::object standalones = global(a, PYGLUE_ID("QuarlStandalones"));
    return pyglue::steal_checked(PyObject_Call(standalones.ptr(), args.ptr(), keywords.ptr()));
}

// ---- run_quarl_sdk -----------------------------------------------------------------------------------------

// The parameters one name is loaded with: every common parameter, updated with the name's own mapping.
nb::object parameters_for(nb::handle parameters, nb::handle name) {
    nb::dict result;
    if (PyDict_Merge(result.ptr(), parameters.ptr(), 1) < 0) pyglue::throw_pending();
    if (!contains(parameters, name)) return std::move(result);
    nb::object own = parameters[name];
    if (!PyMapping_Check(own.ptr()) || PySequence_Check(own.ptr())) {
        nb::object message = nb::str("the parameters for '{}' must be a mapping, not {}")
                                 .format(name, nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(own.ptr())))
                                                   .attr("__name__"));
        pyglue::throw_error(PyExc_TypeError, message);
    }
    nb::dict keywords;
    if (PyDict_Merge(keywords.ptr(), own.ptr(), 1) < 0) pyglue::throw_pending();
    for (auto [key, value] : keywords)
        if (!PyUnicode_Check(key.ptr()))
            pyglue::throw_error(PyExc_TypeError, nb::str("the parameters for '{}': keywords must be strings").format(name));
    result.update(keywords);
    return std::move(result);
}

// Whether a signal out of a section reports a failing result (a result call such as failed or errored).
bool failing_signal(nb::handle signal) {
    nb::object result = optional_attr(signal, "result");
    if (!result.is_valid()) return false;
    nb::object failing = optional_attr(result, "failing");
    return failing.is_valid() && truthy(failing);
}

// The line that says which argument of the result call `signal` cannot be read, as the engine reads it once the
// section has ended (its `read()`); null when every one can, or for a signal that has no arguments to read.
nb::object unreadable_argument(nb::handle signal) {
    nb::object read = optional_attr(signal, "read");
    if (!read.is_valid()) return {};
    nb::object fault = read().attr("fault");
    return fault.is_none() ? nb::object() : fault;
}

// The test engine's rules that the sections of a loaded test case follow here as in a test script, read
// from the engine when run_quarl_sdk runs, so that both keep one list of what passes through a section.
struct EngineRules {
    nb::object passing;                // passes through a section: Ctrl-C, SIGTERM, standard output closed
    nb::object not_an_exception_line;  // names a section's error that is no Exception (GeneratorExit, ...)
    nb::object errored, skipped, blocked, rollup;
    nb::object engine_listing;  // how the engine lists a test case's sections before any runs
    // The engine's lines for a test case that has no test section, listed by the engine or by itself.  The
    // engine writes them in its code, under no name to read here; the tests hold both runners to the same lines.
    const char* no_test_marked = "no method is marked as a test (@trialbook.test): none of its sections is run";
    const char* no_test_section = "it has no test section: none of its sections is marked @trialbook.test";

    EngineRules() {
        nb::module_ signals = nb::module_::import_("kavex.trialbook.signals");
        nb::module_ results = nb::module_::import_("kavex.trialbook.results");
        passing = signals.attr("PASSING");
        not_an_exception_line = signals.attr("not_an_exception_line");
        errored = results.attr("Errored");
        skipped = results.attr("Skipped");
        blocked = results.attr("Blocked");
        rollup = results.attr("rollup");
        engine_listing = nb::module_::import_("kavex.trialbook.sections").attr("TestContainer").attr("__iter__");
    }
};

// How a section's method is marked ("setup", "test", "cleanup", "subsection"), as the engine tells it;
// None for a section that does not say.
nb::object section_kind(nb::handle section) {
    nb::object kind = optional_attr(section, "kind");
    return kind.is_valid() ? kind : nb::none();
}

// Whether a section of that kind is one of the test case's tests, as the engine counts them: any section
// but its setup and cleanup sections.
bool is_test(nb::handle kind) { return !equal(kind, "setup") && !equal(kind, "cleanup"); }

// The record of the sub-steps opened in `step` (its steps' `details`, a list); null when it keeps none.
nb::object substeps(nb::handle step) {
    nb::object steps = optional_attr(step, "steps");
    return steps.is_valid() ? optional_attr(steps, "details") : nb::object();
}

// A setup section of a loaded test case while it runs: the sub-steps it opens count in how it ends, as
// they count in the engine's result of a section.
struct SetupRun {
    nb::object opened;  // the step's record of sub-steps, or null
    Py_ssize_t before = 0;

    explicit SetupRun(nb::handle step) : opened(substeps(step)) {
        if (opened.is_valid()) before = nb::len(opened);
    }

    // How the section ended: the roll-up of the sub-steps it opened and of `own`, the result of its result
    // call (null when it made none; errored when it raised).
    nb::object result(const EngineRules& rules, nb::handle own) const {
        nb::list results;
        if (opened.is_valid())
            for (Py_ssize_t i = before, end = nb::len(opened); i < end; ++i)
                results.append(opened[i].attr("result"));
        if (own.is_valid()) results.append(own);
        return rules.rollup(results);
    }
};

// Calls `section`; returns how it ended: the worst of the result calls made in it (the engine's section records
// each as it is made, so that one whose signal the section's own code caught still counts) and of an error it
// raised, errored; null when it made none and returned.  Each failing result call and each error is appended
// to `failures`, whether or not the error is an Exception, and so is the line of a result call whose arguments
// cannot be read, an error of the section; what passes through the engine's sections passes on.
nb::object call_section(const Args& a, const EngineRules& rules, nb::handle section, pyglue::Held& failures) {
    nb::object raised;
    if (!pyglue::drop_result(PyObject_CallNoArgs(section.ptr()))) {
        if (PyErr_ExceptionMatches(rules.passing.ptr())) pyglue::throw_pending();
        raised = pyglue::fetch_error();
    }
    nb::list results;
    auto take = [&](const nb::object& signal) {
        if (failing_signal(signal)) failures.push_back(signal);
        nb::object result = optional_attr(signal, "result");
        if (result.is_valid()) results.append(result);
        nb::object fault = unreadable_argument(signal);
        if (fault.is_valid()) {
            failures.push_back(nb::str("{}: errored: {}").format(section.attr("uid"), fault));
            results.append(rules.errored);
        }
    };
    bool raised_recorded = false;
    nb::object record = optional_attr(section, "result_calls");
    if (record.is_valid() && !record.is_none()) {
        // Held: a call's text or result runs code of its own, which may empty any list holding it.
        for (const nb::object& call : pyglue::held_items(record)) {
            raised_recorded = raised_recorded || call.is(raised);
            take(call);
        }
    }
    if (raised.is_valid() && !raised_recorded) {
        if (pyglue::is_instance(raised, global(a, PYGLUE_ID("TrialbookInternalSignals")))) {
            take(raised);  // a failing step of the section that did not continue, or a call out of the record's reach
        } else {
            if (!PyObject_TypeCheck(raised.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
                global(a, PYGLUE_ID("log")).attr("error")("%s: errored: %r: %s", section.attr("uid"), raised,
                                                         rules.not_an_exception_line(raised, "section"));
            failures.push_back(raised);
            results.append(rules.errored);
        }
    }
    return nb::len(results) ? rules.rollup(results) : nb::object();
}

// One loaded test case run inside `step`, a section at a time, as the engine runs a test case: once its setup
// section has not passed (failed, errored, blocked), its tests are blocked, each with one line saying so and
// none run, and its cleanup section still runs; after a skipped setup, its tests are skipped.  end() fails the
// step with the failures, each logged.
class CaseRun {
public:
    CaseRun(const Args& a, const EngineRules& rules, nb::handle step)
        : a_(a), rules_(rules), step_(step), log_(global(a, PYGLUE_ID("log"))) {}

    void section(nb::handle section) {
        nb::object kind = section_kind(section);
        tests_seen_ = tests_seen_ || is_test(kind);
        if (setup_.is_valid() && is_test(kind)) {
            bool skipped = setup_result_.is(rules_.skipped);
            (skipped ? log_.attr("info") : log_.attr("error"))(
                "%s: %s, not run: the test case's setup section '%s' ended %s", section.attr("uid"),
                skipped ? rules_.skipped : rules_.blocked, setup_.attr("uid"), setup_result_);
            return;
        }
        nb::object parameters = section.attr("parameters");
        set_item(parameters, nb::str("steps"), step_);
        set_item(parameters.attr("internal"), nb::str("steps"), step_);
        if (setup_.is_valid() || !equal(kind, "setup")) {
            call_section(a_, rules_, section, failures_);
            return;
        }
        SetupRun run(step_);
        nb::object result = run.result(rules_, call_section(a_, rules_, section, failures_));
        if (truthy(result.attr("failing")) || result.is(rules_.skipped)) {
            setup_ = nb::borrow(section);
            setup_result_ = result;
        }
    }

    // Whether a section that came was one of the test case's tests (is_test), run or not.
    bool tests_seen() const { return tests_seen_; }

    // The test case `test` has no test section, as the engine's line `text` says: an error of the test case,
    // which fails the step.
    void untested(nb::handle test, const char* text) {
        log_.attr("error")("%s: errored: %s", test.attr("uid"), text);
        untested_ = nb::str(text);
    }

    void end() {
        if (failures_.empty() && !untested_.is_valid()) return;
        for (const nb::object& failure : failures_) log_.attr("error")(failure);
        if (untested_.is_valid()) failures_.push_back(untested_);
        step_.attr("failed")(pyglue::list_of(failures_));
    }

private:
    const Args& a_;
    const EngineRules& rules_;
    nb::handle step_;
    nb::object log_;
    pyglue::Held failures_;  // held: logging a failure runs its code, which may empty any list holding it
    nb::object setup_, setup_result_;  // the first setup section that did not pass, and how it ended
    bool tests_seen_ = false;
    nb::object untested_;  // the line that says the test case has no test section, once it is known
};

// Runs the sections of one loaded test case inside `step` (CaseRun).  A test case none of whose sections is a
// test is an error of it, as in the engine: one whose sections are listed as the engine lists them runs none of
// them; one that lists its own (an __iter__ of its own, which may make them as they run) is known to have none
// once it has run them.
void run_in_step(const Args& a, const EngineRules& rules, nb::handle test, nb::handle step) {
    CaseRun run(a, rules, step);
    nb::object listing = optional_attr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(test.ptr()))), "__iter__");
    if (listing.is_valid() && listing.is(rules.engine_listing)) {
        pyglue::Held sections = pyglue::held_items(test);
        auto a_test = [](const nb::object& section) { return is_test(section_kind(section)); };
        if (std::none_of(sections.begin(), sections.end(), a_test)) {
            run.untested(test, rules.no_test_marked);
        } else {
            for (const nb::object& section : sections) run.section(section);
        }
    } else {
        for (nb::handle section : test) run.section(section);
        if (!run.tests_seen()) run.untested(test, rules.no_test_section);
    }
    run.end();
}

// run_quarl_sdk(section, steps, tests, uut='uut', parameters=None)
nb::object run_quarl_sdk(Args a) {
    enum { p_section, p_steps, p_tests, p_uut, p_parameters };
    nb::handle section = a[p_section], steps = a[p_steps], tests = a[p_tests], uut = a[p_uut];
    nb::object parameters = truthy(a[p_parameters]) ? nb::borrow(a[p_parameters]) : nb::object(nb::dict());
    nb::object script = section.attr("parent");
    nb::object loader = global(a, PYGLUE_ID("QuarlStandalones"))(section, nb::arg("parent") = script);
    bool named = PyUnicode_Check(uut.ptr());
    loader.attr("uut") = named ? nb::borrow(uut) : uut.attr("name");
    prepare_script([&] { loader.attr("_new_check_datafile")(script); });
    nb::object device = named ? section.attr("parameters")["testbed"].attr("devices")[uut] : nb::borrow(uut);
    set_item(loader.attr("parameters"), nb::str("uut"), device);
    EngineRules rules;
    for (nb::handle name : tests) {
        nb::object loaded;
        if (contains(script.attr("triggers"), name))
            loaded = loader.attr("_load_trigger")(name, parameters_for(parameters, name));
        else if (contains(script.attr("verifications"), name))
            loaded = loader.attr("_load_verification")(name, parameters_for(parameters, name));
        else
            raise_exception(format("Cannot find '{t}'", "t", name));
        for (nb::handle test : loaded) {
            nb::object manager = steps.attr("start")(test.attr("uid"), nb::arg("continue_") = true);
            pyglue::with_block(manager, [&](nb::handle step) { run_in_step(a, rules, test, step); });
        }
    }
    return nb::none();
}

// ---- module ------------------------------------------------------------------------------------------------

// from <module> import <names>: an attribute of the module, else its submodule of that name.
void import_from(pyglue::Module& mod, const char* module, std::initializer_list<const char*> names) {
    nb::list fromlist;
    for (const char* name : names) fromlist.append(nb::str(name));
    nb::object imported = pyglue::steal_checked(PyImport_ImportModuleLevelObject(
        nb::str(module).ptr(), mod.globals().ptr(), nullptr, fromlist.ptr(), 0));
    nb::object modules = nb::module_::import_("sys").attr("modules");
    for (const char* name : names) {
        nb::object value = optional_attr(imported, name);
        if (!value.is_valid()) {
            nb::str full = nb::str("{}.{}").format(module, name);
            if (!contains(modules, full)) {
                nb::object message = nb::str("cannot import name '{}' from '{}'").format(name, module);
                pyglue::throw_error(PyExc_ImportError, message);
            }
            value = modules[full];
        }
        mod.attr(name, value);
    }
}

}  // namespace

PYGLUE_MODULE(standalone, m) {
    pyglue::Module mod(m);
    for (const char* name : {"os", "sys", "logging", "argparse"}) mod.attr(name, nb::module_::import_(name));
    import_from(mod, "functools", {"partial"});
    import_from(mod, "collections", {"ChainMap"});
    import_from(mod, "quarl.abstract", {"Lookup"});
    import_from(mod, "quarl.harness.utils", {"load_class"});
    import_from(mod, "quarl.libs", {"conf", "ops", "sdk", "parser"});
    import_from(mod, "quarl.utils.timeout", {"Timeout"});
    import_from(mod, "quarl.harness.script", {"TestScript"});
    import_from(mod, "quarl.harness.base", {"TestcaseVerificationOps", "Template"});
    import_from(mod, "kavex.trialbook", {"Testcase"});
    import_from(mod, "kavex.trialbook.signals", {"TrialbookInternalSignals"});
    mod.attr("log", pyglue::get_logger(mod.name()));
    nb::object style = m.attr("os").attr("environ").attr("get")("KAVEX_CLI_STYLE");
    mod.attr("LEGACY_CLI", nb::bool_(style.is_none() || equal(style, "legacy")));

    mod.def({"run_quarl_sdk", "(section, steps, tests, uut='uut', parameters=None)", pyglue::adapt<run_quarl_sdk>});

    pyglue::ClassBuilder standalone(mod, "Standalone");
    standalone.def({"_new_check_datafile", "(cls, parent)", pyglue::adapt<new_check_datafile>})
        .def({"_update_parameters", "(self, data, dev)", pyglue::adapt<update_parameters>})
        .def({"_add_parameters", "(self, data, parameters)", pyglue::adapt<add_parameters>});
    nb::object standalone_class = standalone.finish();

    nb::object testcase = m.attr("Testcase");
    nb::object bases = nb::make_tuple(testcase, standalone_class);
    pyglue::ClassBuilder standalones(mod, "QuarlStandalones", bases);
    standalones
        .def({"__init__", "(self, cls, verifications=None, triggers=None, order=None, *args, **kwargs)",
              pyglue::adapt<standalones_init>})
        .def({"_load_trigger", "(self, name, params=None)", pyglue::adapt<load_tests<Kind::trigger>>})
        .def({"_load_verification", "(self, name, params=None)", pyglue::adapt<load_tests<Kind::verification>>})
        .def({"_name_expander", "(self, container, name=None)", pyglue::adapt<name_expander>})
        .def({"sorter", "(self, triggers, verifications, local, order)", pyglue::adapt<sorter>})
        .def({"_update_parameters", "(self, data, dev)", pyglue::adapt<update_parameters>})
        .def({"_add_parameters", "(self, data, parameters, name=None)", pyglue::adapt<standalones_add_parameters>})
        .def({"_local_sections", "(self)", pyglue::adapt<local_sections>})
        .def({"__iter__", "(self)", pyglue::adapt<standalones_iter>});
    standalones.finish();

    pyglue::ClassBuilder quarl_standalone(mod, "QuarlStandalone", bases);
    quarl_standalone.def_static({"__new__", "(cls, _default=False, *args, **kwargs)", pyglue::adapt<standalone_new>});
    quarl_standalone.finish();

    pyglue::ClassBuilder cmd_args(mod, "CmdArgs");
    cmd_args.attr("trigger_datafile_opt", nb::dict())
        .attr("verification_datafile_opt", nb::dict())
        .def_class({"get_argument", "(cls)", pyglue::adapt<get_argument>});
    cmd_args.finish();
}
