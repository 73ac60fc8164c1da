"""Retry timer (stand-in): `Timeout(max_time, interval)` for loops that retry until a time limit."""

import logging
import time

log = logging.getLogger(__name__)


class Timeout:
    """Allows `iterate()` to go on until `max_time` seconds have passed since creation; `sleep()` waits
    `interval` seconds between tries."""

    def __init__(self, max_time, interval, disable_log=False):
        self.max_time = max_time
        self.interval = interval
        self.disable_log = disable_log
        self.timeout = time.monotonic() + max_time

    def __repr__(self):
        return "Timeout(max_time=%r, interval=%r)" % (self.max_time, self.interval)

    def iterate(self):
        return time.monotonic() <= self.timeout

    def sleep(self):
        if not self.disable_log:
            log.info("Sleeping for %s seconds", self.interval)
        time.sleep(self.interval)
