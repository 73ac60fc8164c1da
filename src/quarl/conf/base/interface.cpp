// quarl.conf.base.interface: the configuration-side interfaces, the framework interface with the
// package's configuration behaviour mixed in: device attachment, links, interface features, ordering
// and hashing by device and name, and a factory step that hands the creation of a plain BaseInterface
// to the feature library's interface class when that library is installed.
#include "factory.hpp"

#include <cstdint>
#include <cstdio>

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::global;
using pyglue::super_of;
using pyglue::is_instance;
using pyglue::truthy;
using pyglue::steal_checked;

PyObject* base_interface = nullptr;      // BaseInterface, made at import
PyObject* loopback_interface = nullptr;  // LoopbackInterface

// __new__(cls, *args, **kwargs)
nb::object interface_new(Args a) {
    enum { p_cls, p_args, p_kwargs };
    // The local static is filled at the first creation, when base_interface is already set; a
    // file-scope constant would hold null. With the last field true, a class that object.__new__
    // refuses with a TypeError gives a plain BaseInterface instead.
    static const quarl_conf::Factory factory{base_interface, "quarl.libs.conf.interface", "Interface", true};
    return quarl_conf::factory_new(factory, a[p_cls], a[p_args], a[p_kwargs], a.globals);
}

// __init__(self, name, type=None, device=None, links=(), features=(), alias=None, attach=True, *args,
//          **kwargs)
nb::object interface_init(Args a) {
    enum { p_self, p_name, p_type, p_device, p_links, p_features, p_alias, p_attach, p_args, p_kwargs };
    nb::handle self = a[p_self], name = a[p_name], type = a[p_type], device = a[p_device], links = a[p_links],
               features = a[p_features], alias = a[p_alias], attach = a[p_attach];
    nb::dict kwargs = nb::borrow<nb::dict>(a[p_kwargs]);
    // The class attributes aliases and features are None, so each interface gets its own
    // containers here. features has to exist before the add_feature calls at the end.
    self.attr("aliases") = nb::list();
    if (!truthy(alias)) self.attr("alias") = name;
    self.attr("features") = nb::set();
    // Set before a device, link or feature is given the interface, because its hash and equality
    // read the name.
    self.attr("name") = name;
    // With attach, the device is asked to add the interface, and the device attribute is left to
    // _on_added_from_device. Without it, the interface points to the device but add_interface is
    // not called.
    if (truthy(attach) && truthy(device)) {
        device.attr("add_interface")(self);
    } else if (truthy(device)) {
        self.attr("device") = device;
    }
    // Both base initialisers are called by name, in the order of the class's bases, and receive
    // the same extra keywords.
    global(a, PYGLUE_ID("kavexInterface")).attr("__init__")(self, name, type, nb::arg("alias") = alias, **kwargs);
    global(a, PYGLUE_ID("ConfigurableBase")).attr("__init__")(self, **kwargs);
    // Links and features come last, so they are handed an interface that both initialisers have
    // finished with. add_feature is called as a method so that an override takes part.
    for (nb::handle link : links) link.attr("connect_interface")(self);
    for (nb::handle feature : features) self.attr("add_feature")(feature);
    return nb::none();
}

// NotImplemented unless `other` is a BaseInterface.
bool comparable(nb::handle other) { return is_instance(other, base_interface); }

// Tuples compare from the left, so the second attribute counts when the first ones are equal. Two
// interfaces whose device is None tie on it and are ordered by name.
PyObject* compare_pairs(nb::handle self, nb::handle other, const char* first, const char* second, int op) {
    nb::object mine = nb::make_tuple(self.attr(first), self.attr(second));
    nb::object theirs = nb::make_tuple(other.attr(first), other.attr(second));
    return PyObject_RichCompare(mine.ptr(), theirs.ptr(), op);
}

PyObject* interface_eq(Args a) {
    enum { p_self, p_other };
    // NotImplemented rather than false lets Python try the other operand; if that declines too, ==
    // falls back to identity.
    if (!comparable(a[p_other])) Py_RETURN_NOTIMPLEMENTED;
    return compare_pairs(a[p_self], a[p_other], "name", "device", Py_EQ);
}

PyObject* interface_lt(Args a) {
    enum { p_self, p_other };
    if (!comparable(a[p_other])) Py_RETURN_NOTIMPLEMENTED;
    // With the device first, sorting groups interfaces by device. String names compare as text, so
    // on one device 'Ethernet1/10' comes before 'Ethernet1/2'.
    return compare_pairs(a[p_self], a[p_other], "device", "name", Py_LT);
}

