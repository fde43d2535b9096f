"""Patch package data (stand-in for the maker's module); nothing runs at import.

`package` holds the patch-package bytes (empty when there is none); tests and hosts set it.
"""
package = b""


def GppTest():
    """The patch-package bytes, empty when there is no package."""
    return package
