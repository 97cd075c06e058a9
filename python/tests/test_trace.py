"""`read_trace`: a trace file's sessions as lists of 4-tuples, and its failures."""

import gc
import json
import math
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time
import xml.etree.ElementTree as ET

import pytest

import zuveve

from test_cli import SVG_NS, ok, vorn
from test_echoed_words import TRACE_DEPLOYMENT, TRACE_WORKLOAD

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


# A token count below 0 is refused at its row and column, in the words of the refusal of a
# fraction, by the module and the tool alike; a zero written with a sign is a count.
@pytest.mark.parametrize("row, column, help", [
    ("1,2,-100,5,0", "3 (new)", "a whole number, 0 or more"),
    ("1,2,10,-1,0", "4 (out)", "a whole number, 0 or more"),
    ("1,2,100.5,5,0", "3 (new)", "a whole number"),
])
def test_a_token_count_below_0_is_refused_at_its_row(tmp_path, row, column, help):
    path = tmp_path / "t.csv"
    path.write_text(f"session,turn,new,out,think\n1,1,-0,-0,0\n{row}\n")
    field = row.split(",")[int(column[0]) - 1]
    message = (f"trace {path}: line 3: column {column}: `{field}` is not a whole number of tokens\n"
               f"help: a token count is {help} (#661)")
    with pytest.raises(ValueError) as err:
        zuveve.read_trace(path)
    assert str(err.value) == message
    code, out, err = vorn("run", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD, "--horizon", "5", "--trace", path)
    assert (code, out, err) == (1, "", message + "\n")
    path.write_text("session,turn,new,out,think\n1,1,-0,-0,0\n")
    assert zuveve.read_trace(path) == [[(0.0, 0.0, 0.0, 0.0)]]


# A token count is read from its text's digits: a whole number from 0 to 2^53 (2^53 + 1 and beyond
# round to neighbours a float cannot tell apart), with no sign left on a zero.
FRACTION = "is not a whole number of tokens\nhelp: a token count is a whole number (#661)"
NEGATIVE = "is not a whole number of tokens\nhelp: a token count is a whole number, 0 or more (#661)"
TOO_LARGE = "is more tokens than a count holds\nhelp: a token count is a whole number, 9007199254740992 at most (#661)"


@pytest.mark.parametrize("field, want", [
    ("-0", 0.0),
    ("-0.0e3", 0.0),
    ("9007199254740992", 9007199254740992.0),
    ("9.007199254740992e15", 9007199254740992.0),
    ("9007199254740993", TOO_LARGE),
    ("99999999999999999999", TOO_LARGE),
    ("1e19", TOO_LARGE),
    ("1e400", TOO_LARGE),
    ("2.5", FRACTION),
    ("3.0000000000000000001", FRACTION),
    ("1e-400", FRACTION),
    ("-7", NEGATIVE),
])
@pytest.mark.parametrize("column", ["new", "out"])
def test_token_counts(tmp_path, field, want, column):
    path = tmp_path / "t.csv"
    row = f"1,2,{field},5,0" if column == "new" else f"1,2,5,{field},0"
    path.write_text(f"session,turn,new,out,think\n1,1,1,1,0\n{row}\n")
    if isinstance(want, str):
        with pytest.raises(ValueError) as err:
            zuveve.read_trace(path)
        at = "3 (new)" if column == "new" else "4 (out)"
        assert str(err.value) == f"trace {path}: line 3: column {at}: `{field}` {want}"
        return
    [[_, turn]] = zuveve.read_trace(path)
    count = turn[0] if column == "new" else turn[1]
    assert count == want and math.copysign(1.0, count) == 1.0, turn


def test_the_tool_reads_a_trace_by_the_bytes_of_its_name(data, tmp_path):
    name = os.fsdecode(b"\xff\x1b\xfe.csv")
    (tmp_path / name).write_bytes((data / "two_sessions.csv").read_bytes())
    (tmp_path / "plain.csv").write_bytes((data / "two_sessions.csv").read_bytes())
    run = ("run", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD, "--horizon", "5", "--json", "--trace")
    code, out, err = vorn(*run, name, cwd=tmp_path)
    assert (code, err) == (0, "")
    assert out == vorn(*run, "plain.csv", cwd=tmp_path)[1]
    assert json.loads(out)["turns"] > 0
    # a missing one is named as every path is: what is not UTF-8 replaced, a control escaped
    missing = os.fsdecode(b"\xff\x1b\xfe2.csv")
    assert vorn(*run, missing, cwd=tmp_path) == (1, "", "cannot read trace \ufffd\\x1b\ufffd2.csv: No such file or directory\n")


