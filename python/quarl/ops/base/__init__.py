"""The ops feature base: the feature base class, the operational-state builder and its exceptions."""
