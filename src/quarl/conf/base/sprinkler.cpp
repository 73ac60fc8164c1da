// quarl.conf.base.sprinkler: fresh interface names for a device (InterfaceName), MAC addresses derived
// from IP addresses (IpUtils), and generators of IPv4 and IPv6 networks and host addresses (Ip, Ipv6).
//
// Parsing and address values come from the standard ipaddress module.  The network sequences step one
// octet (IPv4) or one 16-bit group (IPv6) of the root address; a network they yield is always aligned to
// its prefix, so it is built from its integer value and prefix length instead of being parsed back from
// text, which gives the same value for a fraction of the cost.  Likewise for the interface values of
// next_ip.
#include "pyglue/pyglue.hpp"

#include <array>
#include <initializer_list>
#include <memory>

namespace {

namespace nb = nanobind;
using pyglue::Args;
using pyglue::call_method;
using pyglue::getattr;
using pyglue::global;
using pyglue::setattr;
using pyglue::text_form;
using pyglue::truthy;
using pyglue::steal_checked;
using pyglue::throw_pending;

// ---- small helpers --------------------------------------------------------------------------------

nb::object call(nb::handle fn, nb::handle arg) { return steal_checked(PyObject_CallOneArg(fn.ptr(), arg.ptr())); }
nb::object call(nb::handle fn, nb::handle arg1, nb::handle arg2) {
    PyObject* argv[] = {arg1.ptr(), arg2.ptr()};
    return steal_checked(PyObject_Vectorcall(fn.ptr(), argv, 2, nullptr));
}

// "{}/{}".format(left, right)
nb::object slash_join(nb::handle left, nb::handle right) {
    nb::object l = text_form(left), r = text_form(right);
    return steal_checked(PyUnicode_FromFormat("%U/%U", l.ptr(), r.ptr()));
}

// next(iterator), with the interpreter's errors: TypeError for an object that is no iterator,
// StopIteration (without message) when it is exhausted.
nb::object next_of(nb::handle iterator) {
    if (!PyIter_Check(iterator.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(iterator.ptr())->tp_name);
        throw_pending();
    }
    PyObject* item = PyIter_Next(iterator.ptr());
    if (!item) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw_pending();
    }
    return nb::steal(item);
}

// int(text, 16)
nb::object hex_value(nb::handle text) {
    if (PyUnicode_Check(text.ptr())) return steal_checked(PyLong_FromUnicodeObject(text.ptr(), 16));
    return steal_checked(
        PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyLong_Type), "Oi", text.ptr(), 16));
}

// A Python int as a C long long; `fits` false when it does not fit.
long long as_long_long(nb::handle value, bool& fits) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_pending();
    fits = overflow == 0;
    return v;
}

// text.split(separator) as a list
nb::object split(nb::handle text, const char* separator) {
    nb::str sep(separator);
    return steal_checked(PyUnicode_Split(text.ptr(), sep.ptr(), -1));
}

// cls((value, prefixlen)): a network or interface value built from its integer address.
nb::object from_int(nb::handle cls, nb::handle value, nb::handle prefixlen) {
    nb::object pair = steal_checked(PyTuple_Pack(2, value.ptr(), prefixlen.ptr()));
    return call(cls, pair);
}

// Wrap the functions already declared under `names` with the method decorator log_it; the class
// holds what log_it returns.
void wrap_with_log_it(pyglue::ClassBuilder& cls, nb::handle log_it, std::initializer_list<const char*> names) {
    for (const char* name : names) cls.attr(name, call(log_it, cls.function(name)));
}

// ---- InterfaceName ----------------------------------------------------------------------------------

nb::object interface_name_generate(Args a) {
    enum { p_cls, p_device, p_name, p_iterable };
    nb::handle device = a[p_device], name = a[p_name];
    nb::object numbers = steal_checked(PyObject_GetIter(a.raw(p_iterable)));
    while (PyObject* raw = PyIter_Next(numbers.ptr())) {
        nb::object number = nb::steal(raw);
        nb::object stem = text_form(name), suffix = text_form(number);
        nb::object candidate = steal_checked(PyUnicode_Concat(stem.ptr(), suffix.ptr()));
        // Read for every candidate, never kept across candidates.
        nb::object interfaces = getattr(device, PYGLUE_ID("interfaces"));
        int taken = PySequence_Contains(interfaces.ptr(), candidate.ptr());
        if (taken < 0) throw_pending();
        if (!taken) return candidate;
    }
    if (PyErr_Occurred()) throw_pending();
    nb::object device_name = getattr(device, PYGLUE_ID("name"));
    nb::object stem = text_form(name), on = text_form(device_name);
    nb::object message =
        steal_checked(PyUnicode_FromFormat("No name available for %U on %U", stem.ptr(), on.ptr()));
    pyglue::throw_error(PyExc_ValueError, message);
}

