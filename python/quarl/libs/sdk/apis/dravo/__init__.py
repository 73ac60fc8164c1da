"""API functions for dravo devices."""
__abstract_token = "dravo"
