"""Testbed devices and their connections."""

import logging
import os
import sys
import threading
import weakref

from connix.core.errors import ConnectionError
from connix.mock import CONNECTION_CLASSES, Execute
from kavex.datastructures import AttrDict

DEFAULT_ALIAS = "default"
_NO_ALIAS = object()


class ConnectionManager:
    """The connections of one device: `connections` maps a connection alias to a connection."""

    def __init__(self, device):
        self.__dict__["__device__"] = weakref.ref(device)
        self.connections = {}

    @property
    def device(self):
        return self.__dict__["__device__"]()


class Device:
    """A testbed device.

    `connections` describes how the device can be reached (connection name -> description); `connect` opens
    one of them and registers it in `connectionmgr.connections` under an alias, where it is also readable
    as the device attribute of that name.  Everything exchanged with the device is logged to `log`.

    `alias_changes` counts the changes of any device's `alias` in this process: a testbed's devices, which
    find a device by its alias through an index, read the aliases again once it has moved.
    """

    alias_changes = 0

    def __init__(self, name, os=None, type=None, alias=None, custom=None, connections=None,
                 credentials=None, testbed=None, **kwargs):
        self.name = name
        self.__dict__["alias"] = alias  # a device being made is in no testbed yet: no change to count
        if os is not None:
            self.os = os
        self.type = type
        self.custom = AttrDict(custom or {})
        self.connections = AttrDict(connections or {})
        self.credentials = credentials
        self.interfaces = {}
        self.features = set()
        self.obj_state = "active"
        self.connectionmgr = ConnectionManager(self)
        self.log = _device_logger(name)
        self.__dict__["_connection_handlers"] = {}
        for key, value in kwargs.items():
            setattr(self, key, value)
        if testbed is not None:
            self.testbed = testbed

    def __repr__(self):
        return "<%s %s>" % (type(self).__name__, self.name)

    def __getattr__(self, name):
        # A connection is reachable as the device attribute named by its alias.
        manager = self.__dict__.get("connectionmgr")
        if manager is not None and not name.startswith("__") and name in manager.connections:
            return manager.connections[name]
        # An open connection may answer operations for its device (a traffic generator's, for one).
        if manager is not None and not name.startswith("_"):
            for connection in manager.connections.values():
                if name in getattr(connection, "device_operations", ()):
                    return getattr(connection, name)
        raise AttributeError("%r object has no attribute %r" % (type(self).__name__, name))

    @property
    def alias(self):
        try:
            return self.__dict__["alias"]
        except KeyError:
            raise AttributeError("alias") from None

    @alias.setter
    def alias(self, alias):
        old = self.__dict__.get("alias", _NO_ALIAS)
        self.__dict__["alias"] = alias
        if old is not alias:  # the alias set again (the converter copies every attribute) is no change
            Device.alias_changes += 1

    @alias.deleter
    def alias(self):
        if self.__dict__.pop("alias", _NO_ALIAS) is not _NO_ALIAS:
            Device.alias_changes += 1

    @property
    def execute(self):
        """The `execute` service: runs a command on this device's default connection, with a settable
        `timeout`.  A device whose attributes were carried over from another one still gets its own."""
        service = self.__dict__.get("_execute")
        if service is None or service.device is not self:
            service = self.__dict__["_execute"] = _DeviceExecute(self)
        return service

    @property
    def testbed(self):
        return self.__dict__.get("__testbed__")

    @testbed.setter
    def testbed(self, testbed):
        self.__dict__["__testbed__"] = testbed
        if testbed is not None and testbed.devices.get(self.name) is not self:
            testbed.devices[self.name] = self

    def add_interface(self, interface):
        if interface.name in self.interfaces:
            raise ValueError("device %s already has an interface named %s" % (self.name, interface.name))
        self.interfaces[interface.name] = interface
        interface._on_added_from_device(self)

    # Connections

    def default_via(self):
        """The connection used when `connect` gets no `via`: `connections.defaults.via`, else the first one."""
        defaults = self.connections.get("defaults") or {}
        if defaults.get("via"):
            return defaults["via"]
        for name in self.connections:
            if name != "defaults":
                return name
        return None

    def connect(self, via=None, alias=None, log_stdout=True, logfile=None, init_exec_commands=None,
                init_config_commands=None, learn_hostname=False, learn_os=False, **options):
        """Open the connection `via` and register it under `alias`; raises `ConnectionError` on failure.

        Further `options` go to the connection class's own `connect` (a traffic generator's `config`)."""
        alias = alias or DEFAULT_ALIAS
        if self.is_connected(alias=alias):
            return
        self._attach_log_handlers(alias, log_stdout, logfile)
        try:
            connection = self._new_connection(via or self.default_via())
            connection.connect(learn_hostname=learn_hostname, learn_os=learn_os, **options)
        except BaseException:
            self._detach_log_handlers(alias, failed=True)
            raise
        self.connectionmgr.connections[alias] = connection
        for command in init_exec_commands or []:
            connection.execute(command)
        if init_config_commands:
            connection.configure(init_config_commands)

    def _new_connection(self, via):
        description = self.connections.get(via) if via and via != "defaults" else None
        if description is None:
            known = ", ".join(name for name in self.connections if name != "defaults") or "none"
            self.log.error("%s: no connection named '%s' (connections: %s)", self.name, via, known)
            raise ConnectionError("device %s has no connection named '%s'; its connections: %s"
                                  % (self.name, via, known))
        connection_class = CONNECTION_CLASSES[description.get("class", "mock")]
        return connection_class(self, via, description, description.get("recording"))

    def _attach_log_handlers(self, alias, log_stdout, logfile):
        handlers = []
        if log_stdout:
            handlers.append(_StreamHandler(sys.stdout))
        if logfile:
            # A stray byte of the device (a lone surrogate in the text) is kept as its escape.
            handlers.append(_FileHandler(logfile, encoding="utf-8", errors="backslashreplace"))
        for handler in handlers:
            self.log.addHandler(handler)
        self.__dict__["_connection_handlers"][alias] = (self.log, handlers)

    def _detach_log_handlers(self, alias, failed=False):
        """Remove and close the connection's log handlers.  After a `failed` connection an error of closing
        a log file (a full disk) must not replace the connection's own error."""
        log, handlers = self.__dict__["_connection_handlers"].pop(alias, (None, []))
        for handler in handlers:
            log.removeHandler(handler)
            try:
                handler.close()
            except OSError:
                if not failed:
                    raise

    def disconnect(self, alias=None):
        """Close the connection registered under `alias`.  Disconnecting one of the device's connections
        that never connected does nothing; an alias given explicitly that names neither a registered
        connection nor a connection of the device's testbed entry raises `ValueError`."""
        connection = self.connectionmgr.connections.pop(alias or DEFAULT_ALIAS, None)
        if connection is None and alias is not None and (alias == "defaults" or alias not in self.connections):
            names = list(self.connectionmgr.connections) + [name for name in self.connections if name != "defaults"]
            known = ", ".join(dict.fromkeys(names)) or "none"
            raise ValueError("device %s has no connection with alias '%s'; its connections: %s"
                             % (self.name, alias, known))
        if connection is not None:
            connection.disconnect()
        self._detach_log_handlers(alias or DEFAULT_ALIAS)

    def is_connected(self, alias=None):
        """Whether the connection `alias` is open (None: the default one, as `connection` chooses it)."""
        connection = self._registered(alias)
        return connection is not None and connection.is_connected()

    def _registered(self, alias):
        """The connection registered under `alias`; None: the one under the default alias, else the first."""
        connections = self.connectionmgr.connections
        if alias is None:
            return connections.get(DEFAULT_ALIAS) or next(iter(connections.values()), None)
        return connections.get(alias)

    def connection(self, alias=None):
        """The open connection registered under `alias` (None: the default one)."""
        connection = self._registered(alias)
        if connection is None:
            raise ConnectionError("device %s is not connected%s"
                                  % (self.name, "" if alias is None else " under alias '%s'" % alias))
        return connection

    def learn_management(self, addresses):
        """Note the management addresses of the device (the addresses its connections reach it at), one
        address text or a list of them, and find its management interface: the name of the interface whose
        `ipv4` or `ipv6` address is one of them (`management_interface`, None when no interface has one)."""
        if isinstance(addresses, str):
            addresses = [addresses]
        self.management_addresses = list(addresses)
        wanted = {str(address) for address in self.management_addresses}
        self.management_interface = None
        for name, interface in self.interfaces.items():
            for attribute in ("ipv4", "ipv6"):
                address = getattr(interface, attribute, None)
                if address is not None and str(address).split("/")[0] in wanted:
                    self.management_interface = name
                    return

    def _execute_on_default(self, command, reply=None, timeout=None):
        return self.connection().execute(command, reply=reply, timeout=timeout)

    def configure(self, config, reply=None, timeout=None):
        return self.connection().configure(config, reply=reply, timeout=timeout)


