"""Utilities of the package."""
