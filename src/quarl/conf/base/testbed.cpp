// quarl.conf.base.testbed: the configuration-side testbed, the framework testbed with the package's
// configuration behaviour mixed in: filtered searches for devices, links, interfaces and features,
// the object states that choose which of them take part, per-testbed address caches, and a factory
// step that hands the creation of a plain Testbed to the feature library's testbed class.
#include "factory.hpp"

#include <vector>

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::global;
using pyglue::is_instance;
using pyglue::truthy;
using pyglue::steal_checked;

PyObject* testbed_class = nullptr;  // Testbed, made at import

// Calls the mapping's own values() method, so a mapping that isn't a dict works too. For a dict
// the result is a live view: a loop over it must not add or remove entries, or Python raises
// RuntimeError.
nb::object values_of(nb::handle mapping) { return mapping.attr("values")(); }

// The values of `mapping` in its order, each once: the filter then sees the testbed's own order, so which
// object `count` keeps is the same on every run.
nb::object distinct_values(nb::handle mapping) {
    // The list keeps the order and the set answers membership, so values must be hashable and
    // equal values count as one. With keys a and b both mapping to X and c mapping to Y, the
    // result is [X, Y].
    nb::list distinct;
    nb::set seen;
    for (nb::handle value : values_of(mapping)) {
        // PySet_Contains returns -1 with an exception set when hashing or comparing fails, so that
        // case is raised before the result is read as yes or no.
        int known = PySet_Contains(seen.ptr(), value.ptr());
        if (known < 0) pyglue::throw_pending();
        if (known) continue;
        seen.add(value);
        distinct.append(value);
    }
    return std::move(distinct);
}

// __new__(cls, *args, **kwargs)
nb::object testbed_new(Args a) {
    enum { p_cls, p_args, p_kwargs };
    // Built on the first call, not at load: testbed_class is null until the module body has
    // finished the class, and the factory copies the pointer it finds.
    static const quarl_conf::Factory factory{testbed_class, "quarl.libs.conf.testbed", "Testbed", false};
    return quarl_conf::factory_new(factory, a[p_cls], a[p_args], a[p_kwargs], a.globals);
}

// __init__(self, name=None, links=None, devices=None, **kwargs)
nb::object testbed_init(Args a) {
    enum { p_self, p_name, p_links, p_devices, p_kwargs };
    nb::handle self = a[p_self], devices = a[p_devices];
    // A C++ function has no class cell for a bare super() to read, so the class and instance are
    // passed explicitly. The class must be testbed_class, not the type of self: from a subclass
    // instance, the latter would find this same __init__ again and recurse.
    nb::object super = steal_checked(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                                  testbed_class, self.ptr(), nullptr));
    super.attr("__init__")(nb::arg("name") = a[p_name], **nb::borrow<nb::dict>(a[p_kwargs]));
    // Each testbed gets cache objects of its own, made after the base initialiser has run and
    // before a device is added, so add_device can count on them. Running __init__ again replaces
    // them with empty ones.
    self.attr("ipv4_cache") = global(a, PYGLUE_ID("IPv4InterfaceCache"))();
    self.attr("ipv6_cache") = global(a, PYGLUE_ID("IPv6InterfaceCache"))();
    self.attr("mac_cache") = global(a, PYGLUE_ID("MACCache"))();
    // None and an empty list both add nothing. Devices go in one by one through self.add_device,
    // so a subclass that overrides it sees each of them.
    if (truthy(devices))
        for (nb::handle device : devices) self.attr("add_device")(device);
    return nb::none();
}

// Code that reads obj.testbed can be handed the testbed itself. The reference is made on each read
// and not stored, so it adds no cycle.
nb::object testbed_get(Args a) {
    enum { p_self };
    return nb::borrow(a[p_self]);
}

// Rebuilt on every read, device by device in mapping order: devices with 2 and 3 interfaces give a
// tuple of 5. Nothing is merged, so an interface reachable under two keys appears twice.
nb::object interfaces_get(Args a) {
    enum { p_self };
    nb::list interfaces;
    for (nb::handle device : values_of(a[p_self].attr("devices")))
        for (nb::handle interface : values_of(device.attr("interfaces"))) interfaces.append(interface);
    return steal_checked(PyList_AsTuple(interfaces.ptr()));
}

// Rebuilt on every read. Being a set, it holds a feature shared by several objects once, needs
// features to be hashable, and promises no order.
nb::object features_get(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::set features;
    auto gather = [&](nb::handle objects) {
        for (nb::handle obj : objects)
            for (nb::handle feature : obj.attr("features")) features.add(feature);
    };
    gather(values_of(self.attr("devices")));
    gather(self.attr("links"));
    gather(self.attr("interfaces"));
    return std::move(features);
}

// The find methods: (self, *rs, iterable=None, count=None, cls=<default>, [obj_state="active",] **kwargs).
enum class Source { devices, links, interfaces, features };

