"""Ops features of the feature library (stand-in): one folder per feature, with the feature's class per OS.

`quarl.ops.utils.get_ops("interface", device)` finds the class `Interface` of the module
`quarl.libs.ops.interface.<os>.interface`.  The folders directly inside this package are the features
that `quarl learn all` learns.
"""
