"""Clean stages: the steps that bring a device back to a known state, generic and per OS."""
