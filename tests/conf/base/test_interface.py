"""Configuration interfaces: construction, device and link hooks, features, order, text form, and the
factory step that prefers the feature library's interface class."""

import inspect
import sys
import warnings

import pytest

import quarl.conf.base.interface as interface_module
import quarl.conf.base.warnings as warnings_module
from kavex.datastructures import WeakList
from kavex.topology.interface import Interface as FrameworkInterface
from quarl.conf.base.base import Base, ConfigurableBase, InterfaceFeature
from quarl.conf.base.device import Device
from quarl.conf.base.interface import (BaseInterface, LoopbackInterface, PhysicalInterface, PseudoInterface,
                                       VirtualInterface)
from quarl.conf.base.link import Link, LoopbackLink
from quarl.conf.base.warnings import QuarlLibsConfNotAvailableWarning

pytestmark = pytest.mark.usefixtures("quiet")

MISSING = "Community-based Quarl version not available; Extended Interface functionality will not be available: "


class RecordingDevice:
    """A device that records what the interface looked like when it was taken in."""

    def __init__(self, name="R1"):
        self.name = name
        self.testbed = None
        self.seen = []

    def add_interface(self, interface):
        self.seen.append((interface, dict(vars(interface))))
        interface._on_added_from_device(self)


def test_module_surface():
    assert interface_module.__doc__ == "Interface module"
    assert list(interface_module.__all__) == ["BaseInterface", "PhysicalInterface", "VirtualInterface",
                                              "PseudoInterface", "LoopbackInterface"]
    assert BaseInterface.__bases__ == (FrameworkInterface, ConfigurableBase)
    assert PseudoInterface.__bases__ == (VirtualInterface,) and LoopbackInterface.__bases__ == (VirtualInterface,)
    assert PhysicalInterface.__bases__ == (BaseInterface,)
    assert (BaseInterface.alias, BaseInterface.aliases, BaseInterface.features, BaseInterface.vrf,
            BaseInterface.obj_state) == (None, None, None, None, "active")
    assert str(inspect.signature(BaseInterface.__init__)) == (
        "(self, name, type=None, device=None, links=(), features=(), alias=None, attach=True, *args, **kwargs)")
    assert inspect.signature(BaseInterface.find_features).parameters["cls"].default is InterfaceFeature
    assert all(name in vars(BaseInterface) for name in ("__gt__", "__le__", "__ge__"))
    assert issubclass(QuarlLibsConfNotAvailableWarning, UserWarning)
    assert QuarlLibsConfNotAvailableWarning.__doc__ == "quarl_libs.conf module is not available"
    assert warnings_module.__doc__ == "Warnings related to base classes"


def test_plain_construction(monkeypatch):
    received = []
    real_init = FrameworkInterface.__init__

    def spy(self, *args, **kwargs):
        received.append((args, kwargs, self.__dict__.get("alias")))
        real_init(self, *args, **kwargs)

    monkeypatch.setattr(FrameworkInterface, "__init__", spy)
    intf = PhysicalInterface("Ethernet1/1")
    assert (intf.aliases, intf.features, intf.alias, intf.device) == ([], set(), "Ethernet1/1", None)
    assert received == [(("Ethernet1/1", None), {"alias": None}, "Ethernet1/1")]
    named = PhysicalInterface("Ethernet1/2", alias="uplink")
    assert received[-1] == (("Ethernet1/2", None), {"alias": "uplink"}, None) and named.alias == "uplink"


def test_device_attachment():
    device = RecordingDevice()
    intf = PhysicalInterface("Ethernet1/1", "ethernet", device)
    ((taken, state),) = device.seen
    assert taken is intf and intf.device is device
    # The device saw the interface before the base constructors ran.
    assert state == {"aliases": [], "alias": "Ethernet1/1", "features": set(), "name": "Ethernet1/1"}
    detached = PhysicalInterface("Ethernet1/2", device=device, attach=False)
    assert detached.device is device and len(device.seen) == 1
    assert PhysicalInterface("Ethernet1/3", attach=True).device is None


def test_further_arguments_reach_both_base_constructors(monkeypatch):
    seen = []
    real = ConfigurableBase.__init__

    def spy(self, **kwargs):
        seen.append(kwargs)
        real(self, **kwargs)

    monkeypatch.setattr(ConfigurableBase, "__init__", spy)
    intf = PhysicalInterface("Ethernet1/1", "ethernet", None, (), (), None, True, "dropped", mtu=9000)
    assert intf.mtu == 9000 and seen == [{"mtu": 9000}]


