"""The commands of the `quarl` program."""
