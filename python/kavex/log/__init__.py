"""Logging helpers of the framework."""
