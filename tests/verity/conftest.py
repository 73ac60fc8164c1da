import logging

import pytest

from quarl.verity import _verity

LOGGER = "quarl.verity._verity"


class Clock:
    """Stands in for the time module: time() reads a counter that only sleep() and advance() move."""

    def __init__(self, start=1000.0):
        self.start = start
        self.now = start
        self.sleeps = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds

    def advance(self, seconds):
        self.now += seconds

    @property
    def elapsed(self):
        return self.now - self.start


@pytest.fixture
def clock(monkeypatch):
    fake = Clock()
    monkeypatch.setattr(_verity, "time", fake)
    return fake


@pytest.fixture
def records(caplog):
    """The module logger's records, from debug level up, as (level name, message) pairs."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def collected():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return collected
