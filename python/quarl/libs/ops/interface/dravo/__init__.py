"""The interface feature on dravo switches."""