def test_links_and_features_given_to_the_constructor():
    order = []

    class RecordingLink:
        def __init__(self, name):
            self.name = name

        def connect_interface(self, interface):
            order.append(self.name)

    class Feature(InterfaceFeature):
        def _on_added_from_interface(self, interface):
            order.append("feature")
            super()._on_added_from_interface(interface)

    feature = Feature()
    intf = PhysicalInterface("Ethernet1/1", links=[RecordingLink("a"), RecordingLink("b")], features=[feature])
    assert order == ["a", "b", "feature"] and intf.features == {feature}
    order.clear()
    with pytest.raises(AssertionError):
        PhysicalInterface("Ethernet1/2", links=[RecordingLink("c")], features=[object()])
    assert order == ["c"]


@pytest.mark.parametrize("same_device, expect_equal", [(True, True), (False, False)])
def test_equality_and_hash(same_device, expect_equal):
    d1, d2 = Device("R1"), Device("R2")
    a = PhysicalInterface("Ethernet1/1", device=d1, attach=False)
    b = PhysicalInterface("Ethernet1/1", device=d1 if same_device else d2, attach=False)
    assert (a == b) is expect_equal and (a != b) is not expect_equal
    assert hash(a) == hash(b) == hash("Ethernet1/1")


def test_order_and_foreign_comparisons():
    device = Device("R1")
    names = ["Ethernet1/2", "Ethernet1/10", "Ethernet1/1"]
    interfaces = [PhysicalInterface(name, device=device) for name in names]
    assert [i.name for i in sorted(interfaces)] == ["Ethernet1/1", "Ethernet1/10", "Ethernet1/2"]
    first, second = sorted(interfaces)[:2]
    assert first < second and second > first and first <= first and second >= first
    assert interfaces[0] != "Ethernet1/2" and not interfaces[0] == "Ethernet1/2"
    with pytest.raises(TypeError):
        interfaces[0] < "Ethernet1/2"
    with pytest.raises(TypeError):
        PhysicalInterface("x", device=Device("R2")) < interfaces[0]


def test_text_form():
    intf = PhysicalInterface("Ethernet1/1", device=Device("R1"))
    assert repr(intf) == "<PhysicalInterface object 'Ethernet1/1' on 'R1' at 0x%x>" % id(intf)
    alone = PhysicalInterface("Ethernet1/1")
    assert repr(alone) == FrameworkInterface.__repr__(alone)

    class BadName(str):
        def __repr__(self):
            raise ValueError("no repr")

    with pytest.raises(ValueError, match="no repr"):
        repr(PhysicalInterface(BadName("x"), device=Device("R3")))


def test_links_is_a_deprecated_view_of_link():
    intf = PhysicalInterface("Ethernet1/1")
    with pytest.warns(DeprecationWarning) as caught:
        links = intf.links
    (warning,) = caught
    assert str(warning.message) == ("Starting v2.2.0, 'links' is deprecated from the interface Quarl object. "
                                    "Use 'link' instead.")
    assert warning.filename == __file__
    assert isinstance(links, WeakList) and not links
    intf.links = []
    intf.links = None
    assert intf.link is None
    link = Link("l1")
    intf.links = link
    assert intf.link is link
    with pytest.warns(DeprecationWarning):
        assert list(intf.links) == [link]
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            intf.links


def test_testbed_and_device_hooks():
    device = RecordingDevice()
    device.testbed = object()
    intf = PhysicalInterface("Ethernet1/1", device=device)
    assert intf.testbed is device.testbed
    assert intf._on_removed_from_device("any", key=1) is None and intf.device is None and intf.testbed is None
    assert intf._on_added_from_link(Link("l")) is None and intf._on_removed_from_link(link=None) is None
    intf._on_added_from_device(device=device)
    assert intf.device is device
    assert intf.build_config() == "" and intf.build_unconfig(apply=True, attributes=None) == ""


def test_features():
    calls = []

    class Feature(InterfaceFeature):
        def _on_added_from_interface(self, interface):
            calls.append(("added", interface))

        def _on_removed_from_interface(self, interface):
            calls.append(("removed", interface))

    intf, feature = PhysicalInterface("Ethernet1/1"), Feature()
    intf.add_feature(feature)
    intf.add_feature(feature=feature)
    assert intf.features == {feature} and calls == [("added", intf), ("added", intf)]
    with pytest.raises(AssertionError) as info:
        intf.add_feature(object())
    assert info.value.args == () and intf.features == {feature}
    intf.remove_feature(feature)
    assert intf.features == set() and calls[-1] == ("removed", intf)
    calls.clear()
    with pytest.raises(KeyError):
        intf.remove_feature(feature)
    assert calls == []


def test_find_features_hands_its_arguments_to_the_filter():
    class Filtered(PhysicalInterface):
        def _find_objects(self, *rs, **kwargs):
            return rs, kwargs

    intf = Filtered("Ethernet1/1")
    assert intf.find_features() == ((), {"iterable": intf.features, "count": None, "cls": InterfaceFeature})
    given = []
    rs, kwargs = intf.find_features("r1", "r2", iterable=given, count=2, cls=object, obj_state="inactive", x=1)
    assert rs == ("r1", "r2") and kwargs["iterable"] is given
    assert kwargs == {"iterable": [], "count": 2, "cls": object, "obj_state": "inactive", "x": 1}
    # With the real filter.
    feature = InterfaceFeature()
    real = PhysicalInterface("Ethernet1/2", features=[feature])
    assert real.find_features() == [feature] and real.find_features(count=0) == []


