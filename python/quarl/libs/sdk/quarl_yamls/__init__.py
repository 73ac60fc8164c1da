"""Paths of the feature library's default datafiles."""

import os

_HERE = os.path.dirname(os.path.abspath(__file__))

# Default profile datafile: the features the harness profiles when a test script names none.
pts_datafile = os.path.join(_HERE, "pts_datafile.yaml")