nb::object interface_hash(Args a) {
    enum { p_self };
    // The device is left out of the hash: equal interfaces still hash alike, and moving one to
    // another device keeps its hash. The same name on two devices shares a hash and is told apart
    // by equality. Renaming an interface changes its hash, so one held in a set or as a dictionary
    // key can no longer be found there.
    return nb::int_(nb::hash(a[p_self].attr("name")));
}

// The base class's repr, for an interface whose name or device name cannot be read.
nb::object base_repr(nb::handle self) { return super_of(base_interface, self).attr("__repr__")(); }

nb::object interface_repr(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    // repr may be asked of an object whose __init__ has not finished, so each attribute is tried
    // in turn. An interface whose device is None has no device name to show and gets the base
    // repr.
    nb::object name = pyglue::readable_attr(self, PYGLUE_ID("name"));
    if (!name) return base_repr(self);
    nb::object device = pyglue::readable_attr(self, PYGLUE_ID("device"));
    if (!device) return base_repr(self);
    nb::object device_name = pyglue::readable_attr(device, PYGLUE_ID("name"));
    if (!device_name) return base_repr(self);
    nb::object class_name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
    // id() of an object is its address.
    char address[2 * sizeof(void*) + 1];
    // The buffer holds two hex digits per pointer byte plus the terminator, 17 characters for
    // 8-byte pointers, so the number cannot be cut off.
    std::snprintf(address, sizeof address, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(self.ptr())));
    return steal_checked(PyUnicode_FromFormat("<%S object %R on %R at 0x%s>", class_name.ptr(), name.ptr(),
                                              device_name.ptr(), address));
}

nb::object links_get(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    // The result is negative when the warning filters turn the warning into an exception, which
    // then has to be passed on.
    if (PyErr_WarnEx(PyExc_DeprecationWarning,
                     "Starting v2.2.0, 'links' is deprecated from the interface Quarl object. Use 'link' instead.",
                     1) < 0)
        pyglue::throw_pending();
    // A new list with at most one entry is built on each read, so changes to it do not reach the
    // interface.
    nb::object links = global(a, PYGLUE_ID("WeakList"))();
    nb::object link = self.attr("link");
    if (truthy(link)) links.attr("append")(link);
    return links;
}

nb::object links_set(Args a) {
    enum { p_self, p_value };
    // An empty or None value is ignored, so assigning it leaves the current link in place.
    if (truthy(a[p_value])) a[p_self].attr("link") = a[p_value];
    return nb::none();
}

nb::object testbed_get(Args a) {
    enum { p_self };
    // Looked up through the device on each read, so the result follows the interface when its
    // device changes.
    nb::object device = a[p_self].attr("device");
    if (truthy(device)) return device.attr("testbed");
    return nb::none();
}

nb::object on_added_from_device(Args a) {
    enum { p_self, p_device };
    a[p_self].attr("device") = a[p_device];
    return nb::none();
}

nb::object on_removed_from_device(Args a) {
    enum { p_self, p_args, p_kwargs };
    a[p_self].attr("device") = nb::none();
    return nb::none();
}

// Registered for both _on_added_from_link and _on_removed_from_link, as a hook that subclasses can
// override.
nb::object on_link_changed(Args) { return nb::none(); }

nb::object add_feature(Args a) {
    enum { p_self, p_feature };
    nb::handle self = a[p_self], feature = a[p_feature];
    // `assert isinstance(feature, InterfaceFeature)`: skipped, like any assertion, under -O.
    if (truthy(global(a, PYGLUE_ID("__debug__")))) {
        if (!is_instance(feature, global(a, PYGLUE_ID("InterfaceFeature"))))
            pyglue::throw_error(PyExc_AssertionError, nb::handle());
    }
    // The feature is stored before it is told, so its callback already finds it in features.
    // Adding it twice stores it once but runs the callback both times.
    self.attr("features").attr("add")(feature);
    feature.attr("_on_added_from_interface")(self);
    return nb::none();
}

nb::object remove_feature(Args a) {
    enum { p_self, p_feature };
    nb::handle self = a[p_self], feature = a[p_feature];
    // The set raises KeyError for a feature it does not hold, so the callback is not run in that
    // case.
    self.attr("features").attr("remove")(feature);
    feature.attr("_on_removed_from_interface")(self);
    return nb::none();
}

