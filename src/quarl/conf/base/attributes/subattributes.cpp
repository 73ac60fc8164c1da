// Sub-attribute objects: SubAttributes, KeyedSubAttributes, DeviceSubAttributes,
// InterfaceSubAttributes, and the UnsupportedAttributeWarning category.
#include "attributes.hpp"

#include <cstdio>
#include <string>

namespace attributes {
namespace {

// Hexadecimal digits of the object's address, without a prefix; the repr format supplies the 0x.
// Each pointer byte needs two digits, plus one terminator: 17 characters for an 8-byte pointer.
std::string address(nb::handle obj) {
    char text[2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof text, "%zx", reinterpret_cast<size_t>(obj.ptr()));
    return text;
}

// Raise AttributeError naming `what` in the interpreter's wording, while the pending KeyError is
// being handled.
[[noreturn]] void missing_while_handling(nb::handle self, const char* what) {
    // Expects the KeyError to be still pending on entry, so nothing may clear it between the
    // failed lookup and this call.
    pyglue::HandledError key_error;
    PyErr_Format(PyExc_AttributeError, "'%S' object has no attribute '%s'", pyglue::class_name(self).ptr(), what);
    throw pyglue::error_already_set();
}

// mapping[key], turning a KeyError into the AttributeError that names `what`.
nb::object item_or_missing(nb::handle self, nb::handle mapping, nb::handle key, const char* what) {
    PyObject* item = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (item) return nb::steal(item);
    // Anything but a KeyError, such as a TypeError from an unhashable key, goes on to the caller
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) pyglue::throw_pending();
    missing_while_handling(self, what);
}

// Asks the parent each time and stores nothing. Where the parent is itself a sub-object, its own
// property repeats the step, so the request climbs until an ancestor supplies the testbed.
nb::object sa_testbed(Args a) {
    enum { p_self };
    return a[p_self].attr("parent").attr("testbed");
}

// Checks that a subclass constructor kept the key for itself. An omitted key arrives as the
// marker; any other value, even None, means that the key was passed on, and raises TypeError.
nb::object keyed_init(Args a) {
    enum { p_self, p_parent, p_key };
    nb::handle self = a[p_self];
    if (!a[p_key].is(state.marker)) {
        nb::str message(nb::str("{}.__init__ must consume the \"key\" argument!").format(pyglue::class_name(self)));
        pyglue::throw_error(PyExc_TypeError, message);
    }
    // The method search starts after KeyedSubAttributes in the instance's resolution order, and
    // only the parent is handed on.
    pyglue::super_of(state.keyed, self).attr("__init__")(nb::arg("parent") = a[p_parent]);
    return nb::none();
}

// DeviceSubAttributes

nb::object device_get(Args a) {
    // Resolved anew on each access, so a change in the testbed's devices is seen. An unknown name
    // ends as AttributeError, which hasattr() and getattr() with a default understand, whereas a
    // KeyError would pass through them.
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object devices = self.attr("testbed").attr("devices");
    return item_or_missing(self, devices, self.attr("device_name"), "device");
}

nb::object device_os(Args a) {
    enum { p_self };
    return a[p_self].attr("device").attr("os");
}

// Yields the matching interfaces one at a time. The tuple given to make_iterator holds the state
// between steps: the sub-object, its device and the iterator over the parent's interfaces, the
// last two empty at first.
nb::object device_interfaces(Args a) {
    enum { p_self };
    auto step = [](nb::object& self, nb::object& device, nb::object& iterator) -> PyObject* {
        // An empty iterator marks the first step. The device is looked up here once and reused, so
        // an unknown device name raises from this step and not from the property getter.
        if (!iterator) {
            device = self.attr("device");
            iterator = pyglue::steal_checked(PyObject_GetIter(self.attr("parent").attr("interfaces").ptr()));
        }
        // PyIter_Next returns null both at the end and on an error. The null is passed on as it
        // is, with any exception left pending to tell the two apart.
        while (PyObject* interface = PyIter_Next(iterator.ptr())) {
            // Owns the reference, so an interface that doesn't match is released on the next turn,
            // while a match is handed to the caller. Devices are compared by identity, not
            // equality.
            nb::object held = nb::steal(interface);
            if (held.attr("device").is(device)) return held.release().ptr();
        }
        return nullptr;
    };
    return pyglue::make_iterator(std::make_tuple(nb::borrow(a[p_self]), nb::object(), nb::object()), step);
}

// Accepts str and its subclasses. Other keys, such as 1 or None, raise KeyError rather than
// TypeError.
nb::object assert_string_key(Args a) {
    enum { p_cls, p_key };
    if (!PyUnicode_Check(a.raw(p_key))) pyglue::throw_error(PyExc_KeyError, "Only string keys allowed");
    return nb::none();
}

// Stores the key in the underscored attribute, since the public name is declared read-only, and
// then calls the next constructor with the parent alone. Leaving the key out is what lets
// keyed_init find its marker default.
template <const char* Slot>
nb::object keyed_by_name_init(Args a) {
    enum { p_self, p_parent, p_key };
    nb::handle self = a[p_self];
    if (PyObject_SetAttrString(self.ptr(), Slot, a.raw(p_key)) < 0) pyglue::throw_pending();
    // The class this constructor was made for, attached by finish_keyed, and not the type of self.
    // With the latter, an instance of a subclass would find this same constructor again and
    // recurse without end.
    PyObject* cls = a.data;
    pyglue::super_of(cls, self).attr("__init__")(nb::arg("parent") = a[p_parent]);
    return nb::none();
}

// The text includes the parent's repr, which may include that of its own parent, so the guard is
// checked before descending.
template <const char* Kind, const char* Key>
nb::object keyed_by_name_repr(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    pyglue::RecursionGuard guard(along_the_parents);
    guard.check();
    nb::str key = nb::repr(self.attr(Key));
    nb::str parent = nb::repr(self.attr("parent"));
    // For key r1 this gives `<Name object at 0x... for device 'r1' w/ parent ...>`; the quotes
    // come from taking the key's repr. The temporaries behind ptr() and c_str() live until the
    // full expression ends, after the string is built.
    return pyglue::steal_checked(PyUnicode_FromFormat("<%S object at 0x%s for %s %U w/ parent %U>", pyglue::class_name(self).ptr(),
                                                      address(self).c_str(), Kind, key.ptr(), parent.ptr()));
}

// Goes through the device first, then its interfaces. InterfaceSubAttributes gets no `device`
// property of its own below, so that attribute has to come from a subclass or from inheritance.
nb::object interface_get(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object interfaces = self.attr("device").attr("interfaces");
    return item_or_missing(self, interfaces, self.attr("interface_name"), "interface");
}

// Named arrays because a string literal can't be a template argument. Slots are the attributes the
// constructors write, keys the public names the reprs read, and kinds the words shown in the text.
constexpr char device_slot[] = "_device_name";
constexpr char interface_slot[] = "_interface_name";
constexpr char device_kind[] = "device";
constexpr char interface_kind[] = "interface";
constexpr char device_key[] = "device_name";
constexpr char interface_key[] = "interface_name";

// Borrows the decorator so that the reference held by the state survives this call.
nb::object read_only_key(const char* name, const char* doc) {
    nb::object managedattribute = nb::borrow(state.managedattribute);
    return managedattribute(nb::arg("name") = name, nb::arg("read_only") = true, nb::arg("doc") = doc);
}

}  // namespace