# The forks between this process and the first one of its line (a process forked counts one more than its parent),
# and the lock that makes a handler's lock again once a fork has passed.
_forks = 0
_remaking = threading.Lock()


def _count_fork():
    global _forks, _remaking
    _forks += 1
    _remaking = threading.Lock()  # one that another thread held as the process forked stays held in the child


os.register_at_fork(after_in_child=_count_fork)


class _LockMadeAfterFork:
    """For the handlers that `connect` attaches to a device's log: in a process forked since the handler's lock was
    made, the lock is made again at its first use there (a lock that another thread held as the process forked
    would stay held in it).  Logging's own hook instead makes the lock of every handler of the process again in
    every process as it is forked, so that a worker forked from a caller connected to many devices wrote into each
    device's handler and lock as it started (about 0.4 page faults a device), however few devices it uses."""

    def createLock(self):
        self.lock = threading.RLock()

    @property
    def lock(self):
        if self._lock_forks != _forks:
            with _remaking:
                if self._lock_forks != _forks:
                    self.lock = threading.RLock()
        return self._lock

    @lock.setter
    def lock(self, lock):
        self._lock, self._lock_forks = lock, _forks


class _StreamHandler(_LockMadeAfterFork, logging.StreamHandler):
    pass


class _FileHandler(_LockMadeAfterFork, logging.FileHandler):
    pass


class _DeviceExecute(Execute):
    def __init__(self, device):
        super().__init__(device._execute_on_default)
        self.device = device


def _device_logger(name):
    name = "kavex.device.%s" % name
    new = name not in logging.Logger.manager.loggerDict  # then no logger below it exists either
    log = logging.getLogger(name)
    # The device's text goes to the handlers that connect attaches (stdout, connection log file), not up to
    # the root logger, so a capture on both loggers never records a line twice.
    log.propagate = False
    if new:
        # setLevel clears the cache of every logger of the process, which a testbed of many devices must not pay
        # for each device: a new logger's cache is empty, and no other logger's level depends on its own.
        log.level = logging.INFO
    elif log.level == logging.NOTSET:
        log.setLevel(logging.INFO)
    return log
