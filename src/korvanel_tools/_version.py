"""The package's version, kept equal to pyproject.toml's by a test.

A constant rather than importlib.metadata, whose lookup costs more than the
rest of the command's start-up.
"""

__version__ = "0.1.0"