// loopback, vlan and port_channel: cls._generate(device=..., name=..., iterable=...)
nb::object interface_name_pick(Args a) {
    enum { p_cls, p_device, p_name, p_iterable };
    nb::object generate = getattr(a[p_cls], PYGLUE_ID("_generate"));
    nb::object kwnames = steal_checked(PyTuple_Pack(3, PYGLUE_ID("device"), PYGLUE_ID("name"), PYGLUE_ID("iterable")));
    PyObject* argv[] = {a.raw(p_device), a.raw(p_name), a.raw(p_iterable)};
    return steal_checked(PyObject_Vectorcall(generate.ptr(), argv, 0, kwnames.ptr()));
}

void define_interface_name(pyglue::Module& mod) {
    pyglue::ClassBuilder cls(mod, "InterfaceName");
    cls.def_class({"loopback", "(cls, device, name, iterable=range(0, 1024))", pyglue::adapt<interface_name_pick>})
        .def_class({"vlan", "(cls, device, name, iterable=range(0, 4095))", pyglue::adapt<interface_name_pick>})
        .def_class(
            {"port_channel", "(cls, device, name, iterable=range(0, 4097))", pyglue::adapt<interface_name_pick>})
        .def_class({"_generate", "(cls, device, name, iterable)", pyglue::adapt<interface_name_generate>});
    cls.finish();
}

// ---- IpUtils ------------------------------------------------------------------------------------------

nb::object ip_utils_init(Args a) {
    enum { p_self, p_args, p_kwargs };
    return pyglue::call_super(a, a[p_self], "__init__", a[p_args], a[p_kwargs]);
}

constexpr unsigned long long ipv4_multicast_mac = 0x01005E000000ULL;  // 01-00-5E-00-00-00
constexpr unsigned long long ipv6_multicast_mac = 0x333300000000ULL;  // 33-33-00-00-00-00

nb::object ip_utils_ip_to_mac(Args a) {
    enum { p_cls, p_host_addr };
    nb::object address = call(global(a.globals, PYGLUE_ID("ip_address")), a[p_host_addr]);
    nb::object value = steal_checked(PyNumber_Long(address.ptr()));
    // Every rule reads only the low 64 bits of the address.
    unsigned long long low = PyLong_AsUnsignedLongLongMask(value.ptr());
    if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
    int v4 = PyObject_IsInstance(address.ptr(), global(a.globals, PYGLUE_ID("IPv4Address")).ptr());
    if (v4 < 0) throw_pending();
    bool multicast = truthy(getattr(address, PYGLUE_ID("is_multicast")));
    unsigned long long mac;
    if (v4) mac = multicast ? ipv4_multicast_mac + (low & 0x7FFFFFULL) : low;
    else if (multicast) mac = ipv6_multicast_mac + (low & 0xFFFFFFFFULL);
    else mac = (low & 0xFFFFFFULL) | ((low >> 8) & 0xFFFFFF000000ULL);

    nb::object eui = global(a.globals, PYGLUE_ID("EUI"));
    nb::object mac_value = steal_checked(PyLong_FromUnsignedLongLong(mac));
    nb::object version = steal_checked(PyLong_FromLong(48));
    nb::object dialect = global(a.globals, PYGLUE_ID("mac_dotted_hex4"));
    nb::object kwnames = steal_checked(PyTuple_Pack(2, PYGLUE_ID("version"), PYGLUE_ID("dialect")));
    PyObject* argv[] = {mac_value.ptr(), version.ptr(), dialect.ptr()};
    return steal_checked(PyObject_Vectorcall(eui.ptr(), argv, 1, kwnames.ptr()));
}

