"""The interface feature on dravo switches."""
__abstract_token = "dravo"
