"""Refuse values that give no usable Python name, before anything is generated."""

import json
import keyword
import sys

from kavex.trialbook import Testcase

# The values given, each written here as the JSON text of its JSON text: JSON writes a character beyond the
# basic plane as two surrogates, which json.loads joins again.
NAME = json.loads({{ cookiecutter.trigger_name | jsonify | jsonify }})
ACTION = json.loads({{ cookiecutter.action | jsonify | jsonify }})
UNDO_ACTION = json.loads({{ cookiecutter.undo_action | jsonify | jsonify }})
# (what was given, its value, the slug it gives, the name it gives in the generated code)
NAMES = [
    ("trigger name", NAME, "{{ cookiecutter.__name }}", "{{ cookiecutter.__class_name }}"),
    ("action", ACTION, "{{ cookiecutter.__action }}", "{{ cookiecutter.__action }}"),
    ("undo action", UNDO_ACTION, "{{ cookiecutter.__undo_action }}", "{{ cookiecutter.__undo_action }}"),
]
# The sections that the actions give, with what gave them.
SECTIONS = [
    ("action", ACTION, "{{ cookiecutter.__action }}"),
    ("action", ACTION, "verify_{{ cookiecutter.__action }}"),
    ("undo action", UNDO_ACTION, "{{ cookiecutter.__undo_action }}"),
]
# What the trigger's test case base uses for itself: its methods and the attributes of an instance.
BASE_NAMES = {name for name in dir(Testcase) if not name.startswith("__")} | set(vars(Testcase()))
# Names that the trigger module binds for itself: a section of that name would hide it from the class body that
# uses it (a section "test" would take the place of the decorator of the sections after it).
MODULE_NAMES = {"logging", "Testcase", "setup", "test", "log"}


def refuse(reason):
    sys.exit("cannot create the trigger: " + reason)


def check_text(what, value):
    """A value that the generated files cannot hold (bytes given on the command line that are not UTF-8)."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        refuse("the %s %r is not a text that a file can hold (it has bytes that are not UTF-8)" % (what, value))


for what, value, word, name in NAMES:
    check_text(what, value)
    if not word or not name.isidentifier() or keyword.iskeyword(name):
        refuse("the %s %r gives no Python name (%r); use letters, digits and underscores, not starting with a "
               "digit, and no Python keyword" % (what, value, name))
FIXED_SECTIONS = {"verify_prerequisite", "verify_initial_state"}
given = {}  # section name -> what gave it
for what, value, section in SECTIONS:
    if section in BASE_NAMES:
        refuse("the %s %r gives the section name %r, which the test case base uses for itself; choose another %s"
               % (what, value, section, what))
    if section in MODULE_NAMES:
        refuse("the %s %r gives the section name %r, which the trigger module uses for itself; choose another %s"
               % (what, value, section, what))
    if section in FIXED_SECTIONS:
        refuse("the %s %r gives the section name %r, which every trigger has for its own check; choose another %s"
               % (what, value, section, what))
    if section in given:
        refuse("the %s %r gives the section name %r, as %s does; choose other actions"
               % (what, value, section, given[section]))
    given[section] = "the %s %r" % (what, value)
