import signal

import pytest

from kavex.utils import termination


@pytest.fixture
def recorded_signals(monkeypatch):
    """In this process, Ctrl-C and SIGTERM raise their exceptions and are recorded, as in the program (which
    also ends at once at a further signal: not here).  Everything is put back afterwards."""
    for name in ("_requested", "_interrupted", "_arrivals", "_acted_on", "_deferred"):
        monkeypatch.setattr(termination, name, getattr(termination, name))
    monkeypatch.setattr(termination, "_beneath", dict(termination._beneath))  # what the handlers replace
    handlers = {signum: signal.getsignal(signum) for signum in termination.ENDING_SIGNALS}
    termination.record_interruptions()
    termination.raise_on_termination()
    yield
    for signum, handler in handlers.items():
        signal.signal(signum, handler)
