"""Refuse values that give no usable Python or directory name, before anything is generated."""

import keyword
import sys

NAME, OS = {{ cookiecutter.parser_name | jsonify }}, {{ cookiecutter.norvane_OS | jsonify }}
CLASS_NAME, OS_DIRECTORY = "{{ cookiecutter.__class_name }}", "{{ cookiecutter.__os }}"

if not CLASS_NAME.isidentifier() or keyword.iskeyword(CLASS_NAME):
    sys.exit("cannot create the parser: the parser name %r gives no Python class name (%r); use letters, digits "
             "and underscores, not starting with a digit, and no Python keyword" % (NAME, CLASS_NAME))
if not OS_DIRECTORY:
    sys.exit("cannot create the parser: the OS %r gives no directory name; use letters, digits and underscores"
             % OS)
