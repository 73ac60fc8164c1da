"""The parser lookup under the module name the ops builder imports it from."""
from quarl.libs.parser.utils import get_parser, get_parser_exclude  # noqa: F401
