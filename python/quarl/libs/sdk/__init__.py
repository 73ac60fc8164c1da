"""The feature library's SDK: API functions, triggers, `quarl_yamls` (the paths of its datafiles), and `libs`,
per-device services of the harness."""
