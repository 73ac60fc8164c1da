"""Managed attributes against the other ways of declaring a checked attribute.

Reads and writes of one attribute, with and without a set transform, for:
quarl's managedattribute, a Python property, a plain-Python descriptor with the same logic as
managedattribute (the baseline), an attrs class with a validator and a traitlets trait.
Prints nanoseconds per operation (best of interleaved rounds) and the ratio to the property; then the
memory each way keeps after attributes of many distinct names were declared, used and dropped.

    pip install '.[bench]' && python bench/bench_decorator.py
"""
import functools
import gc
import timeit
import tracemalloc

import attrs
import traitlets

from quarl.decorator import managedattribute

from _timing import best_times

NOT_GIVEN = object()


class PyManaged:
    """The baseline: managedattribute's default accessors written in Python."""

    def __init__(self, name, default=NOT_GIVEN, type=None):
        self.name, self.slot, self.default, self.type = name, "_" + name, default, type

    def __get__(self, inst, cls=None):
        if inst is None:
            return self
        try:
            return getattr(inst, self.slot)
        except AttributeError:
            if self.default is NOT_GIVEN:
                raise AttributeError(self.name) from None
            return self.default

    def __set__(self, inst, value):
        if self.type is not None:
            value = self.type(value)
        setattr(inst, self.slot, value)


class Managed:
    plain = managedattribute(name="plain")
    typed = managedattribute(name="typed", type=int)
    fallback = managedattribute(name="fallback", default=None)


class Baseline:
    plain = PyManaged("plain")
    typed = PyManaged("typed", type=int)
    fallback = PyManaged("fallback", default=None)


class Property:
    @property
    def plain(self):
        return self._plain

    @plain.setter
    def plain(self, value):
        self._plain = value

    @property
    def typed(self):
        return self._typed

    @typed.setter
    def typed(self, value):
        self._typed = int(value)

    @property
    def fallback(self):
        return getattr(self, "_fallback", None)


@attrs.define
class Attrs:
    plain: int = 0
    typed: int = attrs.field(default=0, converter=int, validator=attrs.validators.instance_of(int))
    fallback: object = None


class Traits(traitlets.HasTraits):
    plain = traitlets.Any()
    typed = traitlets.Int()
    fallback = traitlets.Any(None)


def main(number=20_000, rounds=40):
    cases = {"managedattribute": Managed(), "property": Property(), "python descriptor": Baseline(),
             "attrs": Attrs(), "traitlets": Traits()}
    for obj in cases.values():
        obj.plain = 1
        obj.typed = 1
    ops = {"read": "o.plain", "read (int transform)": "o.typed", "read default": "o.fallback",
           "write": "o.plain = 1", "write (int transform)": "o.typed = 1",
           "write (int from float)": "o.typed = 2.0"}
    print(f"{'ns per operation':24}" + "".join(f"{name:>20}" for name in cases))
    ratios = {}
    for op, stmt in ops.items():
        timers = {name: functools.partial(timeit.Timer(stmt, globals={"o": obj}).timeit, number)
                  for name, obj in cases.items()}
        times = {name: t / number * 1e9 for name, t in best_times(timers, rounds=rounds).items()}
        base = times["property"]
        ratios[op] = times["managedattribute"] / base
        print(f"{op:24}" + "".join(f"{t:12.0f} ns {t / base:4.2f}x" for t in times.values()))
    print("(ratios are against the property)")
    print("\nmanagedattribute vs property, read / write with an int transform: %.2fx / %.2fx"
          % (ratios["read (int transform)"], ratios["write (int transform)"]))


def property_named(name):
    slot = "_" + name
    return property(lambda inst: getattr(inst, slot, 0), lambda inst, value: setattr(inst, slot, value))


def retained_bytes(make, count, prefix):
    """Bytes still allocated after `count` descriptors of distinct names were each made, read (default),
    written and read on an object of their own, and dropped with it.  The names begin with `prefix`, which
    no other measurement uses (the interpreter may keep a name once it was written)."""
    def use(i):
        descriptor, obj = make(f"{prefix}_{i}"), Baseline()
        descriptor.__get__(obj)
        descriptor.__set__(obj, i)
        descriptor.__get__(obj)
    for i in range(-1000, 0):  # first uses: code, caches of the interpreter
        use(i)
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for i in range(count):
            use(i)
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def memory(sizes=(1_000, 10_000, 100_000)):
    makers = {"managedattribute": lambda name: managedattribute(name=name, default=0),
              "property": property_named, "python descriptor": lambda name: PyManaged(name, default=0)}
    print(f"\n{'kB kept after N names':24}" + "".join(f"{name:>20}" for name in makers))
    for count in sizes:
        kept = {name: retained_bytes(make, count, f"{name.split()[0]}_{count}") / 1e3
                for name, make in makers.items()}
        print(f"{'N = %d' % count:24}" + "".join(f"{k:17.0f} kB" for k in kept.values()))
    print("(what stays is the interpreter's own interning of the names written, and the storage slot names "
          "managedattribute keeps for the most recent names)")


if __name__ == "__main__":
    main()
    memory()
