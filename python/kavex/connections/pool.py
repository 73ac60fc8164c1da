"""Connection pools: several connections to one device, lent out one at a time."""

import contextlib
import multiprocessing


class ConnectionPool:
    """`size` connections to `device` through its connection `via`.

    `allocate()`, used in a `with` statement, lends a free connection for the block and waits while none
    is free.  The free list lives in a pipe, so forked workers of `pcall` sharing one pool each get a
    different connection.
    """

    def __init__(self, device, size=2, via=None):
        if size < 1:
            raise ValueError("a connection pool needs at least one connection, not %r" % (size,))
        self.device = device
        self.via = via or device.default_via()
        self.connections = [device._new_connection(self.via) for _ in range(size)]
        self._free = multiprocessing.get_context("fork").SimpleQueue()

    def connect(self, learn_hostname=False, learn_os=False):
        for index, connection in enumerate(self.connections):
            if not connection.is_connected():
                connection.connect(learn_hostname=learn_hostname, learn_os=learn_os)
                self._free.put(index)

    def disconnect(self):
        for connection in self.connections:
            connection.disconnect()

    def is_connected(self):
        return all(connection.is_connected() for connection in self.connections)

    @contextlib.contextmanager
    def allocate(self):
        index = self._free.get()
        try:
            yield self.connections[index]
        finally:
            self._free.put(index)

    def __repr__(self):
        return "<ConnectionPool %s via %s, %d connections>" % (self.device.name, self.via, len(self.connections))
