"""Clean stages for lumo routers."""
__abstract_token = "lumo"
