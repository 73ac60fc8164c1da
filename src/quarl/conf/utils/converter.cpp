// quarl.conf.utils.converter: Converter, which builds the package's configuration topology (the
// configuration Testbed, Device, BaseInterface and Link objects) from a testbed that the framework
// loaded, carrying the framework objects' attributes over and re-parenting their credentials.
//
// Every step is a class method called through the class it was called on, so a subclass that
// replaces one step changes the whole conversion.  The classes and helpers it builds with are module
// globals read at each call.
#include "pyglue/pyglue.hpp"

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::equal;
using pyglue::is_instance;
using pyglue::truthy;
using pyglue::steal_checked;

nb::object instance_dict(nb::handle obj) { return steal_checked(PyObject_GetAttr(obj.ptr(), PYGLUE_ID("__dict__"))); }

// The names of obj's instance dictionary, in order (a snapshot: the walk may assign to shared objects).
nb::object instance_names(nb::handle obj) { return steal_checked(PySequence_List(instance_dict(obj).ptr())); }

// A one-element list holding obj's alias (which may be None).
nb::object alias_list(nb::handle obj) {
    nb::list aliases;
    aliases.append(obj.attr("alias"));
    return std::move(aliases);
}

// The attribute copy rule: a dict value merges into the mapping that `target` already holds in its
// instance dictionary under `name`; any other value (and a dict with nothing to merge into) is assigned.
void copy_value(const Args& a, nb::handle value, nb::handle target, nb::handle name, bool ignore_update) {
    if (PyDict_Check(value.ptr())) {
        int held = PySequence_Contains(instance_dict(target).ptr(), name.ptr());
        if (held < 0) pyglue::throw_pending();
        if (held) {
            nb::object mine = steal_checked(PyObject_GetAttr(target.ptr(), name.ptr()));
            pyglue::global(a.globals, PYGLUE_ID("merge_dict"))(mine, value,
                                                               nb::arg("ignore_update") = nb::bool_(ignore_update));
            return;
        }
    }
    if (PyObject_SetAttr(target.ptr(), name.ptr(), value.ptr()) < 0) pyglue::throw_pending();
}

void copy_attribute(const Args& a, nb::handle source, nb::handle target, nb::handle name, bool ignore_update) {
    copy_value(a, steal_checked(PyObject_GetAttr(source.ptr(), name.ptr())), target, name, ignore_update);
}

// A copy of `value` in which every mapping reached through mappings is copied, Credentials included:
// re-parenting the credentials of the copy leaves the framework topology as it was.  Other values are shared.
nb::object detached(const Args& a, nb::handle value) {
    if (!is_instance(value, pyglue::global(a.globals, PYGLUE_ID("MutableMapping")))) return nb::borrow(value);
    pyglue::RecursionGuard guard(" while copying credentials");
    guard.check();
    nb::object copy = pyglue::global(a.globals, PYGLUE_ID("copy")).attr("copy")(value);
    for (nb::handle key : steal_checked(PySequence_List(value.ptr()))) {
        nb::object item = value[key];
        copy[key] = detached(a, item);
    }
    return copy;
}

// reparent_credentials(self, obj_with_credentials, new_parent)
nb::object reparent_credentials(Args a) {
    enum { p_self, p_obj_with_credentials, p_new_parent };
    nb::handle self = a[p_self], obj = a[p_obj_with_credentials], parent = a[p_new_parent];
    pyglue::RecursionGuard guard(" while re-parenting credentials");
    guard.check();
    nb::object credentials = pyglue::optional_attr(obj, PYGLUE_ID("credentials"));
    if (!credentials) credentials = nb::none();
    if (!credentials.is_none() && is_instance(credentials, pyglue::global(a.globals, PYGLUE_ID("Credentials"))))
        credentials.attr("parent") = parent;
    if (is_instance(obj, pyglue::global(a.globals, PYGLUE_ID("MutableMapping")))) {
        for (nb::handle key : obj) self.attr("reparent_credentials")(obj[key], parent);
    }
    return nb::none();
}

