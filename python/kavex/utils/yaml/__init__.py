"""The framework's YAML reading."""