# A trace whose name is not UTF-8 (as Python gives such a name: surrogate escapes), the name as
# messages and drawings show it, and the refusal of an IR that would have to hold it.
ODD_NAME = os.fsdecode(b"\xff\x1b\xfe.csv")
ODD_SHOWN = "\ufffd\\x1b\ufffd.csv"
NOT_FOR_IR = (" is not UTF-8, and an IR file holds its paths as UTF-8 text\nhelp: name the trace by a path that "
              "is UTF-8 (a link to the file, say)")
TRACED = ("--workload", TRACE_WORKLOAD, "--horizon", "5")


@pytest.fixture
def odd_trace(data, tmp_path):
    """The folder holding one trace twice: by a name that is not UTF-8 and as `plain.csv`."""
    rows = (data / "two_sessions.csv").read_bytes()
    (tmp_path / ODD_NAME).write_bytes(rows)
    (tmp_path / "plain.csv").write_bytes(rows)
    return tmp_path


def odd_and_plain(folder, *words):
    """The tool's answers to the words with `--trace` naming the odd name, and the plain one."""
    return [vorn(*words, "--trace", name, cwd=folder) for name in (ODD_NAME, "plain.csv")]


# A run reads the file by its name, and a drawing names it in its caption as messages show it
# (a drawing holds UTF-8 text without control characters).
def test_run_and_draw_take_the_trace_by_the_bytes_of_its_name(odd_trace):
    odd, plain = odd_and_plain(odd_trace, "run", TRACE_DEPLOYMENT, *TRACED, "--json")
    assert odd == plain and odd[0] == 0 and json.loads(odd[1])["turns"] > 0
    for form, shown in (("svg", ODD_SHOWN), ("tikz", ODD_SHOWN.replace("\\", "\\textbackslash{}"))):
        odd, plain = odd_and_plain(odd_trace, "draw", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD,
                                   "--format", form)
        assert odd[0] == plain[0] == 0 and odd[2] == plain[2] == ""
        # the caption's width follows its text: the drawings differ in the caption and its width
        caption = "</text>" if form == "svg" else "};"
        assert f"replaying plain.csv{caption}" in plain[1] and f"replaying {shown}{caption}" in odd[1]
        assert len(odd[1].splitlines()) == len(plain[1].splitlines())


# The two noncharacters no XML document may hold, as a trace's name may hold them and as a drawing
# and a message show them.
NONCHARACTERS = {"U+FFFE": ("\ufffe", "\\u{fffe}"), "U+FFFF": ("\uffff", "\\u{ffff}")}

# Each way of drawing a program that replays a trace: a callable of the trace's folder, its name and
# the format, giving the drawing.
DRAWERS = {
    "vorn draw": lambda folder, name, form: ok("draw", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD,
                                               "--format", form, "--trace", name, cwd=folder),
    "zuveve.draw": lambda folder, name, form: zuveve.draw(
        zuveve.compile(TRACE_DEPLOYMENT, workload=TRACE_WORKLOAD, horizon=5, trace=folder / name), format=form),
}


# The caption names such a trace escaped, as messages do: the SVG stays a document an XML reader
# takes, and neither drawing carries the noncharacter's bytes.
@pytest.mark.parametrize("drawer", DRAWERS)
@pytest.mark.parametrize("form", ["svg", "tikz"])
@pytest.mark.parametrize("character", NONCHARACTERS)
def test_a_drawing_shows_a_noncharacter_of_the_traces_name_escaped(data, tmp_path, character, form, drawer):
    raw, shown = NONCHARACTERS[character]
    name = f"tr{raw}.csv"
    (tmp_path / name).write_bytes((data / "two_sessions.csv").read_bytes())
    drawing = DRAWERS[drawer](tmp_path, name, form)
    assert raw.encode() not in drawing.encode()
    if form == "svg":
        texts = [t.text for t in ET.fromstring(drawing.encode()).iter(f"{SVG_NS}text")]
        assert any(t and t.endswith(f"replaying tr{shown}.csv") for t in texts), texts
    else:
        # TikZ writes the escape's backslash and braces as LaTeX text
        written = shown.replace("{", "\\{").replace("}", "\\}").replace("\\u", "\\textbackslash{}u")
        assert f"replaying tr{written}.csv}};" in drawing, drawing


