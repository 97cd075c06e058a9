"""`read_trace`: a trace file's sessions as lists of 4-tuples, and its failures."""

import os
import pathlib

import pytest

import zuveve

TWO_SESSIONS = [
    [(120.0, 30.0, 0.0, 0.0), (64.0, 12.0, 2.5, 0.0)],
    [(300.0, 8.0, 0.25, 1.0)],
]


def test_sessions_in_file_order(data):
    path = data / "two_sessions.csv"
    for given in (str(path), path, os.fsencode(path).decode()):
        got = zuveve.read_trace(given)
        assert got == TWO_SESSIONS
        assert all(type(x) is float for s in got for t in s for x in t)
    assert zuveve.read_trace(path=path) == TWO_SESSIONS


def test_each_call_makes_new_lists(data):
    a = zuveve.read_trace(data / "two_sessions.csv")
    a[0].append("x")
    assert zuveve.read_trace(data / "two_sessions.csv") == TWO_SESSIONS


def test_relative_path_reads_from_the_current_directory(data, monkeypatch):
    monkeypatch.chdir(data)
    assert zuveve.read_trace("two_sessions.csv") == TWO_SESSIONS
    with pytest.raises(ValueError) as err:
        zuveve.read_trace("absent.csv")
    assert str(err.value) == "cannot read trace absent.csv: No such file or directory"


@pytest.mark.parametrize(
    "name, message",
    [
        ("empty.csv", "empty trace\nhelp: add a data row using session,turn,new,out,think[,forced]"),
        ("short_row.csv",
         "line 2: expected 5 or 6 fields, got 4\nhelp: use session,turn,new,out,think[,forced]"),
    ],
)
def test_malformed_traces_name_the_file(data, name, message):
    path = data / name
    with pytest.raises(ValueError) as err:
        zuveve.read_trace(path)
    assert str(err.value) == f"trace {path}: {message}"


def test_unreadable_traces(tmp_path):
    with pytest.raises(ValueError) as err:
        zuveve.read_trace(tmp_path)
    assert str(err.value) == f"cannot read trace {tmp_path}: Is a directory"
    bad = tmp_path / "latin1.csv"
    bad.write_bytes(b"1,1,10,5,0 # caf\xe9\n")
    with pytest.raises(ValueError) as err:
        zuveve.read_trace(bad)
    assert str(err.value).startswith(f"cannot read trace {bad}: ")


def test_undecodable_path_bytes_are_shown_lossily(tmp_path):
    name = os.fsdecode(b"tr\xffce.csv")
    with pytest.raises(ValueError) as err:
        zuveve.read_trace(pathlib.Path(tmp_path, name))
    assert str(err.value).startswith(f"cannot read trace {tmp_path}/tr\ufffdce.csv: ")


@pytest.mark.parametrize("bad", [None, 3, b"two_sessions.csv", ["a"]])
def test_path_of_another_type_is_a_type_error_naming_path(bad):
    with pytest.raises(TypeError) as err:
        zuveve.read_trace(bad)
    assert "'path'" in str(err.value)


def test_a_path_with_a_nul_byte_is_refused(data):
    with pytest.raises(ValueError) as err:
        zuveve.read_trace(str(data / "two_sessions.csv") + "\0.bak")
    assert "'path'" in str(err.value) and "null byte" in str(err.value)


def test_a_trace_named_with_a_nul_byte_in_an_ir_is_not_read(data, tmp_path, monkeypatch):
    # the path before the NUL names a readable trace, which must not be read in its place
    doc = (data / "replay.json").read_text().replace('"two_sessions.csv"', '"two_sessions.csv\\u0000x"')
    program = zuveve.Program.from_json(doc)
    monkeypatch.chdir(data)
    with pytest.raises(ValueError) as err:
        zuveve.run(program)
    assert str(err.value) == "cannot read trace two_sessions.csv\\0x: the path holds a NUL byte"
