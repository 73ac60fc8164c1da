"""The feature library's SDK: triggers, verifications and API functions (stand-in; none are shipped here)."""
