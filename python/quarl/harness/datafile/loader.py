"""Datafile loaders of the harness (stand-in)."""

import yaml


class PtsdatafileLoader:
    """Loads a profile datafile: YAML whose top level is a mapping of feature name to entry."""

    def load(self, path):
        with open(path) as stream:
            content = yaml.safe_load(stream)
        if content is None:
            return {}
        if not isinstance(content, dict):
            raise ValueError("profile datafile %s: the top level must be a mapping, not %s"
                             % (path, type(content).__name__))
        return content
