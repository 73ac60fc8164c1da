"""Expect abstraction layer: dialogs that answer device prompts."""