void define_subattributes(pyglue::Module& mod) {
    pyglue::ClassBuilder warning(mod, "UnsupportedAttributeWarning", nb::handle(PyExc_UserWarning),
                                 "Warning category for attribute values that configuration cannot use.");
    state.warning = warning.finish().release().ptr();

    nb::object base = nb::module_::import_("quarl.conf.base.base");
    state.base = nb::object(base.attr("Base")).release().ptr();
    nb::object configurable = base.attr("ConfigurableBase");

    // The inheriter stands first among the bases, so its methods win over those of
    // ConfigurableBase when both define a name.
    pyglue::ClassBuilder sub(mod, "SubAttributes", nb::make_tuple(nb::handle(state.inheriter), configurable),
                             "Base class of configuration sub-objects: an AttributesInheriter that reads its "
                             "unset attributes from its parent, and a ConfigurableBase.");
    sub.property("testbed", pyglue::adapt<sa_testbed>, nullptr, nullptr, "The testbed of the parent.");
    nb::object sub_cls = sub.finish();

    pyglue::ClassBuilder keyed(mod, "KeyedSubAttributes", sub_cls,
                               "A sub-object that a keyed container stores under a key; subclasses take the "
                               "key over in their constructor.");
    keyed.def({"__init__", "(self, parent, key=_marker)", pyglue::adapt<keyed_init>});
    nb::object keyed_cls = keyed.finish();
    state.keyed = keyed_cls.ptr();
    // The state needs a reference of its own, since keyed_cls gives up its reference at the end of
    // this function. The handle is kept until then as the base of the two classes below.
    keyed_cls.inc_ref();

    pyglue::ClassBuilder device(mod, "DeviceSubAttributes", keyed_cls, "Sub-object of one device, keyed by its name.");
    device.attr("device_name", read_only_key("device_name", "The device name (read-only key)"))
        .property("device", pyglue::adapt<device_get>, nullptr, nullptr, "The testbed's device of this name.")
        .property("os", pyglue::adapt<device_os>, nullptr, nullptr, "The OS of the device.")
        .property("interfaces", pyglue::adapt<device_interfaces>, nullptr, nullptr,
                  "The parent's interfaces that belong to this device.")
        .def_class({"_assert_key_allowed", "(cls, key)", pyglue::adapt<assert_string_key>});
    pyglue::ClassBuilder iface(mod, "InterfaceSubAttributes", keyed_cls,
                               "Sub-object of one interface, keyed by its name.");
    iface.attr("interface_name", read_only_key("interface_name", "The interface name (read-only key)"))
        .property("interface", pyglue::adapt<interface_get>, nullptr, nullptr, "The device's interface of this name.")
        .def_class({"_assert_key_allowed", "(cls, key)", pyglue::adapt<assert_string_key>});

    // The constructors call super() with their own class, which exists only once the class is made:
    // they are added after finish(), with the class as their data.
    auto finish_keyed = [&](pyglue::ClassBuilder& builder, pyglue::Impl init, pyglue::Impl repr, const char* name) {
        nb::object klass = builder.finish();
        nb::object qualname = nb::str("{}.__init__").format(name);
        // Passing klass as the function's data is what keyed_by_name_init reads back as its class.
        // The repr calls no super() and gets none.
        nb::object init_fn = pyglue::make_function({"__init__", "(self, parent, key)", init}, mod.name(), qualname,
                                                   mod.globals(), nb::handle(), klass);
        nb::object repr_fn = pyglue::make_function({"__repr__", "(self)", repr}, mod.name(),
                                                   nb::str("{}.__repr__").format(name), mod.globals());
        // Assigning through setattr on the class also updates the type's slots, so construction
        // and repr() use these functions rather than the inherited ones.
        nb::setattr(klass, "__init__", init_fn);
        nb::setattr(klass, "__repr__", repr_fn);
    };
    finish_keyed(device, pyglue::adapt<keyed_by_name_init<device_slot>>,
                 pyglue::adapt<keyed_by_name_repr<device_kind, device_key>>, "DeviceSubAttributes");
    finish_keyed(iface, pyglue::adapt<keyed_by_name_init<interface_slot>>,
                 pyglue::adapt<keyed_by_name_repr<interface_kind, interface_key>>, "InterfaceSubAttributes");
}

}  // namespace attributes
