"""Ops features of the feature library: one package per feature, with OS-specific modules where needed."""
