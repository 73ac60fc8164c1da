"""Log handlers for the text exchanged with devices."""

import logging
import os

CONNIX_FORMAT = "%(asctime)s: %%CONNIX-%(levelname)s: %(message)s"


class ConnixFileHandler(logging.FileHandler):
    """Write a device's log records to a file.

    A mode with "w" empties the file once, when the handler is made; records are then always appended, so
    another handler appending to the same file (a console capture, say) never has its lines overwritten.  A
    character the encoding cannot hold (a lone surrogate: a stray byte of the device that the connection decoded
    with surrogateescape) is written as its escape, so the device's text is kept.
    """

    def __init__(self, filename, mode="a", encoding="utf-8", delay=False, errors="backslashreplace"):
        if "w" in mode:
            with open(filename, "w", encoding=encoding):
                pass
        append_mode = mode.replace("w", "a").replace("+", "")
        super().__init__(filename, mode=append_mode, encoding=encoding, delay=delay, errors=errors)
        self.setFormatter(logging.Formatter(CONNIX_FORMAT))

    def __repr__(self):
        return "<ConnixFileHandler %s>" % os.fspath(self.baseFilename)
