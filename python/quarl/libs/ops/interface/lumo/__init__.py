"""The interface feature on lumo routers."""
__abstract_token = "lumo"