// convert_tb(self, kavex_testbed)
nb::object convert_tb(Args a) {
    enum { p_self, p_kavex_testbed };
    nb::handle self = a[p_self], framework = a[p_kavex_testbed];
    nb::object testbed = pyglue::global(a.globals, PYGLUE_ID("Testbed"))(nb::arg("name") = framework.attr("name"));
    for (nb::handle item : framework.attr("devices").attr("items")())
        self.attr("convert_device")(item[1], testbed);
    for (nb::handle link : framework.attr("links")) {
        nb::object name = link.attr("name");
        int known = PySequence_Contains(testbed.attr("links").ptr(), name.ptr());
        if (known < 0) pyglue::throw_pending();
        if (known || equal(name, "netboot")) continue;
        nb::object new_link = self.attr("convert_link")(link, testbed);
        for (nb::handle interface : link.attr("interfaces")) {
            nb::object device = testbed.attr("devices")[interface.attr("device").attr("name")];
            new_link.attr("connect_interface")(device.attr("interfaces")[interface.attr("name")]);
        }
    }
    for (nb::handle name : instance_names(framework)) {
        // The devices and links were converted above; the framework's own must not join them.
        if (equal(name, "devices") || equal(name, "links")) continue;
        if (!equal(name, "servers")) {
            copy_attribute(a, framework, testbed, name, true);
            continue;
        }
        nb::object servers = detached(a, steal_checked(PyObject_GetAttr(framework.ptr(), name.ptr())));
        copy_value(a, servers, testbed, name, true);
        self.attr("reparent_credentials")(testbed.attr("servers"), testbed);
    }
    return testbed;
}

// The new device's connection manager takes over a shallow copy of the framework manager's state.
void carry_connection_manager(const Args& a, nb::handle framework, nb::handle device) {
    nb::object theirs = framework.attr("connectionmgr");
    nb::object mine = device.attr("connectionmgr");
    mine.attr("__dict__") = pyglue::global(a.globals, PYGLUE_ID("copy")).attr("copy")(theirs.attr("__dict__"));
    nb::object state = instance_dict(mine);
    state["__device__"] = pyglue::global(a.globals, PYGLUE_ID("weakref")).attr("ref")(device);
    // The new device registers its own connections: the framework device's mapping stays as it was.
    nb::str key("connections");
    int held = PySequence_Contains(state.ptr(), key.ptr());
    if (held < 0) pyglue::throw_pending();
    if (held) state[key] = pyglue::global(a.globals, PYGLUE_ID("copy")).attr("copy")(state[key]);
    nb::object connections = theirs.attr("connections");
    if (truthy(connections.attr("get")("default")))
        mine.attr("connections")["cli"] = connections["default"];
}

// The abstraction order of a device defaults to its OS.
void default_abstraction(nb::handle device) {
    nb::object custom = device.attr("custom");
    nb::object abstraction = pyglue::optional_attr(custom, PYGLUE_ID("abstraction"));
    if (!abstraction) abstraction = nb::none();
    if (truthy(abstraction)) {
        int ordered = PySequence_Contains(abstraction.attr("keys")().ptr(), nb::str("order").ptr());
        if (ordered < 0) pyglue::throw_pending();
        if (ordered) return;
    }
    nb::list order;
    order.append(nb::str("os"));
    custom.attr("setdefault")(nb::str("abstraction"), nb::dict())[nb::str("order")] = order;
}

// A device whose class comes from outside the framework and this package.
bool is_foreign(nb::handle device) {
    nb::object module = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(device.ptr()))).attr("__module__");
    nb::object top = module.attr("split")(nb::str("."))[0];
    return !equal(top, "kavex") && !equal(top, "quarl");
}

// convert_device(self, kavex_device, testbed)
nb::object convert_device(Args a) {
    enum { p_self, p_kavex_device, p_testbed };
    nb::handle self = a[p_self], framework = a[p_kavex_device], testbed = a[p_testbed];
    bool has_os = pyglue::readable_attr(framework, PYGLUE_ID("os")).is_valid();
    if (is_foreign(framework)) {
        framework.attr("testbed") = testbed;
        return nb::borrow(framework);
    }
    nb::dict keywords;
    keywords["name"] = framework.attr("name");
    keywords["aliases"] = alias_list(framework);
    keywords["testbed"] = testbed;
    if (has_os) keywords["os"] = framework.attr("os");
    nb::object device = pyglue::global(a.globals, PYGLUE_ID("Device"))(**keywords);
    nb::object credentials_class = pyglue::global(a.globals, PYGLUE_ID("Credentials"));
    for (nb::handle name : instance_names(framework)) {
        if (equal(name, "connectionmgr")) {
            carry_connection_manager(a, framework, device);
            continue;
        }
        if (equal(name, "interfaces") || equal(name, "__testbed__")) continue;
        nb::object value = steal_checked(PyObject_GetAttr(framework.ptr(), name.ptr()));
        if (is_instance(value, credentials_class)) {
            nb::object own = detached(a, value);
            if (PyObject_SetAttr(device.ptr(), name.ptr(), own.ptr()) < 0) pyglue::throw_pending();
            steal_checked(PyObject_GetAttr(device.ptr(), name.ptr())).attr("parent") = testbed;
            continue;
        }
        if (!equal(name, "connections")) {
            copy_attribute(a, framework, device, name, false);
            continue;
        }
        nb::object connections = detached(a, value);
        copy_value(a, connections, device, name, false);
        self.attr("reparent_credentials")(device.attr("connections"), device);
    }
    for (nb::handle interface : framework.attr("interfaces").attr("values")())
        self.attr("convert_interface")(interface, device);
    default_abstraction(device);
    return device;
}

