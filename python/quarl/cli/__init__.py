"""The `quarl` command-line program."""
