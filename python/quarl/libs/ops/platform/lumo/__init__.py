"""The platform feature on lumo routers."""
__abstract_token = "lumo"
