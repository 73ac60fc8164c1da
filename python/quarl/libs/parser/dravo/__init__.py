"""Parsers for dravo switches."""
