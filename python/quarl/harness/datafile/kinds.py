"""The kinds of value the harness datafiles hold, checked when a datafile loads.

A value of the wrong kind is reported at once, in one line naming the datafile, the place in it, the key and
the kind expected, instead of by the section that first uses it (often much later, with an unrelated message):

    configuration datafile 'lab/config.yaml', device 'R1', item 2: 'jinja2_arguments' must be a mapping of
    template variables, not the text 'process=1'

A key that is absent is never an error here; what a missing key means is the business of the sections.

Where the keys of a mapping are a fixed set (a configuration item, a device's entry in the mapping datafile, a
feature's entry in the profile datafile; not where they are names of devices, features or items), a key that is
a close misspelling of one read there is refused the same way, naming the key meant:

    configuration datafile 'lab/config.yaml', device 'R1', item 2: unknown key 'tpye': did you mean 'type'?

A close misspelling, whatever the case, is one letter added, left out, changed or swapped with its neighbour, or
nearly the same text (difflib's ratio of 0.8 or more: 'exclude_config_chek').  Any other key is kept, with a
warning naming it: a datafile may carry notes for other tools ('owner', 'verified', 'configured_by').
"""

import difflib
import logging
import reprlib
import unicodedata
from collections.abc import Mapping

from quarl.harness.exceptions import DatafileError

log = logging.getLogger(__name__)


class Kind:
    """A kind of value: the words that name it in a message, and the test of a value; `entry_test`, for a list
    kind, the test of one entry (a refused list is then named by its first refused entry)."""

    def __init__(self, description, test, entry_test=None):
        self.description = description
        self.test = test
        self.entry_test = entry_test

    def or_null(self):
        """The same kind, or null (a key written without a value)."""
        return Kind(self.description + " or null", lambda value: value is None or self.test(value), self.entry_test)

    def refused(self, value):
        """How a message names `value`, which this kind refuses."""
        if self.entry_test is not None and isinstance(value, list):
            wrong = [entry for entry in value if not self.entry_test(entry)]
            if wrong:
                return "a list holding %s" % found(wrong[0])
        return found(value)


