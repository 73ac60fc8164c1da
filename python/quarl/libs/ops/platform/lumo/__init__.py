"""The platform feature on lumo routers."""
