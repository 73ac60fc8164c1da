"""Configuration classes of the feature library, one package per feature (none in this stand-in)."""
