"""Triggers: test cases that act on devices, one folder per trigger with OS-specific implementations below it."""