// The text form of ip_to_mac's values: three dotted groups of four lower-case hex digits (0102.0304.0506).
void define_mac_dialect(pyglue::Module& mod, nb::handle mac_eui48) {
    pyglue::ClassBuilder cls(mod, "mac_dotted_hex4", mac_eui48,
                             "MAC address dialect: three groups of four lower-case hex digits joined by '.'.");
    cls.attr("word_size", nb::int_(16))
        .attr("num_words", nb::int_(3))
        .attr("max_word", nb::int_(0xFFFF))
        .attr("word_sep", nb::str("."))
        .attr("word_fmt", nb::str("%.4x"))
        .attr("word_base", nb::int_(16));
    cls.finish();
}

void define_ip_utils(pyglue::Module& mod) {
    pyglue::ClassBuilder cls(mod, "IpUtils");
    cls.def({"__init__", "(self, *args, **kwargs)", pyglue::adapt<ip_utils_init>})
        .def_class({"ip_to_mac", "(cls, host_addr)", pyglue::adapt<ip_utils_ip_to_mac>});
    cls.finish();
}

// ---- Ip and Ipv6: the members they share -----------------------------------------------------------------

struct V4 {
    static constexpr const char* interface = "IPv4Interface";
    static constexpr const char* address = "IPv4Address";
};
struct V6 {
    static constexpr const char* interface = "IPv6Interface";
    static constexpr const char* address = "IPv6Address";
};

// iter(network.hosts()): a network of a single address answers with a list rather than an iterator.
nb::object host_iterator(nb::handle network) {
    nb::object hosts = call_method(network, PYGLUE_ID("hosts"));
    return steal_checked(PyObject_GetIter(hosts.ptr()));
}

nb::object generator_init(Args a) {
    enum { p_self, p_network, p_mask };
    nb::handle self = a[p_self];
    setattr(self, PYGLUE_ID("_root_network"), a[p_network]);
    setattr(self, PYGLUE_ID("_root_mask"), a[p_mask]);
    call_method(self, PYGLUE_ID("reset"));
    return nb::none();
}

nb::object generator_reset(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object text = slash_join(getattr(self, PYGLUE_ID("_root_network")), getattr(self, PYGLUE_ID("_root_mask")));
    nb::object network = call(global(a.globals, PYGLUE_ID("ip_network")), text);
    setattr(self, PYGLUE_ID("network"), network);
    setattr(self, PYGLUE_ID("hosts"), host_iterator(network));
    setattr(self, PYGLUE_ID("_generator"), call_method(self, PYGLUE_ID("_networks"), network));
    return nb::none();
}

nb::object generator_next_network(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object network = next_of(getattr(self, PYGLUE_ID("_generator")));
    nb::object hosts = host_iterator(network);
    setattr(self, PYGLUE_ID("network"), network);
    setattr(self, PYGLUE_ID("hosts"), hosts);
    return nb::none();
}

template <typename Family>
nb::object generator_next_ip(Args a) {
    enum { p_self };
    nb::handle self = a[p_self];
    nb::object ip = next_of(getattr(self, PYGLUE_ID("hosts")));
    nb::object prefixlen = getattr(getattr(self, PYGLUE_ID("network")), PYGLUE_ID("prefixlen"));
    nb::object interface = global(a.globals, PYGLUE_ID(Family::interface));
    nb::object address = global(a.globals, PYGLUE_ID(Family::address));
    // An address of the family, with an integer prefix length, needs no round trip through text.
    if (Py_TYPE(ip.ptr()) == reinterpret_cast<PyTypeObject*>(address.ptr()) && PyLong_CheckExact(prefixlen.ptr()))
        return from_int(interface, steal_checked(PyNumber_Long(ip.ptr())), prefixlen);
    return call(interface, slash_join(ip, prefixlen));
}

// ---- the network sequences ------------------------------------------------------------------------------

// What both sequences hold: the root network, the values every yielded network shares, and the passes of
// the stepping loop.  A stepper's start() reads the root (false: no network follows it) and its step()
// runs one pass, returning the network it yields or a null object.
struct Stepper {
    explicit Stepper(nb::object root) : root(std::move(root)) {}

    // Values every yielded network shares: its class and prefix length.
    void read_root() {
        prefixlen = getattr(root, PYGLUE_ID("prefixlen"));
        cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(root.ptr())));
    }

    int traverse(visitproc visit, void* arg) const {
        return pyglue::visit_objects(visit, arg, root, prefixlen, cls);
    }

    nb::object root, prefixlen, cls;
    long long passes = 0, pass = 0;
};