def test_loopback_interface_owns_a_loopback_link():
    device = Device("R1")
    device.testbed = None
    loopback = LoopbackInterface("Loopback0", device=device)
    link = loopback.link
    assert isinstance(link, LoopbackLink) and link is loopback._link
    assert link.name == "R1:Loopback0" and link.interfaces == [loopback] and link.testbed is None
    with pytest.raises(AttributeError):
        LoopbackInterface("Loopback1")


def test_loopback_interface_keeps_the_error_of_a_failed_device_name():
    # The error of the device's name stays the error raised, even when the interface's own name is then read
    # through a full type lookup (an empty type attribute cache, as other work in the process leaves it).
    class Nameless:
        testbed = None

        @property
        def name(self):
            sys._clear_type_cache()
            raise AttributeError("device without a name")

    with pytest.raises(AttributeError, match="^device without a name$"):
        LoopbackInterface("Loopback1", device=Nameless(), attach=False)


# ---- factory step ---------------------------------------------------------------------------------


def test_without_the_library_a_plain_interface_is_made_with_a_warning():
    with pytest.warns(QuarlLibsConfNotAvailableWarning) as caught:
        intf = BaseInterface("Ethernet1/1")
    (warning,) = caught
    assert type(intf) is BaseInterface and intf.name == "Ethernet1/1"
    assert str(warning.message) == MISSING + "No module named 'quarl.libs.conf.interface'"
    with pytest.warns(QuarlLibsConfNotAvailableWarning):
        BaseInterface("Ethernet1/2")  # warned again at each creation


def test_library_module_without_the_class(feature_library):
    feature_library("interface")
    with pytest.warns(QuarlLibsConfNotAvailableWarning) as caught:
        assert type(BaseInterface("Ethernet1/1")) is BaseInterface
    assert str(caught[0].message) == MISSING + "module 'quarl.libs.conf.interface' has no attribute 'Interface'"


def test_with_the_library_its_class_builds_the_interface(feature_library):
    calls = []

    class Ethernet(BaseInterface):
        def __new__(cls, *args, **kwargs):
            calls.append(("new", cls, args, kwargs))
            return super().__new__(cls, *args, **kwargs)

        def __init__(self, *args, **kwargs):
            calls.append(("init", args, kwargs))
            super().__init__(*args, **kwargs)

    feature_library("interface", Interface=Ethernet)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        intf = BaseInterface("Ethernet1/1", "ethernet", mtu=1500)
    assert type(intf) is Ethernet and intf.mtu == 1500
    assert calls == [("new", Ethernet, ("Ethernet1/1", "ethernet"), {"mtu": 1500}),
                     ("init", ("Ethernet1/1", "ethernet"), {"mtu": 1500})]


def test_subclasses_never_look_for_the_library(feature_library):
    looked = []
    library = feature_library("interface")
    library.__getattr__ = lambda name: looked.append(name)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for cls in (PhysicalInterface, VirtualInterface, PseudoInterface):
            assert type(cls("x")) is cls
        LoopbackInterface("Loopback0", device=Device("R1"))
    assert looked == []


def test_other_errors_of_the_library_pass(feature_library):
    library = feature_library("interface")

    def broken(name):
        raise RuntimeError("library broken")

    library.__getattr__ = broken
    with pytest.raises(RuntimeError, match="library broken"):
        BaseInterface("x")


def test_allocation_arguments(monkeypatch):
    seen = []
    real = Base.__new__

    def spy(cls, *args, **kwargs):
        seen.append((cls, args, kwargs))
        return real(cls, *args, **kwargs)

    monkeypatch.setattr(Base, "__new__", staticmethod(spy))
    PhysicalInterface("x", "ethernet", alias="a")
    assert seen == [(PhysicalInterface, ("x", "ethernet"), {"alias": "a"})]


def test_a_class_the_plain_allocator_refuses_yields_a_plain_interface(monkeypatch):
    import abc

    monkeypatch.delattr(Base, "__new__")

    class Abstract(BaseInterface, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def speed(self):
            ...

    made = Abstract("Ethernet1/1")
    assert type(made) is BaseInterface and "name" not in vars(made)  # no __init__ ran
    assert type(PhysicalInterface("x")) is PhysicalInterface  # the plain allocator, given the class alone


def test_interfaces_pickle_their_methods():
    import pickle

    assert pickle.loads(pickle.dumps(BaseInterface.add_feature)) is BaseInterface.add_feature
    assert BaseInterface.add_feature.__qualname__ == "BaseInterface.add_feature"
