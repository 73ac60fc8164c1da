"""The feature library: parsers, ops features, configuration classes and APIs per OS."""
