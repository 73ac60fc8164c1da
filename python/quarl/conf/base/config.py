"""Configuration held as text for one device (stand-in)."""

__all__ = ("CliConfig",)


class CliConfig:
    """Command-line configuration text of `device`; its string form is the text, one command a line."""

    def __init__(self, cli_config="", device=None, unconfig=False):
        self.cli_config = cli_config
        self.device = device
        self.unconfig = unconfig

    def __str__(self):
        return str(self.cli_config)

    def __repr__(self):
        return "<%s %r>" % (type(self).__name__, str(self))