// The lazy sequence: nothing runs before the first request; each request runs passes until one yields.
template <typename S>
struct NetworkSequence final : pyglue::IteratorState {
    explicit NetworkSequence(S stepper) : stepper(std::move(stepper)) {}

    PyObject* next() override {
        if (!started) {
            started = true;
            if (!stepper.start()) return nullptr;
        }
        while (stepper.pass < stepper.passes) {
            ++stepper.pass;
            nb::object network = stepper.step();
            if (network) return network.release().ptr();
        }
        return nullptr;
    }
    int traverse(visitproc visit, void* arg) const override { return stepper.traverse(visit, arg); }

    S stepper;
    bool started = false;
};

template <typename S>
nb::object network_sequence(S stepper, const char* qualname) {
    auto sequence = std::make_unique<NetworkSequence<S>>(std::move(stepper));
    return pyglue::make_iterator(std::move(sequence), "_networks", qualname);
}

// The networks after an IPv4 root, stepping one octet: the partial mask octet when there is one (by the
// size of a network in it), else the last octet the mask covers whole (by 1).  The stepped octet never
// carries into the octet before it, and a network is yielded only while it stays below 255.
struct Ipv4Stepper : Stepper {
    using Stepper::Stepper;

    bool start() {
        nb::object mask = split(getattr(getattr(root, PYGLUE_ID("netmask")), PYGLUE_ID("compressed")), ".");
        nb::object address = split(getattr(getattr(root, PYGLUE_ID("network_address")), PYGLUE_ID("compressed")), ".");
        // int() of each octet text: a root of the other family fails here with int()'s own error.
        std::array<long, 4> mask_octets{};
        Py_ssize_t n = PyList_GET_SIZE(mask.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            long octet = decimal(PyList_GET_ITEM(mask.ptr(), i));
            if (i < 4) mask_octets[size_t(i)] = octet;
        }
        if (n != 4 || PyList_GET_SIZE(address.ptr()) != 4)
            pyglue::throw_error(PyExc_ValueError, "Ip needs an IPv4 root network");
        for (size_t i = 0; i < 4; ++i) octets[i] = decimal(PyList_GET_ITEM(address.ptr(), Py_ssize_t(i)));
        read_root();

        for (size_t i = 0; i < 4; ++i) {
            if (mask_octets[i] < 255 && mask_octets[i] != 0) {
                stepped = i;
                increment = 256 - mask_octets[i];
                passes = (255 + increment - 1) / increment;  // len(range(0, 255, increment))
                return true;
            }
        }
        size_t first_zero = 0;
        while (first_zero < 4 && mask_octets[first_zero] != 0) ++first_zero;
        if (mask_octets[3] == 255) pyglue::throw_error(PyExc_ValueError, "Subnet mask cannot be /32 for network");
        // Prefix length 0: the root is the whole address space and no network follows it.
        if (first_zero == 0) return false;
        stepped = first_zero - 1;
        increment = 1;
        passes = 255;
        return true;
    }

    nb::object step() {
        octets[stepped] += increment;
        if (octets[stepped] >= 255) return nb::object();
        unsigned long value = 0;
        for (long octet : octets) value = (value << 8) | static_cast<unsigned long>(octet);
        return from_int(cls, steal_checked(PyLong_FromUnsignedLong(value)), prefixlen);
    }

    static long decimal(PyObject* text) {
        long value = PyLong_AsLong(steal_checked(PyLong_FromUnicodeObject(text, 10)).ptr());
        if (value == -1 && PyErr_Occurred()) throw_pending();
        return value;
    }

    std::array<long, 4> octets{};
    size_t stepped = 0;
    long increment = 1;
};

nb::object ip_networks(Args a) {
    enum { p_self, p_network };
    return network_sequence(Ipv4Stepper(nb::borrow(a[p_network])), "Ip._networks");
}

// hex(int(hex1, 16) <op> int(hex2, 16))
template <PyObject* (*Op)(PyObject*, PyObject*)>
nb::object hex_arithmetic(Args a) {
    enum { p_hex1, p_hex2 };
    nb::object left = hex_value(a[p_hex1]), right = hex_value(a[p_hex2]);
    nb::object result = steal_checked(Op(left.ptr(), right.ptr()));
    return steal_checked(PyNumber_ToBase(result.ptr(), 16));
}

