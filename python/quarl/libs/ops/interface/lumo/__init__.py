"""The interface feature on lumo routers."""
