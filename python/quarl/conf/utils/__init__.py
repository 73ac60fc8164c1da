"""Utilities of the configuration objects."""
