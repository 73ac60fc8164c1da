"""Helpers of the test engine."""

import os
import traceback

import kavex

_FRAMEWORK_DIR = os.path.dirname(os.path.abspath(kavex.__file__)) + os.sep
_IMPORT_MACHINERY = "<frozen importlib._bootstrap"  # frames of the import machinery (both of its modules)


def _user_frames(stack):
    return traceback.StackSummary.from_list(
        [frame for frame in stack if not os.path.abspath(frame.filename).startswith(_FRAMEWORK_DIR)
         and not frame.filename.startswith(_IMPORT_MACHINERY)])


def _filter(exception, seen):
    if exception is None or id(exception) in seen:
        return
    seen.add(id(exception))
    exception.stack = _user_frames(exception.stack)
    _filter(exception.__cause__, seen)
    _filter(exception.__context__, seen)


def format_filter_exception(exc_type, exc_value, tb, outer=None):
    """The traceback text of an exception, without the framework's own frames and those of the import machinery
    (chained exceptions kept).  `outer`: a traceback whose frames come first, those of the code that called
    where the exception was caught."""
    report = traceback.TracebackException(exc_type, exc_value, tb)
    if outer is not None:
        report.stack = traceback.StackSummary.from_list(list(traceback.extract_tb(outer)) + list(report.stack))
    _filter(report, set())
    return "".join(report.format())
