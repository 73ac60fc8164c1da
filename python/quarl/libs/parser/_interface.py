"""What the show-interface parsers of several OSs share: reading a per-interface detail listing."""

INTEGER_FIELDS = ("mtu", "bandwidth")

# The schema of an interface's packet counters, as interface_details fills them.
COUNTERS_SCHEMA = {
    "in_pkts": int,
    "in_octets": int,
    "in_errors": int,
    "out_pkts": int,
    "out_octets": int,
    "out_errors": int,
}


def interface_details(output, patterns, first_fields):
    """Read interface blocks from `output`.

    Each stripped line is tried against `patterns` in order and the first match wins. A match with a
    `name` group starts a new interface, whose first keys are `first_fields(fields)`; other matches add
    to the current interface: `in_*` and `out_*` groups go into `counters` as integers, `mtu` and
    `bandwidth` become integers, and the rest stays text. Groups that did not take part are skipped."""
    result, current = {}, None
    for line in output.splitlines():
        line = line.strip()
        for pattern in patterns:
            m = pattern.match(line)
            if not m:
                continue
            fields = {k: v for k, v in m.groupdict().items() if v is not None}
            if "name" in fields:
                current = result.setdefault(fields.pop("name"), {})
                current.update(first_fields(fields))
            elif current is not None:
                for key, value in fields.items():
                    if key.startswith(("in_", "out_")):
                        current.setdefault("counters", {})[key] = int(value)
                    else:
                        current[key] = int(value) if key in INTEGER_FIELDS else value
            break
    return result
