"""Configuration text as a tree (stand-in)."""


class Block(dict):
    """The lines of one block of configuration text, each a key whose value is the block indented under it.

    As a dictionary it holds each line once, in the order the lines first come; `lines` lists them as they
    are written, in their order and as often as each is given, so the order and count of a block's lines
    (what an access list or a route map does) are kept too.  A block whose opening line is given again
    (a submode entered twice) gathers the lines of both.  A block with no lines under it lists none.
    """

    lines = ()

    def copy(self):
        """A shallow copy: a block of the same type, listing the same lines in a list of its own."""
        cls = type(self)
        new = cls.__new__(cls)
        dict.update(new, self)
        vars(new).update(vars(self))
        if isinstance(self.lines, list):
            new.lines = list(self.lines)
        return new

    __copy__ = copy


class Config:
    """Configuration text whose indentation gives its structure.

    `config` is its tree: a `Block` holding every line of the top level, each line a key whose value is the
    block of the lines indented under it.  Lines end at a line feed (a carriage return before it is part of
    the line end); empty lines, "!" separators and the blanks around a line are skipped.  The tree is built
    when the object is made and again whenever `raw_config` is set, so comparing two objects always compares
    their current texts; `tree()` builds it again and returns it.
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
        root = Block()
        stack = [(-1, root)]
        # Only a line feed ends a line: a form feed, a lone carriage return or a Unicode line separator
        # inside a description is part of it.
        for line in self.raw_config.split("\n"):
            text = line.strip()
            if not text or text == "!":
                continue
            indent = len(line) - len(line.lstrip())
            while stack[-1][0] >= indent:
                stack.pop()
            block = stack[-1][1]
            children = block.get(text)
            if children is None:
                children = block[text] = Block()
            if block.lines:
                block.lines.append(text)
            else:
                block.lines = [text]
            stack.append((indent, children))
        self.config = root
        return root
