"""API functions per OS; apis.json catalogues them."""
