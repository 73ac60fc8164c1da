"""Device connections managed by the framework."""
