"""The schema engine used by parsers: ``schemaengine``, ``exceptions`` and ``merge_dict``."""


def merge_dict(destination, source, ignore_update=False):
    """Merge ``source`` into ``destination`` in place and return ``destination``.

    Nested dictionaries present in both are merged recursively.  For any other key present in both,
    ``ignore_update`` keeps the value already in ``destination``; otherwise ``source`` wins.
    """
    for key, value in source.items():
        if key in destination:
            current = destination[key]
            if isinstance(current, dict) and isinstance(value, dict):
                merge_dict(current, value, ignore_update=ignore_update)
                continue
            if ignore_update:
                continue
        destination[key] = value
    return destination
