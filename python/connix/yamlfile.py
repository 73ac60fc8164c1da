"""YAML as the testbed, recording and datafile loaders read it: PyYAML's safe loader (plain data only: no tag
makes an object or runs code), with a key given twice in one mapping refused.  YAML requires the keys of a
mapping to be unique; PyYAML keeps the later value without a word, so a pasted block that kept its name would
silently replace the one before it.

A key merged in from another mapping (`<<: *defaults`) and given again beside the merge is an override, not a
key given twice; a second merge key in one mapping is (`<<: [*a, *b]` merges both).
"""

import yaml

MERGE_TAG = "tag:yaml.org,2002:merge"
_MERGE = object()  # the merge key `<<`, as the checks of a mapping's keys file it


class KeyGivenTwice(yaml.YAMLError):
    """A mapping of the document gives one key twice: `key` (as loaded the first time) at the marks `first` and
    `second` (yaml.Mark: where each was given); `again`, the key as written the second time when it is written
    otherwise (1 and true, which load as keys equal in Python)."""

    def __init__(self, key, first, second, again=None):
        super().__init__(key, first, second)
        self.key, self.first, self.second, self.again = key, first, second, again

    def __str__(self):
        first, second = self.first, self.second
        where = ("at lines %d and %d" % (first.line + 1, second.line + 1) if first.line != second.line
                 else "at line %d, columns %d and %d" % (first.line + 1, first.column + 1, second.column + 1))
        again = "" if self.again is None else " (again as %s)" % self.again
        return "key %r is given twice%s, %s" % (self.key, again, where)


class UniqueKeyLoader(yaml.SafeLoader):
    """The safe loader, refusing a key given twice in one mapping (KeyGivenTwice).  The whole document is
    checked as written, before anything is built: merging (`<<`) then adds keys to mappings, which are no keys
    given twice."""

    def construct_document(self, node):
        self._refuse_keys_given_twice(node)
        return super().construct_document(node)

    def _refuse_keys_given_twice(self, root):
        seen_nodes, pending = set(), [root]  # a node an alias names again is checked once
        while pending:
            node = pending.pop()
            if id(node) in seen_nodes:
                continue
            seen_nodes.add(id(node))
            if isinstance(node, yaml.SequenceNode):
                pending.extend(node.value)
            elif isinstance(node, yaml.MappingNode):
                self._refuse_in_mapping(node)
                for key_node, value_node in node.value:
                    pending.extend((key_node, value_node))

    def _refuse_in_mapping(self, node):
        keys = {}  # key -> (the key as loaded, its node), where it was first given
        for key_node, _ in node.value:
            if not isinstance(key_node, yaml.ScalarNode):
                continue  # a list or mapping is no key the loader takes; it refuses one in its own words
            # A second merge in one mapping would drop the first one's keys: `<<: [*a, *b]` merges both.
            key = _MERGE if key_node.tag == MERGE_TAG else self.construct_object(key_node)
            if key in keys:
                first_key, first_node = keys[key]
                again = key_node.value if key_node.value != first_node.value else None
                shown = key_node.value if key is _MERGE else first_key
                raise KeyGivenTwice(shown, first_node.start_mark, key_node.start_mark, again)
            keys[key] = key, key_node


def safe_load(stream):
    """The document of `stream` (a text, or a file or stream, whose `name` then names it in the marks of YAML
    errors), plain data only; a key given twice in one mapping raises KeyGivenTwice, a yaml.YAMLError."""
    return yaml.load(stream, Loader=UniqueKeyLoader)
