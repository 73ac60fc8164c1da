"""Parsers for lumo routers."""
