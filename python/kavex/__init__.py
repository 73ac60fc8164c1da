"""kavex: the test framework quarl runs on (small stand-in)."""
