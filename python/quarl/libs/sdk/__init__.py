"""The feature library's SDK: triggers, verifications and API functions (stand-in; none are shipped here),
`quarl_yamls`, the paths of its default datafiles, and `libs`, per-device services of the harness."""
