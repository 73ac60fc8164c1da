"""The feature library's SDK: triggers, verifications and API functions (stand-in; none are shipped here), and
`quarl_yamls`, the paths of its default datafiles."""
