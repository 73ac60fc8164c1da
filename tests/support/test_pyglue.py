"""The support library's promises: C++ functions and classes behave like Python's."""
import copy
import errno
import gc
import inspect
import itertools
import logging
import os
import pickle
import subprocess
import sys
import textwrap
import warnings
import weakref

import dill
import pytest

import quarl._pyglue_selftest as st
from quarl.conf.base.attributes import AttributesHelper
from quarl.ops.base.maker import _product_dict
from quarl.verity._verity import flatten

from ..conftest import call_in_thread


class Mixin:
    def __init__(self, *args, tag=None, **kwargs):
        self.tag = tag
        super().__init__(*args, **kwargs)


class Child(Mixin, st.Base):
    def __init__(self, value, **kwargs):
        super().__init__(value, **kwargs)
        self.child = True


def test_class_is_a_real_python_class():
    assert type(st.Base) is type
    assert st.Base.__module__ == "quarl._pyglue_selftest"
    assert st.Base.__qualname__ == "Base"
    assert st.Base.__doc__ == "A class whose methods are C++."
    assert st.Base.kind == "base"
    b = st.Base(3, scale=2)
    assert (b.total(), b.total(extra=1), b.doubled) == (6, 7, 6)
    assert st.Base.twice(4) == 8 and b.twice(5) == 10
    assert isinstance(st.Base.make(5), st.Base) and st.Base.make(5).value == 5


def test_cooperative_init_through_mixin_and_cpp_init():
    c = Child(4, tag="t", scale=3)
    assert (c.value, c.scale, c.tag, c.child) == (4, 3, "t", True)
    assert c.total() == 12


def test_enum_base_and_cpp_method():
    assert [m.name for m in st.Colour] == ["red", "green"]
    assert st.Colour(2) is st.Colour.green
    assert st.Colour.red.describe() == "red=1"


class NameRefused:
    @property
    def name(self):
        raise LookupError("no name")

    @property
    def value(self):  # Python code, which must not run with the error of name pending
        return 1


def test_a_method_reading_two_attributes_raises_the_first_that_fails():
    with pytest.raises(LookupError, match="no name"):
        st.Colour.describe(NameRefused())


@pytest.mark.parametrize(
    "function, expected",
    [
        (st.Base.__init__, "(self, value, *args, scale=1, **kwargs)"),
        (st.Base(1).total, "(extra=0)"),
        (st.signature_probe, "(a, b=2, /, *rest, flag=False, **options)"),
    ],
)
def test_signature(function, expected):
    assert str(inspect.signature(function)) == expected


def test_function_identity_attributes():
    f = st.Base.total
    assert (f.__name__, f.__qualname__, f.__module__) == ("total", "Base.total", "quarl._pyglue_selftest")
    assert f.__doc__ == "value times scale, plus extra."
    assert st.Base.__init__.__doc__ is None
    f.ran = True
    assert f.ran is True and f.__dict__["ran"] is True
    assert repr(f).startswith("<function Base.total at ")


@pytest.mark.parametrize("dumps, loads", [(pickle.dumps, pickle.loads), (dill.dumps, dill.loads)])
def test_pickle_by_reference(dumps, loads):
    assert loads(dumps(st.Base.total)) is st.Base.total
    assert loads(dumps(st.signature_probe)) is st.signature_probe
    bound = loads(dumps(st.Base(2, scale=5).total))
    assert bound() == 10
    restored = loads(dumps(Child(3, tag="x")))
    assert (restored.value, restored.tag, restored.child) == (3, "x", True)


def test_copy_and_weakref():
    b = st.Base([1], scale=1)
    clone = copy.deepcopy(b)
    assert clone.value == [1] and clone.value is not b.value
    assert copy.deepcopy(st.Base.total) is st.Base.total
    assert weakref.ref(b)() is b
    assert weakref.ref(st.Base.total)() is st.Base.total


def test_argument_binding():
    assert st.signature_probe(1) == (1, 2, (), False, {})
    assert st.signature_probe(1, 3, 4, 5, flag=True, x=2) == (1, 3, (4, 5), True, {"x": 2})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: st.signature_probe(), "signature_probe() missing 1 required positional argument: 'a'"),
        (lambda: st.Base(1).total(1, 2), "Base.total() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: st.Base(1).total(extr=1), "Base.total() got an unexpected keyword argument 'extr'"),
        (lambda: st.Base(1).total(1, extra=2), "Base.total() got multiple values for argument 'extra'"),
        (lambda: st.Base.make(), "Base.make() missing 1 required positional argument: 'value'"),
    ],
)
def test_argument_errors_use_interpreter_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