// One body serves the four find methods; each picks the default objects to search, then leaves the
// matching to _find_objects.
template <Source source>
nb::object find(Args a) {
    constexpr bool has_state = source != Source::features;
    enum { p_self, p_rs, p_iterable, p_count, p_cls, p_obj_state };
    // The index must follow the method's signature: with obj_state at 5 the further keywords sit
    // at 6, while find_features has them at 5.
    constexpr size_t p_kwargs = has_state ? p_obj_state + 1 : p_obj_state;  // features have no obj_state
    nb::handle self = a[p_self];
    nb::object iterable = nb::borrow(a[p_iterable]);
    // Only None selects the testbed's own objects. An empty iterable from the caller stays empty,
    // so the search finds nothing.
    if (iterable.is_none()) {
        switch (source) {
            case Source::devices: iterable = self.attr("devices"); break;
            case Source::links: iterable = self.attr("links"); break;
            case Source::interfaces: iterable = self.attr("interfaces"); break;
            case Source::features: iterable = self.attr("features"); break;
        }
    }
    // Iterating a dict would yield its keys, so its values are taken instead. This covers a dict
    // passed by the caller as well as the default; the interfaces property gives a tuple, which
    // goes through unchanged.
    if ((source == Source::devices || source == Source::interfaces) && PyDict_Check(iterable.ptr()))
        iterable = distinct_values(iterable);
    nb::dict keywords;
    keywords["iterable"] = iterable;
    keywords["count"] = a[p_count];
    keywords["cls"] = a[p_cls];
    // For features the key is left out altogether; an obj_state given to find_features arrives
    // among the further keywords instead.
    if constexpr (has_state) keywords["obj_state"] = a[p_obj_state];
    // The further keywords cannot repeat the named ones: those are parameters of the method.
    if (PyDict_Update(keywords.ptr(), a.raw(p_kwargs)) < 0) pyglue::throw_pending();
    return self.attr("_find_objects")(*nb::borrow<nb::tuple>(a[p_rs]), **keywords);
}

// set_active_interfaces(self, interfaces)
nb::object set_active_interfaces(Args a) {
    // Works in two phases: first widen the given set to all that must be active, then write the
    // states. The argument must offer values(), whose items may be interfaces or links.
    enum { p_self, p_interfaces };
    nb::handle self = a[p_self];
    nb::object active = steal_checked(PySet_New(values_of(a[p_interfaces]).ptr()));
    nb::object base_interface = global(a, PYGLUE_ID("BaseInterface"));
    nb::object link_class = global(a, PYGLUE_ID("Link"));
    // The loop below adds to the set, and a Python set that grows while being iterated raises
    // RuntimeError, so it walks a copy. Objects added on the way are not visited, which is why the
    // link branch adds each interface's device itself.
    nb::object snapshot = steal_checked(PySequence_List(active.ptr()));
    auto add = [&](nb::handle obj) {
        if (PySet_Add(active.ptr(), obj.ptr()) < 0) pyglue::throw_pending();
    };
    for (nb::handle obj : snapshot) {
        if (is_instance(obj, base_interface)) {
            add(obj.attr("device"));
        } else if (is_instance(obj, link_class)) {
            for (nb::handle interface : obj.attr("interfaces")) {
                add(interface);
                add(interface.attr("device"));
            }
        }
    }
    auto contains = [&](nb::handle obj) {
        int found = PySet_Contains(active.ptr(), obj.ptr());
        if (found < 0) pyglue::throw_pending();
        return found != 0;
    };
    nb::str active_state("active"), inactive_state("inactive");
    // Everything in the widened set is activated, whether or not it belongs to this testbed; the
    // loops after it touch only what this testbed holds.
    for (nb::handle obj : steal_checked(PySequence_List(active.ptr()))) obj.attr("obj_state") = active_state;
    for (nb::handle device : values_of(self.attr("devices"))) {
        if (!contains(device)) device.attr("obj_state") = inactive_state;
        for (nb::handle interface : values_of(device.attr("interfaces")))
            if (!contains(interface)) interface.attr("obj_state") = inactive_state;
    }
    // A link that was not given still becomes active when at least two of its interfaces are. If
    // it joins i1, i2 and i3, giving i1 and i2 activates it, while giving i1 alone makes it
    // inactive. Counting stops at 2 because more cannot change the answer.
    for (nb::handle link : self.attr("links")) {
        if (contains(link)) continue;
        int joined = 0;
        for (nb::handle interface : link.attr("interfaces"))
            if (contains(interface) && ++joined == 2) break;
        link.attr("obj_state") = joined >= 2 ? active_state : inactive_state;
    }
    return nb::none();
}

