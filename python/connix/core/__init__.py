"""Core pieces of the connection library."""
