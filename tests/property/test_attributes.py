"""AttributesHelper.format with generated objects, selections and format texts: the line is the text
formatted with the values when every field is allowed and has a value, and empty otherwise."""
import string

from hypothesis import given, settings
from hypothesis import strategies as st

from quarl.conf.base.attributes import AttributesHelper, AttributesInheriter

NAMES = ["mtu", "name", "shutdown", "vlan"]
_marker = object()


class Source(AttributesInheriter):
    pass


literals = st.text(st.sampled_from("ab -:/{}\n"), max_size=6).map(lambda t: t.replace("{", "{{").replace("}", "}}"))
fields = st.builds("{{{}{}{}}}".format, st.sampled_from(NAMES), st.sampled_from(["", "!r", "!s"]),
                   st.sampled_from(["", ":>6", ":<3"]))
texts = st.lists(literals | fields, max_size=5).map("".join)
values = st.dictionaries(st.sampled_from(NAMES), st.none() | st.integers(-5, 5000) | st.text(max_size=5) | st.booleans())
selections = st.none() | st.lists(st.sampled_from(NAMES), unique=True).map(dict.fromkeys)


def outcome(make_line):
    """The line, or the class of the error making it raised (a format spec that the value refuses)."""
    try:
        return make_line()
    except TypeError as exc:
        return type(exc)


def expected_line(text, obj_values, selection, force, default):
    """The line, field by field as the formatter makes it: a refused field ends it empty."""
    formatter = string.Formatter()
    line = []
    for literal, name, spec, conversion in formatter.parse(text):
        line.append(literal)
        if name is None:
            continue
        if selection is not None and name not in selection and not force:
            return ""
        value = obj_values.get(name)
        if value is None:
            if default is _marker:
                return ""
            value = default
        line.append(formatter.format_field(formatter.convert_field(value, conversion), spec))
    return "".join(line)


@settings(max_examples=300, deadline=None)
@given(texts, values, selections, st.booleans(), st.sampled_from([_marker, None, "dflt", 0]))
def test_a_line_is_all_its_allowed_values_or_nothing(text, obj_values, selection, force, default):
    obj = Source(None)
    for name, value in obj_values.items():
        setattr(obj, name, value)
    options = {"force": force} if default is _marker else {"force": force, "default": default}
    line = outcome(lambda: AttributesHelper(obj, selection).format(text, **options))
    assert line == outcome(lambda: expected_line(text, obj_values, selection, force, default))
