"""Command-line program and command base classes of the framework."""