class Broken(Exception):
    pass


def keyword(text, hash_raises=None, eq=str.__eq__):
    """A keyword name of a str subclass: its __eq__ is `eq`; its hash, once the dict of keywords holds it,
    raises `hash_raises` (an interrupt arriving while it runs)."""
    class Name(str):
        armed = False

        def __hash__(self):
            if type(self).armed and hash_raises:
                raise hash_raises
            return str.__hash__(self)

        __eq__ = eq
    name = Name(text)
    return name


def raising(error):
    def eq(self, other):
        raise error
    return eq


@pytest.mark.parametrize("name", [
    keyword("extra", hash_raises=KeyboardInterrupt),
    keyword("extra", hash_raises=Broken),
    keyword("extra", eq=raising(KeyboardInterrupt)),
    keyword("extra", eq=raising(Broken)),
    keyword("extra", eq=lambda self, other: False),
    keyword("extr", eq=lambda self, other: other == "extra"),
], ids=["hash-interrupted", "hash-broken", "eq-interrupted", "eq-broken", "eq-never", "eq-says-extra"])
def test_keyword_names_are_matched_as_the_interpreter_matches_them(name):
    # A str subclass's keyword name is compared with the parameter names by its own equality, never
    # hashed: what a Python function with the same parameters does, we do.
    def total(self, extra=0):
        return self.value * self.scale + extra

    def outcome(function):
        kwargs = {name: 5}
        type(name).armed = True
        try:
            return function(st.Base(1), **kwargs)
        except BaseException as error:
            return type(error), str(error).rpartition("() ")[2]
        finally:
            type(name).armed = False

    assert outcome(st.Base.total) == outcome(total)


@pytest.mark.parametrize(
    "how, cause, suppress",
    [("from", KeyError, True), ("from None", None, True), ("implicit", None, False)],
)
def test_exception_chaining(how, cause, suppress):
    with pytest.raises(ValueError) as info:
        st.raise_chained(how)
    exc = info.value
    assert isinstance(exc.__context__, KeyError)
    assert (type(exc.__cause__) if exc.__cause__ else None) is cause
    assert exc.__suppress_context__ is suppress


def test_warning_attributed_to_module():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        st.warn_as("hello", "quarl._pyglue_selftest")
    assert str(caught[0].message) == "hello"
    # The module's name stands for the file: a compiled module has no source to show, nor a path worth showing.
    assert (caught[0].filename, caught[0].lineno) == ("quarl._pyglue_selftest", 1)


def test_lazy_iterator_does_nothing_before_first_next(caplog):
    caplog.set_level(logging.DEBUG, logger="quarl._pyglue_selftest")
    it = st.count_up(3)
    assert (it.__name__, it.__qualname__) == ("generator", "generator")
    assert caplog.records == []
    assert list(it) == [0, 1, 2]
    assert [r.getMessage() for r in caplog.records] == ["count_up(3)"]
    assert list(it) == []


@pytest.mark.parametrize("count, error", [(2**63, OverflowError), ("3", TypeError)])
def test_a_count_that_is_no_c_long_is_refused_with_the_interpreters_error(count, error):
    with pytest.raises(error):
        st.count_up(count)


class Held(list):
    """A list that takes weak references."""


@pytest.mark.parametrize("make, started", [
    (flatten, False),
    (flatten, True),
    (lambda held: _product_dict({"k": held}), False),
    (lambda held: AttributesHelper(held).value_generator("missing"), False),
    (lambda held: AttributesHelper(held).mapping_items("missing"), False),
], ids=["flatten", "started flatten", "product", "value_generator", "mapping_items"])
def test_a_lazy_iterator_in_a_cycle_is_collected(make, started):
    held = Held([1, [2]])
    iterator = make(held)
    if started:
        next(iterator)
    held.append(iterator)
    gone = weakref.ref(held)
    del held, iterator
    gc.collect()
    assert gone() is None


def nested_lists(depth):
    nested = []
    for _ in range(depth - 1):
        nested = [nested]
    return nested


