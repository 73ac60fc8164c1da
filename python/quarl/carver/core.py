"""The markup- and table-driven parsing engine (small stand-in).

The engine keeps, per device OS, regular expressions for named attributes (regex tags), generic show
commands and the declaration order of the tags.  It parses the output text stored under a device name in
`text_to_parse` into attribute values (`_parser_gen_t`) and reads column tables
(`column_table_result_core_t`).

Registries are process-wide and changed only in place, so modules that bind them keep seeing them.

Attribute parsing: the attributes are looked for in order, each from the line where the previous one was
found (the same line included).  The first attribute with a value selects the section: the first line whose
value for it is that value.  Every later attribute is taken from the first line that its expression
matches; a value that differs from the expected one is reported with its line, and the search stops at the
first attribute that is not found (in fill mode with `skip`, that attribute is left out instead).  The value
of a match is its first group, or the whole match for an expression without groups.  None as expected value
accepts any value; in fill mode the values found for such attributes go to `ext_dictio`.

Marked-up input for `extend_markup`, one declaration per line (blank lines are ignored):

    OS: <os name>                      the OS of the declarations that follow
    CMD: <command tag> <command text>  a show command; the text may hold fields such as {vrf=default}
    <sample output line>               fields marked <<tag:sample value>> become regex tags

Each marked field gives its tag an expression for the whole line, with that field as the one group: a
sample of digits stands for digits, a sample without blanks for one word, any other sample for the
shortest text up to what follows.  The rest of the line is literal, runs of blanks match any blanks; a
sample line that ends with literal text may stand for the beginning of the output line.
"""

import re
import string

ext_dictio = {}
_glb_regex = {}
_glb_show_commands = {}
_glb_regex_tags = {}
supported_oses = []
text_to_parse = {}


# ---- registration ----------------------------------------------------------------------------------------

def _per_os(what, table):
    if not isinstance(table, dict):
        raise TypeError("%s must be a dict of OS name to entries, not %s" % (what, type(table).__name__))
    for os_name, entries in table.items():
        if not isinstance(os_name, str):
            raise TypeError("%s: OS name %r is not a string" % (what, os_name))
        yield os_name, entries


def _check_regex(os_name, tag, pattern):
    if not isinstance(pattern, str):
        raise TypeError("regex_ext[%r][%r]: %r is not a regular expression text" % (os_name, tag, pattern))
    try:
        re.compile(pattern)
    except re.error as e:
        raise ValueError("regex_ext[%r][%r]: invalid regular expression %r: %s" % (os_name, tag, pattern, e))


def _add_regex(os_name, tag, pattern):
    """Register `pattern` for `tag`; a tag that already has another pattern keeps both."""
    known = _glb_regex.setdefault(os_name, {})
    if tag not in known:
        known[tag] = pattern
        return
    current = known[tag] if isinstance(known[tag], list) else [known[tag]]
    if pattern not in current:
        known[tag] = current + [pattern]


def _add_tags(os_name, tags):
    order = _glb_regex_tags.setdefault(os_name, [])
    for tag in tags:
        if tag not in order:
            order.append(tag)


def extend(regex_ext, show_cmds, regex_tags):
    """Register regular expressions, show commands and tag orders, each a dict keyed by OS name."""
    if regex_ext is not None:
        for os_name, regexes in _per_os("regex_ext", regex_ext):
            if not isinstance(regexes, dict):
                raise TypeError("regex_ext[%r] must be a dict of regex tag to expression(s)" % os_name)
            for tag, patterns in regexes.items():
                for pattern in patterns if isinstance(patterns, (list, tuple)) else [patterns]:
                    _check_regex(os_name, tag, pattern)
                    _add_regex(os_name, tag, pattern)
    if show_cmds is not None:
        for os_name, commands in _per_os("show_cmds", show_cmds):
            if not isinstance(commands, dict):
                raise TypeError("show_cmds[%r] must be a dict of command tag to command text" % os_name)
            for tag, text in commands.items():
                if not isinstance(text, str):
                    raise TypeError("show_cmds[%r][%r]: %r is not a command text" % (os_name, tag, text))
                _glb_show_commands.setdefault(os_name, {})[tag] = text
    if regex_tags is not None:
        for os_name, tags in _per_os("regex_tags", regex_tags):
            if isinstance(tags, str) or not isinstance(tags, (list, tuple)):
                raise TypeError("regex_tags[%r] must be a list of regex tags" % os_name)
            _add_tags(os_name, tags)


