"""quarl: automated testing of network devices."""