def test_recursion_guard_counts_levels_against_the_recursion_limit(recursion_limit):
    recursion_limit(400)
    assert st.depth(nested_lists(200)) == 200
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded while measuring depth"):
        st.depth(nested_lists(800))
    # The levels of the failed walk were all left again.
    assert st.depth(nested_lists(200)) == 200
    recursion_limit(20_000)
    assert st.depth(nested_lists(5_000)) == 5_000


def test_recursion_guard_stops_before_the_c_stack_runs_out(under_any_recursion_limit, recursion_limit):
    # In a thread with a small stack, and (below) on the main thread, under a limit far above what the
    # stack holds: the stack bound refuses in time.
    deep = nested_lists(100_000)
    with pytest.raises(RecursionError):
        under_any_recursion_limit(st.depth, deep)
    assert under_any_recursion_limit(st.depth, nested_lists(50)) == 50
    recursion_limit(10**6)
    with pytest.raises(RecursionError):
        st.depth(deep)


def test_the_c_stack_bound_follows_the_threads_own_stack():
    # In a fresh process: a thread may otherwise get the larger stack of an earlier thread, kept for reuse.
    code = textwrap.dedent("""
        import sys, threading
        import quarl._pyglue_selftest as st
        sys.setrecursionlimit(10**7)  # far above what any of these stacks holds: the stack bound refuses
        for size in (2, 8):
            threading.stack_size(size << 20)
            thread = threading.Thread(target=lambda: print(st.guarded_levels()))
            thread.start()
            thread.join()
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    small, large = map(int, done.stdout.split())
    assert large > 4 * small


def test_refused_walks_leave_no_levels_behind(recursion_limit):
    # Walks refused by the depth bound, then by the stack bound: afterwards each bound refuses where it did.
    def walks():
        reached = []
        for limit in (300, 10**7, 300):
            recursion_limit(limit)
            first = st.guarded_levels()
            for _ in range(1000):
                st.guarded_levels()
            reached.append((first, st.guarded_levels()))
        return reached

    (low, low_again), (deep, deep_again), (low_after_deep, low_last) = call_in_thread(2 << 20, walks)
    assert low == low_again == low_after_deep == low_last and 0 < low <= 300
    assert deep == deep_again > 300


class StaticEnter:
    exits = []

    @staticmethod
    def __enter__():
        return "entered"

    @classmethod
    def __exit__(cls, exc_type, exc, traceback):
        cls.exits.append(exc_type)
        return exc_type is KeyError


class ClassEnter:
    exits = []

    @classmethod
    def __enter__(cls):
        return "entered"

    @staticmethod
    def __exit__(exc_type, exc, traceback):
        ClassEnter.exits.append(exc_type)
        return exc_type is KeyError


class CallableEnter:
    """Methods that are callable objects but no descriptors: called as they are, without the manager."""

    exits = []

    class Enter:
        def __call__(self):
            return "entered"

    class Exit:
        def __call__(self, exc_type, exc, traceback):
            CallableEnter.exits.append(exc_type)
            return exc_type is KeyError

    __enter__, __exit__ = Enter(), Exit()


@pytest.mark.parametrize("manager", [StaticEnter(), ClassEnter(), CallableEnter()], ids=type)
def test_with_block_binds_enter_and_exit_as_the_with_statement_does(manager):
    exits = type(manager).exits
    exits.clear()
    assert st.with_manager(manager, lambda value: value) == "entered"
    with pytest.raises(ZeroDivisionError):
        st.with_manager(manager, lambda value: 1 / 0)
    assert st.with_manager(manager, lambda value: {}[value]) is None  # __exit__ suppressed the KeyError
    assert exits == [None, ZeroDivisionError, KeyError]


class OnlyEnter:
    def __enter__(self):
        return self


class OnlyExit:
    def __exit__(self, *exc_info):
        return False


@pytest.mark.parametrize("manager", [OnlyEnter(), OnlyExit(), 5])
def test_with_block_refuses_what_the_with_statement_refuses(manager):
    def with_statement():
        with manager:
            pass

    with pytest.raises(Exception) as expected:
        with_statement()
    with pytest.raises(type(expected.value)) as caught:
        st.with_manager(manager, lambda entered: None)
    assert str(caught.value) == str(expected.value)


# An import hook that raises `error` where the import of `module` looks for it: inside the initialisation of
# the compiled module that imports it.
FAILING_IMPORT = """
import importlib.abc, sys
class Refuse(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == {module!r}:
            raise {error}
sys.meta_path.insert(0, Refuse())
try:
    import quarl.cli.core
except BaseException as error:
    print(type(error).__name__, error, type(error.__cause__).__name__)
"""


@pytest.mark.parametrize("error, seen", [
    ("KeyboardInterrupt()", "KeyboardInterrupt  NoneType"),
    ("SystemExit(3)", "SystemExit 3 NoneType"),
    ("GeneratorExit()", "GeneratorExit  NoneType"),
    ("ValueError('no')", "ImportError Encountered an error while initializing the extension. ValueError"),
])
def test_an_interruption_while_a_module_initialises_passes_unchanged(error, seen):
    # quarl.cli.core imports kavex.log.warnings while it initialises.
    code = FAILING_IMPORT.format(module="kavex.log.warnings", error=error)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout == seen + "\n", done.stderr


class OldSequence:
    """Iterable through __getitem__ alone."""

    def __getitem__(self, index):
        if index < 2:
            return index
        raise IndexError(index)


def failing_after(items, error):
    yield from items
    raise error


@pytest.mark.parametrize("items, count, most, result", [
    ((1, 2), 2, 0, (1, 2)),
    ([1, 2], 2, 0, (1, 2)),
    ("ab", 2, 0, ("a", "b")),
    (OldSequence(), 2, 0, (0, 1)),
    (iter({"k": 1}.items()), 1, 0, (("k", 1),)),
    ([1, 2, 3, 4], 4, 5, (1, 2, 3, 4)),
    ((1, 2, 3, 4, 5), 4, 5, (1, 2, 3, 4, 5)),
    (5, 2, 0, (TypeError, "cannot unpack non-iterable int object")),
    (None, 2, 0, (TypeError, "cannot unpack non-iterable NoneType object")),
    ((1,), 2, 0, (ValueError, "not enough values to unpack (expected 2, got 1)")),
    (iter([]), 2, 0, (ValueError, "not enough values to unpack (expected 2, got 0)")),
    ([1, 2, 3], 2, 0, (ValueError, "too many values to unpack (expected 2)")),
    (itertools.count(), 2, 0, (ValueError, "too many values to unpack (expected 2)")),
    ((1, 2, 3), 4, 5, (ValueError, "not enough values to unpack (expected 4, got 3)")),
    ((1, 2, 3, 4, 5, 6), 4, 5, (ValueError, "too many values to unpack (expected 5)")),
    (failing_after([1], Broken("mid")), 2, 0, (Broken, "mid")),
    (failing_after([1, 2], KeyboardInterrupt()), 2, 0, (KeyboardInterrupt, "")),
])
def test_unpacking_takes_items_as_an_assignment_does(items, count, most, result):
    # At most one item beyond the targets is read (an endless iterator is refused), and the errors are the
    # interpreter's own, an error of the iteration itself raised as it was.
    try:
        got = st.unpack(items, count, most)
    except BaseException as error:
        got = type(error), str(error)
    assert got == result


def test_module_globals_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(st, "hook", lambda v: v * 10)
    assert st.call_hook(2) == 20
    monkeypatch.delattr(st, "hook")
    with pytest.raises(NameError, match="name 'hook' is not defined"):
        st.call_hook(2)


def test_functions_survive_fork_workers():
    code = "import os, quarl._pyglue_selftest as st\npid = os.fork()\nif pid == 0:\n    os._exit(0 if st.Base(2).total() == 2 else 1)\n_, status = os.waitpid(pid, 0)\nraise SystemExit(os.waitstatus_to_exitcode(status))\n"
    assert subprocess.run([sys.executable, "-c", code]).returncode == 0


def test_a_module_whose_initialisation_fails_raises_import_error_caused_by_the_original_error():
    # The command-line module warns while it initialises; with that warning an error (and the filter the
    # module puts in front of it left out), its import fails.
    code = textwrap.dedent("""
        import kavex.log.warnings
        kavex.log.warnings.enable_deprecation_warnings = lambda modules: None
        try:
            import quarl.cli.core
        except ImportError as exc:
            print(type(exc.__cause__).__name__, exc.__cause__)
    """)
    run = subprocess.run([sys.executable, "-W", "error::DeprecationWarning", "-c", code],
                         capture_output=True, text=True, check=True)
    assert run.stdout.startswith("DeprecationWarning Starting v20.1, 'quarl' command is deprecated.")


# ---- files written whole -----------------------------------------------------------------------------------

class FailingClose:
    """A file whose close fails after closing the real file (a full disk seen at the last flush)."""

    def __init__(self, path, mode):
        self.file = open(path, mode)

    def write(self, text):
        return self.file.write(text)

    def close(self):
        self.file.close()
        raise OSError(28, "No space left on device")


def fail(error):
    def body(file):
        file.write("half")
        raise error
    return body


@pytest.mark.parametrize("body, opener, raised", [
    (fail(ValueError("bad value")), None, ValueError),
    (fail(KeyboardInterrupt()), None, KeyboardInterrupt),
    (fail(ValueError("bad value")), FailingClose, ValueError),  # the close error never replaces the body's
    (lambda file: file.write("all of it"), FailingClose, OSError),
])
def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path, body, opener, raised):
    target = tmp_path / "out.txt"
    target.write_text("old")
    with pytest.raises(raised) as caught:
        st.write_whole(str(target), "w", body, opener)
    if raised is OSError:
        assert caught.value.errno == 28
    assert target.read_text() == "old"
    assert [p.name for p in tmp_path.iterdir()] == ["out.txt"]


@pytest.mark.parametrize("write", [
    lambda target: st.write_whole(target, "w", lambda file: file.write("text")),
    lambda target: st.log_whole(target, logging.getLogger("test.missing.folder"), lambda: None, True),
], ids=["written", "logged"])
def test_a_file_in_a_missing_folder_is_named_in_the_error(tmp_path, write):
    target = tmp_path / "missing" / "out.txt"
    with pytest.raises(FileNotFoundError) as caught:
        write(str(target))
    assert caught.value.filename == str(target) and str(target) in str(caught.value)


def test_a_file_written_whole_replaces_the_old_one(tmp_path):
    target = tmp_path / "out.bin"
    target.write_bytes(b"old content")
    st.write_whole(target, "wb", lambda file: file.write(b"new"))
    st.write_whole(str(tmp_path / "fresh.txt"), "w", lambda file: file.write("text"))
    assert target.read_bytes() == b"new" and (tmp_path / "fresh.txt").read_text() == "text"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fresh.txt", "out.bin"]
    # A new file has the permissions any new file gets, not those of a private temporary file.
    umask = os.umask(0)
    os.umask(umask)
    assert (tmp_path / "fresh.txt").stat().st_mode & 0o777 == 0o666 & ~umask


class FullDisk:
    """A log stream on a full disk: it opens, but takes no data."""

    def __init__(self, path):
        self.file = open(path, "a")

    def write(self, text):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    def flush(self):
        pass

    def close(self):
        self.file.close()


@pytest.mark.parametrize("keep", [False, True])
@pytest.mark.parametrize("failure", [None, "full disk", "body"])
def test_a_file_written_by_a_log_handler_appears_only_whole(tmp_path, monkeypatch, capsys, keep, failure):
    target = tmp_path / "log.txt"
    target.write_text("old")
    logger = logging.getLogger("tests.pyglue.logged.%s.%s" % (keep, failure))
    logger.setLevel(logging.INFO)
    if failure == "full disk":
        monkeypatch.setattr(logging.FileHandler, "_open", lambda handler: FullDisk(handler.baseFilename))

    def body():
        logger.info("first")
        if failure == "body":
            raise ValueError("body failed")

    if failure is None:
        st.log_whole(str(target), logger, body, keep)
    else:
        with pytest.raises(OSError if failure == "full disk" else ValueError) as caught:
            st.log_whole(str(target), logger, body, keep)
        assert failure == "body" or caught.value.errno == errno.ENOSPC
    # A log cut short by another error holds what was written; one that could not be written is not there.
    assert target.read_text() == ("old" if failure == "full disk" else "opened\nfirst\n" if keep else "first\n")
    assert "Logging error" not in capsys.readouterr().err
    assert [p.name for p in tmp_path.iterdir()] == ["log.txt"]
    handlers = [h for h in logger.handlers if isinstance(h, logging.FileHandler)]
    if keep and failure != "full disk":
        # The kept handler writes on, into the file under its final name.
        assert [h.baseFilename for h in handlers] == [str(target)]
        logger.info("later")
        handlers[0].close()
        logger.removeHandler(handlers[0])
        assert target.read_text() == "opened\nfirst\nlater\n"
    else:
        assert handlers == []


# Two file handlers for one logged file, whose code empties, through gc.get_referrers, the lists holding
# them when armed and their hostile step runs: flush (the handlers kept are settled), close (after a flush
# that fails, the file is discarded), a change of the file name (it is given its final name) or a read of
# it (the handlers are adopted).  Every step still reaches both handlers, and the process lives on.
TWIN_HANDLERS = """
import logging, os, tempfile
import quarl._pyglue_selftest as st

folder = tempfile.mkdtemp()
logger = logging.getLogger("emptying")
logger.setLevel(logging.INFO)
Plain = logging.FileHandler


class Handler(Plain):
    armed = False
    twin = True

    def __init__(self, name):
        super().__init__(name)
        if Handler.twin:
            Handler.twin = False
            logger.addHandler(Handler(name))

    def step(self, name):
        if Handler.armed and name == hostile:
            empty_lists_holding(self)

    def flush(self):
        self.step("flush")
        if Handler.armed and hostile == "close":
            raise OSError("disk full")
        super().flush()

    def close(self):
        self.step("close")
        super().close()

    @property
    def baseFilename(self):
        self.step("read name")
        return self.__dict__["baseFilename"]

    @baseFilename.setter
    def baseFilename(self, name):
        self.step("set name")
        self.__dict__["baseFilename"] = name


def body():
    logger.info("first")
    Handler.armed = True


Handler.armed = hostile == "read name"
logging.FileHandler = Handler
try:
    st.log_whole(os.path.join(folder, "log.txt"), logger, body, True)
    print(open(os.path.join(folder, "log.txt")).read().split(), os.listdir(folder))
except OSError as error:
    print(error, os.listdir(folder))
"""


@pytest.mark.parametrize("hostile, printed", [
    ("flush", "['opened', 'opened', 'first', 'first'] ['log.txt']"),
    ("close", "disk full []"),
    ("set name", "['opened', 'opened', 'first', 'first'] ['log.txt']"),
    ("read name", "[] ['log.txt']"),  # the handlers left the logger before any record
], ids=["settled", "discarded", "named", "adopted"])
def test_logged_file_handlers_that_empty_the_lists_holding_them(run_emptying, hostile, printed):
    done = run_emptying(f"hostile = {hostile!r}\n" + TWIN_HANDLERS)
    assert (done.returncode, done.stdout) == (0, printed + "\n"), done.stderr[-2000:]


def test_an_interrupted_clean_up_of_a_logged_file_keeps_the_error_that_cut_it_short(tmp_path, monkeypatch):
    logger = logging.getLogger("tests.pyglue.logged.interrupted")
    logger.setLevel(logging.INFO)

    def interrupted(handler):
        raise KeyboardInterrupt

    def body():
        logger.info("first")
        monkeypatch.setattr(logging.FileHandler, "flush", interrupted)
        raise ValueError("body failed")

    with pytest.raises(ValueError, match="body failed"):
        st.log_whole(str(tmp_path / "log.txt"), logger, body)
    monkeypatch.undo()
    assert [h for h in logger.handlers if isinstance(h, logging.FileHandler)] == []
    assert list(tmp_path.iterdir()) == []


def test_a_file_that_cannot_be_moved_into_place_is_removed_and_both_names_are_in_the_error(tmp_path):
    (tmp_path / "taken").mkdir()
    target = str(tmp_path / "taken")
    with pytest.raises(IsADirectoryError) as caught:
        st.write_whole(target, "w", lambda file: file.write("x"))
    # As os.replace names them: the temporary file beside the target, then the target.
    temporary, error = caught.value.filename, caught.value
    assert os.path.dirname(temporary) == str(tmp_path) and os.path.basename(temporary).startswith(".taken.")
    assert error.filename2 == target and f"'{temporary}' -> '{target}'" in str(error)
    assert [p.name for p in tmp_path.iterdir()] == ["taken"]


def test_a_failing_body_still_closes_its_file(tmp_path):
    opened = []

    def recording_open(path, mode):
        opened.append(open(path, mode))
        return opened[-1]

    with pytest.raises(ValueError, match="bad value"):
        st.write_whole(str(tmp_path / "out.txt"), "w", fail(ValueError("bad value")), recording_open)
    assert [file.closed for file in opened] == [True]
    assert list(tmp_path.iterdir()) == []

