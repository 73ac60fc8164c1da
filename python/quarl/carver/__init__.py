"""Output parsing: the front end's names, re-exported at the package level."""

from quarl._exports import lazy_exports

__all__ = ("CmdCache", "Device", "ext_dictio", "extend", "extend_markup", "get_os_type", "isstr", "oper_check",
           "oper_fill", "oper_fill_tabular", "showCmdCache", "supported_oses")
__getattr__, __dir__ = lazy_exports(__name__, dict.fromkeys(__all__, "._carver"))
