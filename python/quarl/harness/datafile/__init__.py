"""Datafiles of the harness."""