# A message naming such a trace shows the character escaped: the file the tool cannot read, and a
# name program text or an IR file would give a declaration.
@pytest.mark.parametrize("character", NONCHARACTERS)
def test_a_message_shows_a_noncharacter_escaped(tmp_path, character):
    raw, shown = NONCHARACTERS[character]
    code, out, err = vorn("run", TRACE_DEPLOYMENT, *TRACED, "--trace", f"gone{raw}.csv", cwd=tmp_path)
    assert (code, out, err) == (1, "", f"cannot read trace gone{shown}.csv: No such file or directory\n")
    with pytest.raises(ValueError) as err:
        zuveve.read_trace(tmp_path / f"gone{raw}.csv")
    assert f"gone{shown}.csv" in str(err.value) and raw not in str(err.value)
    # Program text holds no such character in a name: the lexer refuses it where it stands.
    deployment = TRACE_DEPLOYMENT.read_text(encoding="utf-8") + f"\nlet k{raw} = 1;\n"
    line = deployment.count("\n")
    with pytest.raises(ValueError) as err:
        zuveve.compile(source=deployment, workload=TRACE_WORKLOAD, horizon=5)
    assert f"{line}:6: unexpected character `{shown}`" in str(err.value) and raw not in str(err.value)


# An IR, UTF-8 text, cannot hold the name: it is refused, wherever it would go, and no file is
# made or changed.
@pytest.mark.parametrize("out", [None, "new.json", "old.json"])
def test_an_ir_that_cannot_hold_the_traces_name_is_refused_and_nothing_written(odd_trace, out):
    (odd_trace / "old.json").write_text("old")
    words = ["ir", TRACE_DEPLOYMENT, *TRACED] + (["--out", out] if out else [])
    # standard output holds an absolute path; a file beside the trace, the name alone
    named = f"{odd_trace.resolve()}/{ODD_SHOWN}" if out is None else ODD_SHOWN
    assert vorn(*words, "--trace", ODD_NAME, cwd=odd_trace) == (1, "", f"the trace path {named}{NOT_FOR_IR}\n")
    assert (odd_trace / "old.json").read_text() == "old"
    assert {p.name for p in odd_trace.iterdir()} == {ODD_NAME, "plain.csv", "old.json"}
    # the plain name is written where asked
    code, printed, err = vorn(*words, "--trace", "plain.csv", cwd=odd_trace)
    assert (code, err) == (0, "")
    ir = json.loads(printed if out is None else (odd_trace / out).read_text())
    assert ir["trace"] == (str(odd_trace.resolve() / "plain.csv") if out is None else "plain.csv")


# The path an IR holds is the one written, from where the IR goes: a folder whose name is not
# UTF-8 is refused only where the IR would name it.
def test_an_ir_names_a_trace_in_a_folder_that_is_not_utf8_only_from_within(data, tmp_path):
    folder = tmp_path / os.fsdecode(b"d\xe9")
    folder.mkdir()
    (folder / "plain.csv").write_bytes((data / "two_sessions.csv").read_bytes())
    words = ("ir", TRACE_DEPLOYMENT, *TRACED, "--trace", "plain.csv")
    assert vorn(*words, cwd=folder) == (1, "", f"the trace path {tmp_path.resolve()}/d\ufffd/plain.csv{NOT_FOR_IR}\n")
    assert vorn(*words, "--out", "m.json", cwd=folder) == (0, "", "")
    assert json.loads((folder / "m.json").read_text())["trace"] == "plain.csv"
    # the IR written beside its trace runs, reading it
    code, out, err = vorn("run", folder / "m.json", "--json", cwd=tmp_path)
    assert (code, err) == (0, "") and json.loads(out)["turns"] > 0


@pytest.mark.parametrize("given", [str, pathlib.Path, pathlib.PurePosixPath])
def test_compile_takes_the_trace_by_the_bytes_of_its_name(odd_trace, monkeypatch, given):
    monkeypatch.chdir(odd_trace)
    odd, plain = [zuveve.compile(TRACE_DEPLOYMENT, workload=TRACE_WORKLOAD, horizon=5, trace=given(name))
                  for name in (ODD_NAME, "plain.csv")]
    report = zuveve.run(odd).json()
    assert report == zuveve.run(plain).json() and json.loads(report)["turns"] > 0
    with pytest.raises(ValueError) as refused:
        odd.to_json()
    assert str(refused.value) == f"the trace path {odd_trace.resolve()}/{ODD_SHOWN}{NOT_FOR_IR}"
    assert f"replaying {ODD_SHOWN}</text>" in zuveve.draw(odd, format="svg")


