"""The platform feature."""
