"""Shared helpers for the test modules."""

import traceback


def module_entries(exc):
    """(name, line) of the traceback entries that the native module added, outermost first."""
    return [(e.name, e.lineno) for e in traceback.extract_tb(exc.__traceback__)
            if e.filename == "pulsaro.cpp"]
