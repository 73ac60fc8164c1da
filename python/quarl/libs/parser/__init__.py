"""Device-output parsers, one package per OS; parsers.json catalogues them by command text."""