// find_features(self, *rs, iterable=None, count=None, cls=InterfaceFeature, **kwargs)
nb::object find_features(Args a) {
    enum { p_self, p_rs, p_iterable, p_count, p_cls, p_kwargs };
    nb::handle self = a[p_self];
    nb::handle given = a[p_iterable];
    // None stands for the interface's own features; an empty iterable is not replaced by them but
    // passed on as given.
    nb::object iterable = given.is_none() ? nb::object(self.attr("features")) : nb::borrow(given);
    return self.attr("_find_objects")(*nb::borrow<nb::tuple>(a[p_rs]), nb::arg("iterable") = iterable,
                                      nb::arg("count") = a[p_count], nb::arg("cls") = a[p_cls],
                                      **nb::borrow<nb::dict>(a[p_kwargs]));
}

nb::object empty_config(Args) { return nb::str(""); }

// LoopbackInterface.__init__(self, *args, **kwargs)
nb::object loopback_init(Args a) {
    enum { p_self, p_args, p_kwargs };
    nb::handle self = a[p_self];
    // super starts from LoopbackInterface, so a subclass does not recurse. The call comes first
    // because it sets the name and device that the lines below read.
    super_of(loopback_interface, self)
        .attr("__init__")(*nb::borrow<nb::tuple>(a[p_args]), **nb::borrow<nb::dict>(a[p_kwargs]));
    nb::object testbed = self.attr("testbed");
    // Each name is read before the call, never as a call's lazy argument: a lazy argument that fails leaves
    // its error pending while the next one is read, and the interpreter's type lookup may clear it.
    nb::object device_name = self.attr("device").attr("name");
    nb::object own_name = self.attr("name");
    // Loopback0 on R1 gives 'R1:Loopback0'. A device is required: with None, reading its name
    // above has already raised AttributeError.
    nb::object name = nb::str("{}:{}").attr("format")(device_name, own_name);
    nb::list interfaces;
    interfaces.append(self);
    // The link receives the interface at its creation and is stored in _link directly, not by
    // assigning link.
    self.attr("_link") = global(a, PYGLUE_ID("LoopbackLink"))(nb::arg("testbed") = testbed, nb::arg("name") = name,
                                                               nb::arg("interfaces") = interfaces);
    return nb::none();
}

const char* base_interface_doc =
    "Base class of the configuration interfaces.\n"
    "\n"
    "An interface belongs to at most one device, may sit on a link and keeps a set of\n"
    "interface features.  Give the full interface name as `name` (\"ethernet3/3\", not\n"
    "\"eth3/3\" or \"e3/3\").  Further keywords are assigned as attributes of the\n"
    "interface.\n"
    "\n"
    "Creating a plain BaseInterface gives an object of the feature library's interface\n"
    "class for the device's OS when quarl.libs is installed, for example:\n"
    "\n"
    "    >>> BaseInterface(device=dev, name='Ethernet1/1')\n"
    "    <EthernetInterface object 'Ethernet1/1' on 'R1' at 0x...>\n";

// Wrap the methods named in `names` with the package's method decorator log_it.
void log_methods(pyglue::ClassBuilder& cls, nb::handle log_it, std::initializer_list<const char*> names) {
    // Replaces the entry in the class builder, so it has to run after the methods are defined and
    // before finish.
    for (const char* name : names) cls.attr(name, log_it(cls.function(name)));
}

}  // namespace