_FIELD = re.compile(r"<<([^<>:]*):([^<>]*)>>")


def _field_regex(sample):
    if sample.isdigit():
        return r"\d+"
    if sample and not any(c.isspace() for c in sample):
        return r"\S+"
    return r".+?"


def _literal(text):
    return r"\s+".join(re.escape(word) for word in re.split(r"\s+", text)) if text.strip() else (
        r"\s+" if text else "")


def _markup_line(lineno, line):
    """[(tag, expression)] for the marked fields of one sample line."""
    pieces, fields, pos = [], [], 0
    for m in _FIELD.finditer(line):
        pieces.append(line[pos:m.start()])
        tag = m.group(1).strip()
        if not tag:
            raise ValueError("marked-up input, line %d: a field without a regex tag: %r" % (lineno, m.group(0)))
        fields.append((tag, _field_regex(m.group(2))))
        pos = m.end()
    rest = line[pos:]
    if "<<" in rest or ">>" in rest:
        raise ValueError("marked-up input, line %d: unterminated or malformed field marker in %r" % (lineno, line))
    pieces.append(rest)
    result = []
    for chosen, (tag, _) in enumerate(fields):
        body = _literal(pieces[0].lstrip())
        for i, (_, expression) in enumerate(fields):
            body += "(%s)" % expression if i == chosen else "(?:%s)" % expression
            body += _literal(pieces[i + 1].rstrip() if i + 1 == len(fields) else pieces[i + 1])
        # A line that ends with a field runs that field to the end of the line; a line that ends with
        # literal text may be the beginning of the output line only.
        result.append((tag, r"^\s*" + body + (r"\s*$" if not rest.strip() else "")))
    return result


def extend_markup(marked_up_input):
    """Register the expressions, tags and show commands described by marked-up sample output."""
    if not isinstance(marked_up_input, str):
        raise TypeError("marked-up input must be a text, not %s" % type(marked_up_input).__name__)
    os_name = None
    for lineno, line in enumerate(marked_up_input.splitlines(), 1):
        if not line.strip():
            continue
        head = line.strip()
        if head.startswith("OS:"):
            os_name = head[3:].strip()
            if not os_name:
                raise ValueError("marked-up input, line %d: 'OS:' without an OS name" % lineno)
            continue
        if os_name is None:
            raise ValueError("marked-up input, line %d: no 'OS:' line before %r" % (lineno, line))
        if head.startswith("CMD:"):
            parts = head[4:].split(None, 1)
            if len(parts) != 2:
                raise ValueError("marked-up input, line %d: expected 'CMD: <tag> <command text>'" % lineno)
            extend(None, {os_name: {parts[0]: parts[1]}}, None)
            continue
        fields = _markup_line(lineno, line)
        if not fields:
            raise ValueError("marked-up input, line %d: no <<tag:sample>> field in %r" % (lineno, line))
        for tag, expression in fields:
            _add_regex(os_name, tag, expression)
        _add_tags(os_name, [tag for tag, _ in fields])


# ---- look-ups --------------------------------------------------------------------------------------------

def _get_regex(os, attr):
    """The expression (or list of expressions) registered for `attr` under `os`, else None."""
    return _glb_regex.get(os, {}).get(attr)


def _command_fields(template):
    """[(field name, default or None)] of a command text such as 'show ip route vrf {vrf=default}'."""
    fields = []
    for _, name, _, _ in string.Formatter().parse(template):
        if name is not None:
            field, _, default = name.partition("=")
            fields.append((field, default if "=" in name else None))
    return fields


