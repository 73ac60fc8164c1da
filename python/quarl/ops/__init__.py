"""Ops features of the package."""
