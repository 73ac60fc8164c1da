"""Parsers of the vant network controller's REST interface."""
