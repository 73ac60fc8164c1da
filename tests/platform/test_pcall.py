import importlib
import io
import os
import threading

import pytest
import tqdm

from kavex import async_
from kavex.async_ import RemoteTraceback, WorkerError, pcall
from kavex.connections.pool import ConnectionPool


@pytest.fixture(params=["fork", "serial"])
def mode(request, monkeypatch):
    monkeypatch.setattr(async_, "SERIAL", request.param == "serial")
    return request.param


def add(a, b=0, c=0):
    return a + b + c


def fail_on(value):
    if value in (2, 3):
        raise KeyError(value)
    return value


def test_kavex_async_is_reachable_through_importlib():
    assert importlib.import_module("kavex.async").pcall is pcall


def test_one_call_per_element_in_call_order(mode):
    assert pcall(add, iargs=[(1,), (2,), (3,)], ikwargs=[{"b": 10}, {"b": 20}, {"b": 30}],
                 ckwargs={"c": 100}) == [111, 122, 133]
    assert pcall(add, a=[5, 6], b=(1, 2)) == [6, 8]
    assert pcall(add, iargs=iter([(1, 2), (3, 4)])) == [3, 7]
    assert pcall(add, iargs=[]) == []


def test_an_exception_in_a_call_reaches_the_caller(mode):
    with pytest.raises(KeyError) as raised:
        pcall(fail_on, value=[1, 2, 3, 4])
    assert raised.value.args == (2,)  # the first failing call, in call order
    if mode == "fork":
        assert isinstance(raised.value.__cause__, RemoteTraceback)
        assert "in fail_on" in raised.value.__cause__.text


def test_workers_are_forked_processes_bounded_by_max_workers(monkeypatch):
    monkeypatch.setattr(async_, "MAX_WORKERS", 2)
    pids = pcall(lambda i: (os.getpid(), os.getppid()), i=range(5))
    assert all(parent == os.getpid() for _, parent in pids)
    assert os.getpid() not in {pid for pid, _ in pids} and len({pid for pid, _ in pids}) == 5


def test_workers_are_forked_while_no_progress_bar_monitor_runs(monkeypatch):
    """A worker forked beside another thread may inherit a lock that thread held, and hang on it."""
    threads_at_fork = []
    fork = os.fork

    def recording_fork():
        threads_at_fork.append([thread.name for thread in threading.enumerate()])
        return fork()

    monkeypatch.setattr(os, "fork", recording_fork)
    steps = []
    for step in tqdm.tqdm(range(2), file=io.StringIO()):  # the bar starts its monitor thread
        steps.append(pcall(add, a=[step, step]))
    assert steps == [[0, 0], [1, 1]]
    assert threads_at_fork == [["MainThread"]] * 4
    for step in tqdm.tqdm(range(2), file=io.StringIO()):  # a later bar monitors again
        assert tqdm.tqdm.monitor is not None and tqdm.tqdm.monitor.is_alive()


def test_serial_mode_runs_in_the_caller(monkeypatch):
    monkeypatch.setenv("KAVEX_PCALL_SERIAL", "1")
    assert pcall(lambda i: os.getpid(), i=[0, 1]) == [os.getpid()] * 2


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, TypeError, "needs a per-call sequence"),
    ({"iargs": [(1,)], "b": [1, 2]}, ValueError, "differ in length"),
    ({"a": 5}, TypeError, "keyword 'a' must be a sequence"),
])
def test_bad_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        pcall(add, **kwargs)


class Unpicklable(Exception):
    def __init__(self, a, b):
        super().__init__(a)


def raise_unpicklable(i):
    raise Unpicklable(1, 2)


@pytest.mark.parametrize("target, message", [
    (lambda i: (lambda: None), "the result of .* could not be pickled"),
    (raise_unpicklable, "the exception .* could not be pickled"),
    (lambda i: os._exit(3), "ended without a result \\(exit status 3\\)"),
])
def test_worker_failures_are_reported(target, message):
    with pytest.raises(WorkerError, match=message):
        pcall(target, i=[0])


def test_a_worker_sees_the_callers_connected_device(testbed, mode):
    r1, r2 = testbed.devices["R1"], testbed.devices["R2"]
    r1.connect(log_stdout=False)
    r2.connect(log_stdout=False)

    def first_line(device, command):
        return device.execute(command).splitlines()[0]

    lines = pcall(first_line, device=[r1, r2], ckwargs={"command": "show version"})
    assert lines == ["Lumo Software, LX9000 Software (LX9000-UNIVERSALK9-M), Version 17.6.3, RELEASE "
                     "SOFTWARE (fc2)", "Norvane Dravo Operating System (DR-OS) Software"]


def test_pooled_connections_are_lent_one_per_worker(testbed):
    r1 = testbed.devices["R1"]
    pool = ConnectionPool(r1, size=3)
    pool.connect()
    assert pool.device is r1 and pool.is_connected()

    def borrow(i):
        with pool.allocate() as connection:
            output = connection.execute("show ip route")  # 0.2 s each: the three overlap
            return pool.connections.index(connection), "Gateway of last resort" in output

    results = pcall(borrow, i=range(3))
    assert sorted(index for index, _ in results) == [0, 1, 2] and all(ok for _, ok in results)
