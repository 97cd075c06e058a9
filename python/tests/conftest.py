"""Shared fixtures of the module's tests."""

import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
DATA = REPO / "tests" / "data" / "python"

# The refusals of program arguments and `def` overrides given with an IR file.
ARGS_FOR_IR = (
    "a program argument applies to program text, not to IR (an IR's constants are already folded)\n"
    "help: override the program text (.vn) this IR was compiled from")
DEFS_FOR_IR = (
    "a `def` override applies to program text, not to IR (an IR's definitions are already "
    "expanded)\nhelp: override the program text (.vn) this IR was compiled from")


@pytest.fixture
def data():
    """The folder of the module's test files."""
    return DATA
