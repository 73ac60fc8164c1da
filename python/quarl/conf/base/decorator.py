"""Method decorators of the configuration classes (stand-in).

`log_it(func)` wraps a method so that each call is logged at debug level on this module's logger. The
wrapper is a plain function: it binds as a method when read from an instance, keeps the wrapped function's
name, qualified name, docstring and signature, and hands back its result and exceptions unchanged.
"""

import functools
import logging

log = logging.getLogger(__name__)


def log_it(func):
    """Log each call of `func` at debug level; arguments, result and exceptions pass through unchanged."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        log.debug("calling %s", wrapper.__qualname__)
        return func(*args, **kwargs)

    return wrapper