// The networks after an IPv6 root, stepping one 16-bit group: the group where the prefix ends inside it
// (by the size of a network in it), else the last group the prefix covers whole (by 1).  Every step goes
// through Ipv6.add_hex as the class holds it (wrapped), on the group's text; a network is yielded only
// while the group stays below 0xffff, and the group never carries into the one before it.
struct Ipv6Stepper : Stepper {
    Ipv6Stepper(nb::object root, nb::object globals) : Stepper(std::move(root)), globals(std::move(globals)) {}

    bool start() {
        nb::object mask = split(getattr(getattr(root, PYGLUE_ID("netmask")), PYGLUE_ID("exploded")), ":");
        address = split(getattr(getattr(root, PYGLUE_ID("network_address")), PYGLUE_ID("exploded")), ":");
        if (PyList_GET_SIZE(mask.ptr()) != 8 || PyList_GET_SIZE(address.ptr()) != 8) {
            nb::object shown = text_form(root);
            nb::object message =
                steal_checked(PyUnicode_FromFormat("Root network %U is not an IPv6 network", shown.ptr()));
            pyglue::throw_error(PyExc_ValueError, message);
        }
        std::array<long long, 8> mask_groups{};
        for (size_t i = 0; i < 8; ++i) {
            bool fits;
            mask_groups[i] = as_long_long(hex_value(PyList_GET_ITEM(mask.ptr(), Py_ssize_t(i))), fits);
            groups[i] = as_long_long(hex_value(PyList_GET_ITEM(address.ptr(), Py_ssize_t(i))), fits);
        }
        read_root();

        for (size_t i = 0; i < 8; ++i) {
            if (mask_groups[i] < 0xffff && mask_groups[i] != 0) {
                stepped = i;
                nb::object group = steal_checked(PyLong_FromLongLong(mask_groups[i]));
                increment = call(ipv6_member(PYGLUE_ID("diff_hex")), PYGLUE_ID("0xffff"),
                                 steal_checked(PyNumber_ToBase(group.ptr(), 16)));
                bool fits;
                long long size = as_long_long(hex_value(increment), fits);
                set_passes(fits ? size : 0x10000);
                text = nb::borrow(PyList_GET_ITEM(address.ptr(), Py_ssize_t(i)));
                return true;
            }
        }
        size_t first_zero = 0;
        while (first_zero < 8 && mask_groups[first_zero] != 0) ++first_zero;
        if (mask_groups[7] == 0xffff)
            pyglue::throw_error(PyExc_ValueError, "Subnet mask cannot be /128 for ipv6 network");
        // Prefix length 0: the root is the whole address space and no network follows it.
        if (first_zero == 0) return false;
        stepped = first_zero - 1;
        set_passes(1);
        text = nb::borrow(PyList_GET_ITEM(address.ptr(), Py_ssize_t(stepped)));
        return true;
    }

    nb::object step() {
        nb::object add_hex = ipv6_member(PYGLUE_ID("add_hex"));
        if (increment) text = call(add_hex, text, increment);
        text = call(add_hex, text, PYGLUE_ID("0x1"));
        nb::object value = hex_value(text);
        bool fits;
        long long v = as_long_long(value, fits);
        if (!fits || v >= 0xffff) return nb::object();
        // The group is kept in its bare form (no prefix, no leading zeros).
        text = steal_checked(PyObject_Format(value.ptr(), PYGLUE_ID("x")));
        if (v < 0) {
            // Only a replaced add_hex gets here: the address text is then the library's to judge.
            if (PyList_SetItem(address.ptr(), Py_ssize_t(stepped), Py_NewRef(text.ptr())) < 0) throw_pending();
            nb::object joined = steal_checked(PyUnicode_Join(PYGLUE_ID(":"), address.ptr()));
            return call(global(globals.ptr(), PYGLUE_ID("ip_network")), slash_join(joined, prefixlen));
        }
        groups[stepped] = v;
        unsigned long long high = 0, low = 0;
        for (size_t i = 0; i < 4; ++i) high = (high << 16) | static_cast<unsigned long long>(groups[i]);
        for (size_t i = 4; i < 8; ++i) low = (low << 16) | static_cast<unsigned long long>(groups[i]);
        nb::object shift = steal_checked(PyLong_FromLong(64));
        nb::object high_part = steal_checked(PyLong_FromUnsignedLongLong(high));
        nb::object shifted = steal_checked(PyNumber_Lshift(high_part.ptr(), shift.ptr()));
        nb::object low_part = steal_checked(PyLong_FromUnsignedLongLong(low));
        return from_int(cls, steal_checked(PyNumber_Or(shifted.ptr(), low_part.ptr())), prefixlen);
    }