def _fill_command(os, tag, template, args, kwargs):
    fields = _command_fields(template)
    if len(args) > len(fields):
        raise ValueError("show command %r of %r takes %d arguments, %d given" % (tag, os, len(fields), len(args)))
    unknown = set(kwargs) - {name for name, _ in fields}
    if unknown:
        raise ValueError("show command %r of %r has no field %s" % (tag, os, ", ".join(sorted(unknown))))
    values = {}
    for i, (name, default) in enumerate(fields):
        value = args[i] if i < len(args) else None
        if kwargs.get(name) is not None:
            value = kwargs[name]
        if value is None:
            value = default
        if value is None:
            raise ValueError("show command %r of %r needs a value for its field %r" % (tag, os, name))
        values[name] = value
    out = []
    for literal, name, _, _ in string.Formatter().parse(template):
        out.append(literal)
        if name is not None:
            out.append(str(values[name.partition("=")[0]]))
    return "".join(out)


def _get_show_command(os, show_command):
    """The command text to run: a registered tag (alone, or as (tag, args, kwargs)) or a literal command."""
    commands = _glb_show_commands.get(os, {})
    if isinstance(show_command, tuple):
        if not 1 <= len(show_command) <= 3:
            raise ValueError("show command %r: expected (tag, [args], {kwargs})" % (show_command,))
        tag, args, kwargs = (tuple(show_command) + ((), {}))[:3]
        if tag not in commands:
            raise KeyError("show command %r is not registered for OS %r" % (tag, os))
        return _fill_command(os, tag, commands[tag], list(args or ()), dict(kwargs or {}))
    if not isinstance(show_command, str):
        raise TypeError("show command must be a text or a (tag, args, kwargs) tuple, not %r" % (show_command,))
    if show_command in commands:
        return _fill_command(os, show_command, commands[show_command], [], {})
    return show_command


# ---- attribute parsing -----------------------------------------------------------------------------------

def _accepted(expected):
    return [str(v) for v in (expected if isinstance(expected, tuple) else (expected,))]


class _parser_gen_t:
    """One parse of the text stored for `device_name`: attributes found from `values`, in order."""

    def __init__(self, os, attributes, values, fill, device_name, skip):
        self.os = os
        self.attributes = attributes
        self.values = values
        self.fill = fill
        self.device_name = device_name
        self.skip = skip

    def _patterns(self, attr):
        patterns = _get_regex(self.os, attr)
        return [re.compile(p) for p in (patterns if isinstance(patterns, list) else [patterns])]

    def _find(self, lines, start, attr, wanted=None):
        """(line index, value) of the first match from `start`; with `wanted`, of a value among them."""
        patterns = self._patterns(attr)
        for lineno in range(start, len(lines)):
            for pattern in patterns:
                m = pattern.search(lines[lineno])
                if m:
                    value = m.group(1) if pattern.groups else m.group(0)
                    if wanted is None or value in wanted:
                        return lineno, value
        return None

    def _parser_validate(self):
        """(validate, dictio, msg): the verdict, the finding per attribute and the explanation."""
        text = text_to_parse[self.device_name]
        if not isinstance(text, str):
            return False, {}, "no output text to parse for %s" % self.device_name
        lines = text.split("\n")
        dictio, problems, cursor, selected = {}, [], 0, False
        for attr, expected in zip(self.attributes, self.values):
            if not _get_regex(self.os, attr):
                problems.append("no regular expression for %s" % attr)
                break
            selecting = expected is not None and not selected
            found = self._find(lines, cursor, attr, _accepted(expected) if selecting else None)
            if found is None:
                if self.fill and self.skip:
                    continue
                problems.append("%s not found from line %d" % (attr, cursor))
                break
            cursor, value = found
            selected = selected or expected is not None
            if expected is None:
                if self.fill:
                    ext_dictio.setdefault(self.device_name, {})[attr] = value
                dictio[attr] = True
            elif value in _accepted(expected):
                dictio[attr] = True
            else:
                dictio[attr] = {"value": value, "line": cursor}
                problems.append("%s is %r on line %d, expected %r" % (attr, value, cursor, expected))
        if problems:
            return False, dictio, "carver: " + "; ".join(problems)
        return True, dictio, ""


# ---- column tables ---------------------------------------------------------------------------------------