// object_instances(self, cls=Base, subclasses=True)
nb::object object_instances(Args a) {
    enum { p_self, p_cls, p_subclasses };
    nb::handle cls = a[p_cls];
    nb::object base = global(a, PYGLUE_ID("Base"));
    // PyObject_IsSubclass raises TypeError for something that is not a class, so the type check
    // comes first. A cls of 5 thus gets the same ValueError as an unrelated class.
    bool family = PyType_Check(cls.ptr());
    if (family) {
        int sub = PyObject_IsSubclass(cls.ptr(), base.ptr());
        if (sub < 0) pyglue::throw_pending();
        family = sub != 0;
    }
    if (!family) {
        nb::object message = nb::str("{!r} is not a subclass of {}").attr("format")(cls, base.attr("__qualname__"));
        pyglue::throw_error(PyExc_ValueError, message);
    }
    // Called on cls itself, with the testbed and the subclasses flag passed along unchanged.
    return cls.attr("_Base_instances")(nb::arg("testbed") = a[p_self],
                                       nb::arg("subclasses") = a[p_subclasses]);
}

}  // namespace

PYGLUE_MODULE(testbed, m) {
    pyglue::Module mod(m);
    mod.attr("__doc__", nb::str("Configuration testbed"));
    quarl_conf::add_factory_globals(mod);
    nb::object kavex_testbed = nb::module_::import_("kavex.topology.testbed").attr("Testbed");
    // The methods look up BaseInterface, Link, Base and the cache classes by these global names
    // when they run, and the signature texts below name the default classes the same way. Renaming
    // one here means changing those places too.
    mod.attr("kavexTestbed", kavex_testbed);
    nb::module_ base = nb::module_::import_("quarl.conf.base.base");
    nb::object configurable_base = base.attr("ConfigurableBase");
    mod.attr("ConfigurableBase", configurable_base);
    mod.attr("FeatureBase", base.attr("FeatureBase"));
    mod.attr("Base", base.attr("Base"));
    mod.attr("Device", nb::module_::import_("quarl.conf.base.device").attr("Device"));
    mod.attr("Link", nb::module_::import_("quarl.conf.base.link").attr("Link"));
    nb::module_ utils = nb::module_::import_("quarl.conf.base.utils");
    mod.attr("IPv4InterfaceCache", utils.attr("IPv4InterfaceCache"));
    mod.attr("IPv6InterfaceCache", utils.attr("IPv6InterfaceCache"));
    mod.attr("MACCache", utils.attr("MACCache"));
    nb::object log_it = nb::module_::import_("quarl.conf.base.decorator").attr("log_it");
    mod.attr("log_it", log_it);
    mod.attr("BaseInterface", nb::module_::import_("quarl.conf.base.interface").attr("BaseInterface"));

    // ConfigurableBase comes first in the bases, so where both define a method, its version is
    // found before the framework's.
    pyglue::ClassBuilder tb(mod, "Testbed", nb::make_tuple(configurable_base, kavex_testbed),
                            "Configuration testbed: the framework testbed with searches for its devices, links, "
                            "interfaces and features, object states and address caches.");
    tb.def({"__new__", "(cls, *args, **kwargs)", pyglue::adapt<testbed_new>})
        .def({"__init__", "(self, name=None, links=None, devices=None, **kwargs)", pyglue::adapt<testbed_init>})
        .property("testbed", pyglue::adapt<testbed_get>, nullptr, nullptr, "The testbed itself.")
        .property("interfaces", pyglue::adapt<interfaces_get>, nullptr, nullptr,
                  "All interfaces of all devices, as a tuple.")
        .property("features", pyglue::adapt<features_get>, nullptr, nullptr,
                  "The features of all devices, links and interfaces, as a set.")
        .def({"find_devices", "(self, *rs, iterable=None, count=None, cls=Device, obj_state='active', **kwargs)",
              pyglue::adapt<find<Source::devices>>, "The devices that match the requirements and filters."})
        .def({"find_links", "(self, *rs, iterable=None, count=None, cls=Link, obj_state='active', **kwargs)",
              pyglue::adapt<find<Source::links>>, "The links that match the requirements and filters."})
        .def({"find_interfaces",
              "(self, *rs, iterable=None, count=None, cls=BaseInterface, obj_state='active', **kwargs)",
              pyglue::adapt<find<Source::interfaces>>, "The interfaces that match the requirements and filters."})
        .def({"find_features", "(self, *rs, iterable=None, count=None, cls=FeatureBase, **kwargs)",
              pyglue::adapt<find<Source::features>>, "The features that match the requirements and filters."})
        .def({"set_active_interfaces", "(self, interfaces)", pyglue::adapt<set_active_interfaces>,
              "Make the given interfaces and links, and their devices, active; the rest inactive."})
        .def({"object_instances", "(self, cls=Base, subclasses=True)", pyglue::adapt<object_instances>,
              "The configuration objects of class cls on this testbed."});
    // Each find method is replaced by its log_it wrapper under the same name. This has to happen
    // before finish() makes the class.
    for (const char* name : {"find_devices", "find_links", "find_interfaces", "find_features"})
        tb.attr(name, log_it(tb.function(name)));
    // The reference is released on purpose and never dropped: testbed_new and testbed_init use
    // this pointer for as long as the process runs.
    testbed_class = tb.finish().release().ptr();
    mod.all({"Testbed"});
}
