"""The framework's test-script engine."""