def test_unreadable_traces(tmp_path):
    with pytest.raises(ValueError) as err:
        zuveve.read_trace(tmp_path)
    assert str(err.value) == f"cannot read trace {tmp_path}: Is a directory"
    bad = tmp_path / "latin1.csv"
    bad.write_bytes(b"1,1,10,5,0 # caf\xe9\n")
    with pytest.raises(ValueError) as err:
        zuveve.read_trace(bad)
    assert str(err.value) == f"cannot read trace {bad}: stream did not contain valid UTF-8 at line 1 column 17"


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


# The least a read must take for another thread to have run during it many times over.
LONG = 0.3

WALKER = textwrap.dedent("""
    import gc, json, sys, threading, time
    import zuveve
    stop, during, walks = threading.Event(), [], []
    def walk():
        # Reads the last item of every long list the collector knows: a list shown before it is
        # full holds empty slots, and reading one crashes the interpreter.
        while not stop.is_set():
            for o in gc.get_objects():
                if type(o) is list and len(o) > 1000:
                    o[-1]
            walks.append(time.monotonic())
    walker = threading.Thread(target=walk)
    walker.start()
    try:
        start = time.monotonic()
        sessions = zuveve.read_trace(sys.argv[1])
        end = time.monotonic()
    finally:
        stop.set()
        walker.join(60)
    assert not walker.is_alive()
    print(json.dumps([end - start, sum(start < t < end for t in walks), len(sessions)]))
""")


def write_trace(path, sessions):
    with open(path, "w") as f:
        f.write("session,turn,new,out,think\n")
        f.writelines(f"{i},{t},{100 + i % 7},{20 + t},0.5\n" for i in range(sessions) for t in (1, 2))
    return path


def test_a_thread_walking_the_collector_never_sees_an_unfilled_list(tmp_path):
    seen = []
    for sessions in (25_000, 100_000, 400_000, 1_600_000):
        path = write_trace(tmp_path / "trace.csv", sessions)
        child = subprocess.run([sys.executable, "-c", WALKER, str(path)], capture_output=True, text=True,
                               timeout=600)
        assert child.returncode == 0, (sessions, child.returncode, child.stderr[-2000:])
        took, walks, read = json.loads(child.stdout)
        assert read == sessions
        seen.append((sessions, took, walks))
        if took >= LONG and walks >= 2:
            return
    pytest.fail(f"no read took {LONG} s with the walker running meanwhile: (sessions, seconds, walks) {seen}")


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_is_left_as_it_was(data, enabled):
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        assert zuveve.read_trace(data / "two_sessions.csv") == TWO_SESSIONS
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_a_thread_that_turns_the_collector_off_during_a_read_keeps_it_off(tmp_path):
    seen = []
    for sessions in (25_000, 100_000, 400_000, 1_600_000):
        path = write_trace(tmp_path / "trace.csv", sessions)
        done, turned = threading.Event(), []
        base = sys.getallocatedblocks()

        def turn_off():
            # Turns the collector off once the read is making its lists (Python's blocks grow).
            while not done.is_set() and not turned:
                if sys.getallocatedblocks() > base + sessions // 2:
                    gc.disable()
                    turned.append(True)
                time.sleep(0.0002)

        was, interval = gc.isenabled(), sys.getswitchinterval()
        gc.enable()
        # This thread gives the lock up only where the read does, so that nothing runs between
        # the read's return and the look at the collector.
        sys.setswitchinterval(100)
        thread = threading.Thread(target=turn_off)
        thread.start()
        try:
            zuveve.read_trace(path)
            during, enabled = bool(turned), gc.isenabled()
        finally:
            done.set()
            sys.setswitchinterval(interval)
            thread.join(60)
            (gc.enable if was else gc.disable)()
        assert not thread.is_alive()
        if during:
            assert not enabled
            return
        seen.append(sessions)
    pytest.fail(f"the thread never ran while a read made its lists, for any of {seen} sessions")
