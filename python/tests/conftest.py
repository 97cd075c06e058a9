"""Shared fixtures of the module's tests."""

import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
DATA = REPO / "tests" / "data" / "python"


@pytest.fixture
def data():
    """The folder of the module's test files."""
    return DATA