    // Ipv6.<name>, read through the module global at each use: the class's own (wrapped) function, not a
    // subclass's.
    nb::object ipv6_member(PyObject* name) { return getattr(global(globals.ptr(), PYGLUE_ID("Ipv6")), name); }

    // The passes of range(0, 0xffff, size).
    void set_passes(long long size) {
        if (size == 0) pyglue::throw_error(PyExc_ValueError, "range() arg 3 must not be zero");
        passes = size < 0 ? 0 : (0xffff + size - 1) / size;
    }

    int traverse(visitproc visit, void* arg) const {
        if (int r = Stepper::traverse(visit, arg)) return r;
        return pyglue::visit_objects(visit, arg, globals, address, text, increment);
    }

    nb::object globals, address;
    nb::object text;       // the stepped group: exploded at first, then as add_hex returns it, bare once yielded
    nb::object increment;  // the partial case's increment text (added before the 1); null in the whole case
    std::array<long long, 8> groups{};
    size_t stepped = 0;
};

nb::object ipv6_networks(Args a) {
    enum { p_self, p_network };
    return network_sequence(Ipv6Stepper(nb::borrow(a[p_network]), nb::borrow(a.globals)), "Ipv6._networks");
}

// ---- the two classes ------------------------------------------------------------------------------------------

void define_ip(pyglue::Module& mod, nb::handle log_it) {
    pyglue::ClassBuilder cls(mod, "Ip");
    cls.def({"__init__", "(self, network='1.1.1.0', mask='24')", pyglue::adapt<generator_init>})
        .def({"_networks", "(self, network)", pyglue::adapt<ip_networks>})
        .def({"reset", "(self)", pyglue::adapt<generator_reset>})
        .def({"next_network", "(self)", pyglue::adapt<generator_next_network>})
        .def({"next_ip", "(self)", pyglue::adapt<generator_next_ip<V4>>});
    wrap_with_log_it(cls, log_it, {"reset", "next_network", "next_ip"});
    cls.finish();
}

void define_ipv6(pyglue::Module& mod, nb::handle log_it) {
    pyglue::ClassBuilder cls(mod, "Ipv6");
    cls.def({"__init__", "(self, network='1::0', mask='64')", pyglue::adapt<generator_init>})
        .def({"_networks", "(self, network)", pyglue::adapt<ipv6_networks>})
        .def({"add_hex", "(hex1, hex2)", pyglue::adapt<hex_arithmetic<PyNumber_Add>>})
        .def({"diff_hex", "(hex1, hex2)", pyglue::adapt<hex_arithmetic<PyNumber_Subtract>>})
        .def({"reset", "(self)", pyglue::adapt<generator_reset>})
        .def({"next_network", "(self)", pyglue::adapt<generator_next_network>})
        .def({"next_ip", "(self)", pyglue::adapt<generator_next_ip<V6>>});
    wrap_with_log_it(cls, log_it, {"add_hex", "diff_hex", "reset", "next_network", "next_ip"});
    cls.finish();
}

}  // namespace

PYGLUE_MODULE(sprinkler, m) {
    pyglue::Module mod(m);
    nb::module_ ipaddress = nb::module_::import_("ipaddress");
    for (const char* name : {"ip_address", "ip_network", "IPv4Address", "IPv6Address", "IPv4Interface", "IPv6Interface"})
        mod.attr(name, ipaddress.attr(name));
    nb::module_ netaddr = nb::module_::import_("netaddr");
    mod.attr("EUI", netaddr.attr("EUI"));
    define_mac_dialect(mod, netaddr.attr("mac_eui48"));
    nb::object log_it = nb::module_::import_("quarl.conf.base.decorator").attr("log_it");
    mod.attr("log_it", log_it);

    define_interface_name(mod);
    define_ip_utils(mod);
    define_ip(mod, log_it);
    define_ipv6(mod, log_it);
    mod.all({"InterfaceName", "IpUtils", "Ip", "Ipv6"});
}
