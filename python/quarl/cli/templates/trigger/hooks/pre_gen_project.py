"""Refuse values that give no usable Python name, before anything is generated."""

import keyword
import sys

# (what was given, its value, the name it gives in the generated code)
NAMES = [
    ("trigger name", {{ cookiecutter.trigger_name | jsonify }}, "{{ cookiecutter.__name }}", "{{ cookiecutter.__class_name }}"),
    ("action", {{ cookiecutter.action | jsonify }}, "{{ cookiecutter.__action }}", "{{ cookiecutter.__action }}"),
    ("undo action", {{ cookiecutter.undo_action | jsonify }}, "{{ cookiecutter.__undo_action }}", "{{ cookiecutter.__undo_action }}"),
]
METHODS = ["verify_prerequisite", "{{ cookiecutter.__action }}", "verify_{{ cookiecutter.__action }}",
           "{{ cookiecutter.__undo_action }}", "verify_initial_state"]

for what, value, word, name in NAMES:
    if not word or not name.isidentifier() or keyword.iskeyword(name):
        sys.exit("cannot create the trigger: the %s %r gives no Python name (%r); use letters, digits and "
                 "underscores, not starting with a digit, and no Python keyword" % (what, value, name))
for method in METHODS:
    if METHODS.count(method) > 1:
        sys.exit("cannot create the trigger: two of its sections would be named %r; choose other actions"
                 % method)