PYGLUE_MODULE(interface, m) {
    pyglue::Module mod(m);
    mod.attr("__doc__", nb::str("Interface module"));
    mod.attr("functools", nb::module_::import_("functools"));
    quarl_conf::add_factory_globals(mod);
    mod.attr("WeakList", nb::module_::import_("kavex.datastructures").attr("WeakList"));
    nb::object kavex_interface = nb::module_::import_("kavex.topology.interface").attr("Interface");
    // The functions above look up kavexInterface and the other module attributes by name at each
    // call, so renaming one here breaks them, and replacing a value in the module takes effect at
    // the next call.
    mod.attr("kavexInterface", kavex_interface);
    nb::module_ base = nb::module_::import_("quarl.conf.base.base");
    nb::object configurable_base = base.attr("ConfigurableBase");
    mod.attr("ConfigurableBase", configurable_base);
    mod.attr("InterfaceFeature", base.attr("InterfaceFeature"));
    mod.attr("LoopbackLink", nb::module_::import_("quarl.conf.base.link").attr("LoopbackLink"));
    nb::object log_it = nb::module_::import_("quarl.conf.base.decorator").attr("log_it");
    mod.attr("log_it", log_it);

    pyglue::ClassBuilder bi(mod, "BaseInterface", nb::make_tuple(kavex_interface, configurable_base),
                            base_interface_doc);
    bi.attr("alias", nb::none())
        .attr("aliases", nb::none())
        .attr("features", nb::none())
        .attr("vrf", nb::none())
        .attr("obj_state", nb::str("active"))
        .def({"__new__", "(cls, *args, **kwargs)", pyglue::adapt<interface_new>})
        .def({"__init__",
              "(self, name, type=None, device=None, links=(), features=(), alias=None, attach=True, *args, **kwargs)",
              pyglue::adapt<interface_init>})
        .def({"__eq__", "(self, other)", pyglue::adapt<interface_eq>})
        .def({"__lt__", "(self, other)", pyglue::adapt<interface_lt>})
        .def({"__hash__", "(self)", pyglue::adapt<interface_hash>})
        .def({"__repr__", "(self)", pyglue::adapt<interface_repr>})
        .property("links", pyglue::adapt<links_get>, pyglue::adapt<links_set>, nullptr,
                  "Deprecated: the interface's link, as a WeakList.")
        .property("testbed", pyglue::adapt<testbed_get>, nullptr, nullptr, "The testbed of the interface's device.")
        .def({"_on_added_from_device", "(self, device)", pyglue::adapt<on_added_from_device>})
        .def({"_on_removed_from_device", "(self, *args, **kwargs)", pyglue::adapt<on_removed_from_device>})
        .def({"_on_added_from_link", "(self, link)", pyglue::adapt<on_link_changed>})
        .def({"_on_removed_from_link", "(self, link)", pyglue::adapt<on_link_changed>})
        .def({"add_feature", "(self, feature)", pyglue::adapt<add_feature>, "Add an interface feature."})
        .def({"remove_feature", "(self, feature)", pyglue::adapt<remove_feature>, "Remove an interface feature."})
        .def({"find_features", "(self, *rs, iterable=None, count=None, cls=InterfaceFeature, **kwargs)",
              pyglue::adapt<find_features>, "The interface features that match the requirements and filters."})
        .def({"build_config", "(self, **kwargs)", pyglue::adapt<empty_config>,
              "Configuration text of the interface (none at this level)."})
        .def({"build_unconfig", "(self, **kwargs)", pyglue::adapt<empty_config>,
              "Unconfiguration text of the interface (none at this level)."});
    log_methods(bi, log_it,
                {"_on_added_from_device", "_on_removed_from_device", "_on_added_from_link", "_on_removed_from_link",
                 "add_feature", "remove_feature", "find_features"});
    nb::object base_cls = bi.finish();
    base_interface = nb::object(base_cls).release().ptr();
    // total_ordering derives the other comparisons from __lt__ and equality. It changes the class
    // in place and returns it, so base_interface still refers to the same object.
    mod.attr("BaseInterface", mod.module().attr("functools").attr("total_ordering")(base_cls));

    // The subclasses inherit __new__, but the hand-over to the feature library applies when cls is
    // BaseInterface itself, so creating a PhysicalInterface gives that class.
    pyglue::ClassBuilder physical(mod, "PhysicalInterface", base_cls, "Physical interfaces.");
    nb::object physical_cls = physical.finish();
    pyglue::ClassBuilder virtual_(mod, "VirtualInterface", base_cls, "Virtual interfaces.");
    nb::object virtual_cls = virtual_.finish();
    pyglue::ClassBuilder pseudo(mod, "PseudoInterface", virtual_cls, "Pseudo interfaces.");
    pseudo.finish();
    pyglue::ClassBuilder loopback(mod, "LoopbackInterface", virtual_cls,
                                  "Loopback interfaces.\n\nLoopback interfaces are virtual interfaces that "
                                  "automatically create a virtual \"loopback link\" of type LoopbackLink, to be "
                                  "retrieved through the interface's `link` attribute.");
    loopback.def({"__init__", "(self, *args, **kwargs)", pyglue::adapt<loopback_init>});
    loopback_interface = loopback.finish().release().ptr();
    mod.all({"BaseInterface", "PhysicalInterface", "VirtualInterface", "PseudoInterface", "LoopbackInterface"});
}
