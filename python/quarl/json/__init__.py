"""The package's catalogues: the catalogue build and the trigger and verification catalogue files."""
