"""The package's test harness."""
