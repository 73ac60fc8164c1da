"""Configuration text as a tree (stand-in)."""


class Config:
    """Configuration text whose indentation gives its structure.

    `config` is its tree: every line a key whose value is the dictionary of the lines indented under it;
    empty lines and "!" separators are skipped.  It is built when the object is made and again whenever
    `raw_config` is set, so comparing two objects always compares their current texts; `tree()` builds it
    again and returns it.
    """

    def __init__(self, config=""):
        self.raw_config = config

    @property
    def raw_config(self):
        return self._raw_config

    @raw_config.setter
    def raw_config(self, text):
        self._raw_config = text or ""
        self.tree()

    def tree(self):
        root = {}
        stack = [(-1, root)]
        for line in self.raw_config.splitlines():
            text = line.strip()
            if not text or text == "!":
                continue
            indent = len(line) - len(line.lstrip())
            while stack[-1][0] >= indent:
                stack.pop()
            children = stack[-1][1].setdefault(text, {})
            stack.append((indent, children))
        self.config = root
        return root