// convert_interface(self, kavex_interface, device)
nb::object convert_interface(Args a) {
    enum { p_self, p_kavex_interface, p_device };
    nb::handle framework = a[p_kavex_interface], device = a[p_device];
    nb::object interface = pyglue::global(a.globals, PYGLUE_ID("BaseInterface"))(
        nb::arg("aliases") = alias_list(framework), nb::arg("name") = framework.attr("name"),
        nb::arg("type") = framework.attr("type"), nb::arg("device") = device);
    for (nb::handle name : instance_names(framework)) {
        // Addresses replace whatever the interface's construction put there, rather than merge into it.
        if (equal(name, "ipv4") || equal(name, "ipv6"))
            interface.attr(name) = steal_checked(PyObject_GetAttr(framework.ptr(), name.ptr()));
        copy_attribute(a, framework, interface, name, false);
    }
    interface.attr("device") = device;
    return interface;
}

// convert_link(self, kavex_link, testbed)
nb::object convert_link(Args a) {
    enum { p_self, p_kavex_link, p_testbed };
    nb::handle framework = a[p_kavex_link];
    nb::object link = pyglue::global(a.globals, PYGLUE_ID("Link"))(
        nb::arg("name") = framework.attr("name"), nb::arg("aliases") = alias_list(framework),
        nb::arg("testbed") = a[p_testbed]);
    for (nb::handle name : instance_names(framework))
        if (!equal(name, "interfaces")) copy_attribute(a, framework, link, name, false);
    return link;
}

}  // namespace

PYGLUE_MODULE(converter, m) {
    pyglue::Module mod(m);
    mod.attr("__doc__", nb::str("Conversion of framework topologies into configuration objects."));
    mod.attr("copy", nb::module_::import_("copy"));
    mod.attr("weakref", nb::module_::import_("weakref"));
    mod.attr("MutableMapping", nb::module_::import_("collections.abc").attr("MutableMapping"));
    mod.attr("Credentials", nb::module_::import_("kavex.topology.credentials").attr("Credentials"));
    mod.attr("merge_dict", nb::module_::import_("quarl.schemer.util").attr("merge_dict"));
    mod.attr("Device", nb::module_::import_("quarl.conf.base.device").attr("Device"));
    mod.attr("Link", nb::module_::import_("quarl.conf.base.link").attr("Link"));
    mod.attr("BaseInterface", nb::module_::import_("quarl.conf.base.interface").attr("BaseInterface"));
    mod.attr("Testbed", nb::module_::import_("quarl.conf.base.testbed").attr("Testbed"));

    pyglue::ClassBuilder converter(mod, "Converter", nb::handle(),
                                   "Builds configuration objects from a testbed loaded by the framework.");
    converter
        .def_class({"convert_tb", "(self, kavex_testbed)", pyglue::adapt<convert_tb>,
                    "A configuration Testbed built from the framework testbed."})
        .def_class({"convert_device", "(self, kavex_device, testbed)", pyglue::adapt<convert_device>,
                    "A configuration Device built from the framework device, on the configuration testbed."})
        .def_class({"convert_interface", "(self, kavex_interface, device)", pyglue::adapt<convert_interface>,
                    "A configuration interface built from the framework interface, on the converted device."})
        .def_class({"convert_link", "(self, kavex_link, testbed)", pyglue::adapt<convert_link>,
                    "A configuration Link built from the framework link, joined to no interface yet."})
        .def_class({"reparent_credentials", "(self, obj_with_credentials, new_parent)",
                    pyglue::adapt<reparent_credentials>,
                    "Give the credentials of the object, and of the mappings it holds, a new parent."});
    converter.finish();
}
