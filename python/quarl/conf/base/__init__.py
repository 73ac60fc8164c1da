"""Configuration base classes of the package."""
