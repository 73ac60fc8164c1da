"""A plain-Python boxed summary with the same rows as quarl.utils.summary: the baseline of the benchmark."""
import logging
import textwrap

logger = logging.getLogger("bench.plain_summary")


class Msg(object):
    def __init__(self, msg, level="info"):
        self.msg = msg
        self.level = level


class Summary(object):
    def __init__(self, title, width):
        self.lenght = 4
        self.title = title
        self.width = width
        self.summary_msgs = []
        self.title_line = "+{m}+".format(m="=" * (width - 2))
        self.subtitle_line = "{s}{m}{s}".format(s="|", m="=" * (width - 2))
        self.sep_line = "{s}{m}{s}".format(s="|", m="-" * (width - 2))
        self.star_line = "{s}{m}{s}".format(s="|", m="*" * (width - 2))
        self.add_title_line()
        self.add_message(title)
        self.add_title_line()

    def add_title_line(self):
        self.summary_msgs.append(Msg(self.title_line))

    def add_sep_line(self):
        self.summary_msgs.append(Msg(self.sep_line))

    def add_message(self, msg, indent=False, level="info"):
        if len(level) > self.lenght:
            self.lenght = len(level)
        if isinstance(msg, list):
            lines = []
            for item in msg:
                lines.extend(textwrap.wrap(item, self.width - 4))
        else:
            lines = textwrap.wrap(msg, self.width - 4)
        for line in lines:
            row = "| {msg} {l:>{width}}".format(msg=line, l="|", width=self.width - len(line) - 3)
            self.summary_msgs.append(Msg(row, level))

    def print(self):
        for msg in self.summary_msgs:
            if len(msg.level) < self.lenght:
                msg.msg = " " * (self.lenght - len(msg.level)) + msg.msg
            getattr(logger, msg.level)(msg.msg)
