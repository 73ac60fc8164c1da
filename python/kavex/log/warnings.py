"""Warning display settings."""

import warnings


def enable_deprecation_warnings(module_regex):
    """Show deprecation warnings raised from modules whose name matches `module_regex`.

    They are hidden by default outside the main script; this puts a "default" filter (show once per
    location) for those modules in front of the filters in force.
    """
    warnings.filterwarnings("default", category=DeprecationWarning, module=module_regex)


def warn(message, category=None, stacklevel=1):
    """Issue the warning `message` of `category` (UserWarning when None) through the interpreter's
    warning machinery, attributed to the caller."""
    warnings.warn(message, category, stacklevel=stacklevel + 1)
