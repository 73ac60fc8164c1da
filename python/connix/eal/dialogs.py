"""Dialogs: statements that answer prompts a device shows while a command runs."""

import re


class Statement:
    """Answer a prompt matching `pattern` with `action`.

    `action` is a callable taking the prompt text, or a text such as "sendline(y)" naming what to send.
    """

    _SENDLINE = re.compile(r"sendline\((.*)\)\Z", re.DOTALL)

    def __init__(self, pattern, action=None, args=None, loop_continue=False, continue_timer=False,
                 trim_buffer=True):
        self.pattern = pattern
        self.action = action
        self.args = args
        self.loop_continue = loop_continue
        self.continue_timer = continue_timer
        self.trim_buffer = trim_buffer
        self._regex = re.compile(pattern)

    def matches(self, text):
        return self._regex.search(text) is not None

    def answer(self, prompt):
        """The text this statement sends in answer to `prompt` (a line end included)."""
        if callable(self.action):
            sent = self.action(prompt, **(self.args or {}))
            return "" if sent is None else str(sent)
        if self.action is None:
            return ""
        match = self._SENDLINE.match(self.action)
        if match:
            return match.group(1) + "\n"
        return str(self.action)

    def __repr__(self):
        return "Statement(pattern=%r, action=%r)" % (self.pattern, self.action)


class Dialog:
    """An ordered list of statements; the first whose pattern matches a prompt answers it."""

    def __init__(self, statements=None):
        self.statements = []
        for statement in statements or []:
            self.append(statement)

    def append(self, statement):
        if not isinstance(statement, Statement):
            raise TypeError("a Dialog holds Statement objects, not %s" % type(statement).__name__)
        self.statements.append(statement)

    def __iter__(self):
        return iter(self.statements)

    def __len__(self):
        return len(self.statements)

    def __add__(self, other):
        return Dialog(list(self) + list(other))

    def match(self, prompt):
        """The first statement matching `prompt`, or None."""
        for statement in self.statements:
            if statement.matches(prompt):
                return statement
        return None

    def __repr__(self):
        return "Dialog(%r)" % (self.statements,)