class column_table_result_core_t:
    """Reads the table in the text stored for a device name into `entries`."""

    def get_init_info(self):
        """Hook for subclasses: a dict of constructor arguments (header_fields, index, ...) used where the
        caller passed None."""
        return {}

    def __init__(self, header_fields=None, table_terminal_pattern=None, index=0, skip_header=None,
                 table_title_pattern=None, right_justified=False, label_fields=None, skip_line=None,
                 device_name=None, delimiter=""):
        given = dict(header_fields=header_fields, table_terminal_pattern=table_terminal_pattern, index=index,
                     skip_header=skip_header, table_title_pattern=table_title_pattern,
                     right_justified=right_justified, label_fields=label_fields, skip_line=skip_line,
                     delimiter=delimiter)
        if header_fields is None:
            for key, value in (self.get_init_info() or {}).items():
                if key not in given:
                    raise TypeError("get_init_info gave an unknown argument %r" % key)
                if given[key] is None:
                    given[key] = value
        fields = given["header_fields"]
        if not fields:
            raise ValueError("a column table needs header_fields")
        labels = given["label_fields"] or fields
        if len(labels) != len(fields):
            raise ValueError("label_fields has %d names for %d header fields" % (len(labels), len(fields)))
        keys = given["index"] if isinstance(given["index"], list) else [given["index"]]
        for key in keys:
            if not isinstance(key, int) or not 0 <= key < len(fields):
                raise ValueError("index %r is not a column position of %r" % (key, fields))
        self._table = dict(given, header_fields=list(fields), label_fields=list(labels), index=keys)
        if not hasattr(self, "entries"):
            self.entries = {}
        lines = text_to_parse[device_name].split("\n")
        title = given["table_title_pattern"]
        if title:
            for name, section in self._sections(lines, re.compile(title)):
                self.entries[name] = self._read_table(section, "table %r" % name)
        else:
            self.entries.update(self._read_table(lines, "the output"))

    @staticmethod
    def _sections(lines, title):
        name, section, sections = None, [], []
        for line in lines:
            m = title.search(line)
            if m:
                if name is not None:
                    sections.append((name, section))
                name, section = m.group("Title"), []
            elif name is not None:
                section.append(line)
        if name is not None:
            sections.append((name, section))
        return sections

    def _columns(self, line):
        """Start and end of every column from the header line, or None when the line is not the header."""
        fields, spans, pos = self._table["header_fields"], [], 0
        for field in fields:
            at = line.find(field, pos)
            if at < 0:
                return None
            spans.append((at, at + len(field)))
            pos = at + len(field)
        if self._table["right_justified"]:
            starts = [0] + [end for _, end in spans[:-1]]
            ends = [end for _, end in spans[:-1]] + [None]
        else:
            starts = [start for start, _ in spans]
            ends = starts[1:] + [None]
        return list(zip(starts, ends))

    def _cells(self, line, columns):
        delimiter = self._table["delimiter"]
        if delimiter:
            cells = [cell.strip() for cell in re.split(delimiter, line)]
            if cells and not cells[0]:
                cells = cells[1:]
            if cells and not cells[-1]:
                cells = cells[:-1]
            return cells if len(cells) == len(columns) else None
        return [line[start:end].strip() for start, end in columns]

    def _read_table(self, lines, where):
        t = self._table
        columns, rest = None, []
        for i, line in enumerate(lines):
            columns = self._columns(line)
            if columns is not None:
                rest = lines[i + 1:]
                break
        if columns is None:
            raise ValueError("no header line with the fields %r in %s" % (t["header_fields"], where))
        if t["skip_header"]:
            skip = re.compile(t["skip_header"])
            for i, line in enumerate(rest):
                if skip.search(line):
                    rest = rest[i + 1:]
                    break
        terminal = re.compile(t["table_terminal_pattern"]) if t["table_terminal_pattern"] else None
        skip_line = re.compile(t["skip_line"]) if t["skip_line"] else None
        entries = {}
        for line in rest:
            if terminal and terminal.search(line):
                break
            if not line.strip() or (skip_line and skip_line.search(line)):
                continue
            cells = self._cells(line, columns)
            if cells is None or not cells[t["index"][0]]:
                continue
            level = entries
            for key in t["index"][:-1]:
                level = level.setdefault(cells[key], {})
            level[cells[t["index"][-1]]] = dict(zip(t["label_fields"], cells))
        return entries
