"""API functions for lumo devices."""
__abstract_token = "lumo"
