"""Refuse values that give no usable Python or directory name, before anything is generated."""

import json
import keyword
import sys

# The values given, each written here as the JSON text of its JSON text: JSON writes a character beyond the
# basic plane as two surrogates, which json.loads joins again.
NAME = json.loads({{ cookiecutter.parser_name | jsonify | jsonify }})
OS = json.loads({{ cookiecutter.norvane_OS | jsonify | jsonify }})
CLASS_NAME, OS_DIRECTORY = "{{ cookiecutter.__class_name }}", "{{ cookiecutter.__os }}"
# Names that the parser module binds for itself.
MODULE_NAMES = {"re", "Schemer"}


def refuse(reason):
    sys.exit("cannot create the parser: " + reason)


def check_text(what, value):
    """A value that the generated files cannot hold (bytes given on the command line that are not UTF-8)."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        refuse("the %s %r is not a text that a file can hold (it has bytes that are not UTF-8)" % (what, value))


check_text("parser name", NAME)
check_text("OS", OS)
if not CLASS_NAME.isidentifier() or keyword.iskeyword(CLASS_NAME):
    refuse("the parser name %r gives no Python class name (%r); use letters, digits and underscores, not "
           "starting with a digit, and no Python keyword" % (NAME, CLASS_NAME))
if CLASS_NAME in MODULE_NAMES:
    refuse("the parser name %r gives the class name %r, which the parser module uses for something else; choose "
           "another name" % (NAME, CLASS_NAME))
if not OS_DIRECTORY:
    refuse("the OS %r gives no directory name; use letters, digits and underscores" % OS)