def _is_text(value):
    return isinstance(value, str)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _is_whole_number(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_key(value):
    # A boolean (YAML's yes, no, on, off) is no key: equal to 1 or 0, it would leave those keys out.
    return isinstance(value, str) or _is_number(value)


def one_line(text):
    """Whether `text` is one line with no control character: no line break of any kind (those of
    str.splitlines too), no C0 or C1 control character, no DEL.  A device reads a command up to its line end, so
    a line break in a value put into a command would send what follows as a command of its own."""
    return not any(unicodedata.category(character) in ("Cc", "Zl", "Zp") for character in text)


ANY = Kind("any value", lambda value: True)  # a key read at its place whose value the sections check
TEXT = Kind("a text", _is_text)
NUMBER = Kind("a number", _is_number)
WHOLE_NUMBER = Kind("a whole number", _is_whole_number)


def mapping(of):
    """A mapping; `of` says what it maps, for the message."""
    return Kind("a mapping of " + of, lambda value: isinstance(value, Mapping))


def text_mapping(of):
    """A mapping of texts to texts."""
    return Kind("a mapping of " + of, lambda value: isinstance(value, Mapping)
                and all(_is_text(key) and _is_text(item) for key, item in value.items()))


def list_of(entries, test):
    """A list whose every entry passes `test`; `entries` names them, for the message."""
    return Kind("a list of " + entries, lambda value: isinstance(value, list) and all(map(test, value)), test)


# A value that the harness puts into a command it sends to a device (a file name, a VRF, a server's address):
# a text of one line, or (COMMAND_VALUE) a value of any other kind, whose text form has no line break either.
_IN_A_COMMAND = "one line with no control character (it goes into a command sent to the device)"
COMMAND_TEXT = Kind("a text of " + _IN_A_COMMAND, lambda value: _is_text(value) and one_line(value))
COMMAND_VALUE = Kind(_IN_A_COMMAND, lambda value: not _is_text(value) or one_line(value))

DEVICE_NAMES = list_of("device names", _is_text)
KEYS = list_of("keys and patterns (texts or numbers)", _is_key)

_short = reprlib.Repr()
_short.maxstring = 60
_short.maxother = 60


def found(value):
    """How a message names the value it refuses."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "the boolean %s" % ("true" if value else "false")
    if isinstance(value, str):
        return "the text %s" % _short.repr(value)
    if _is_number(value):
        return "the number %s" % _short.repr(value)
    if isinstance(value, Mapping):
        return "a mapping"
    if isinstance(value, list):
        return "a list"
    return "a value of type %s" % type(value).__name__


def check(where, entry, kinds, fixed=False):
    """Check the keys of the mapping `entry` that `kinds` names (key -> Kind); `where` names the place of
    `entry` ("configuration datafile '...', device 'R1'").  Raises `DatafileError` at the first refusal.

    `fixed`: `kinds` names every key read at this place, so the other keys are checked too (`check_unknown`)."""
    if fixed:
        check_unknown(where, entry, kinds)
    for key, kind in kinds.items():
        if key in entry and not kind.test(entry[key]):
            raise DatafileError("%s: '%s' must be %s, not %s" % (where, key, kind.description,
                                                                 kind.refused(entry[key])))


def require(where, what, value, kind):
    """Check one value that is not under a key of its own (a whole entry); `what` names it."""
    if not kind.test(value):
        raise DatafileError("%s: %s must be %s, not %s" % (where, what, kind.description, kind.refused(value)))


def misspelt(where, key, known):
    """Refuse the key `key` of the place `where` when it is not one of `known` but a close misspelling of one
    (`meant_by`); returns whether it is unknown."""
    if key in known:
        return False
    if isinstance(key, str):
        meant = meant_by(key, known)
        if meant is not None:
            raise DatafileError("%s: unknown key %r: did you mean %r?" % (where, key, meant))
    return True


# The ratio of difflib from which two texts are nearly the same, as the commands take it for their options.
CLOSE_RATIO = 0.8


def meant_by(key, known):
    """The key of `known` that the text `key` closely misspells, whatever the case, or None: one edit away
    (`edits`) or nearly the same text (`CLOSE_RATIO`).  Of several, the one fewest edits away, then the most
    alike, then the first of `known`: 'verf' is one edit from 'vrf' and two from 'verify'."""
    typed = key.casefold()
    close = []
    for order, name in enumerate(known):
        folded = name.casefold()
        count = edits(typed, folded)
        ratio = difflib.SequenceMatcher(None, folded, typed).ratio()
        if count <= 1 or ratio >= CLOSE_RATIO:
            close.append((count, -ratio, order, name))
    return min(close)[-1] if close else None


def edits(typed, meant):
    """The fewest letters added, left out, changed, or swapped with a neighbour, that turn `typed` into
    `meant`, no letter being edited twice (the optimal string alignment distance): 'tpye' is one from 'type'."""
    before, last = None, list(range(len(meant) + 1))
    for row, letter in enumerate(typed, 1):
        current = [row] + [0] * len(meant)
        for column, other in enumerate(meant, 1):
            current[column] = min(last[column] + 1, current[column - 1] + 1, last[column - 1] + (letter != other))
            if row > 1 and column > 1 and letter == meant[column - 2] and typed[row - 2] == other:
                current[column] = min(current[column], before[column - 2] + 1)
        before, last = last, current
    return last[-1]


def check_unknown(where, entry, known):
    """Refuse a key of the mapping `entry` that misspells one of `known`, the keys read at its place; warn
    about any other key that is not one of them, which is kept."""
    for key in entry:
        if misspelt(where, key, known):
            log.warning("%s: unknown key %r is kept; the harness does not read it", where, key)
