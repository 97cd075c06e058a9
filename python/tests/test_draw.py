"""`draw`: the deployment view of a compiled program or an IR file as TikZ or SVG, its docstring,
and what it refuses, with the exact messages."""

import inspect
import pathlib
import resource
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pytest

import zuveve

from children import busy, grown, stop_while_working
from conftest import REPO, ARGS_FOR_IR, DEFS_FOR_IR
from test_cli import tool

EXAMPLES = sorted((REPO / "examples").glob("*.json"))
SVG_NS = "{http://www.w3.org/2000/svg}"


@pytest.fixture
def program():
    return zuveve.compile(EXAMPLES[0])


def message(kind, *args, **kwargs):
    with pytest.raises(kind) as err:
        zuveve.draw(*args, **kwargs)
    return str(err.value)


def test_the_examples_draw_in_both_formats_the_same_bytes_each_time():
    assert EXAMPLES
    for path in EXAMPLES:
        program = zuveve.compile(path)
        for fmt in ("tikz", "svg"):
            text = zuveve.draw(program, format=fmt)
            assert text == zuveve.draw(program, format=fmt)
            # an IR file draws as the program compiled from it does, given as str or PathLike
            assert zuveve.draw(str(path), format=fmt) == text
            assert zuveve.draw(pathlib.Path(path), format=fmt) == text
        assert zuveve.draw(program) == zuveve.draw(program, format="tikz")
        svg = ET.fromstring(zuveve.draw(program, format="svg"))
        assert svg.tag == SVG_NS + "svg"
        nodes = {g.get("data-node") for g in svg.iter() if g.get("data-node")}
        assert "#client" in nodes and len(nodes) > 1
        assert "\\begin{tikzpicture}" in zuveve.draw(program)


@pytest.mark.parametrize(
    "args, kwargs, kind, text",
    [
        ((5,), {}, TypeError, "int"),
        ((b"m.json",), {}, TypeError, "bytes"),
        ((), {"path": 1.5}, TypeError, "float"),
    ],
)
def test_path_of_another_type(args, kwargs, kind, text):
    got = message(kind, *args, **kwargs)
    assert got.endswith(text)
    assert "expected a str, an os.PathLike or a Program, not " + text in got


def test_refusals_of_a_compiled_program(program, tmp_path):
    workload = tmp_path / "w.vn"
    workload.write_text("sessions poisson(1) { }\n")
    cases = [
        ({"format": "png"}, "unknown format `png` (tikz, svg)"),
        ({"format": "SVG"}, "unknown format `SVG` (tikz, svg)"),
        ({"workload": workload}, "a compiled Program holds its workload already"),
        # refused before the file is read, as an IR file is
        ({"workload": tmp_path / "absent.vn"}, "a compiled Program holds its workload already"),
        ({"workload_source": "x"}, "a compiled Program holds its workload already"),
        ({"sets": {"n": 2}}, ARGS_FOR_IR),
        ({"sets": {"n": 2}, "defs": {"f": "1"}}, ARGS_FOR_IR),
        ({"defs": {"f": "1"}}, DEFS_FOR_IR),
        ({"source": "x"}, "draw takes exactly one of a path and a source"),
    ]
    for kwargs, want in cases:
        assert message(ValueError, program, **kwargs) == want, kwargs


def test_refusals_of_paths_and_text(tmp_path):
    ir = EXAMPLES[0]
    assert message(ValueError) == "draw takes exactly one of a path and a source"
    assert message(ValueError, ir, source="x") == "draw takes exactly one of a path and a source"
    assert message(ValueError, ir, sets={"n": 1}) == ARGS_FOR_IR
    missing = tmp_path / "absent.json"
    assert message(ValueError, missing) == f"cannot read {missing}: No such file or directory"
    assert message(ValueError, ir, workload_source="x").startswith("a workload (`workload` or `workload_source`) "
                                                                   "pairs with a .vn deployment")
    # Program text goes through the compiler's viewing road: its failures are drawn in the text.
    assert message(ValueError, source="x").startswith("1:1: ")
    vn = tmp_path / "m.vn"
    vn.write_text("x")
    assert message(ValueError, vn) == message(ValueError, source="x")


def test_format_and_dictionaries_must_have_their_types(program):
    assert "format" in message(TypeError, program, format=None)
    assert "format" in message(TypeError, program, format=3)
    assert "sets" in message(TypeError, program, sets=None)
    assert "defs" in message(TypeError, program, defs=None)


def test_parameters_and_docstring():
    params = inspect.signature(zuveve.draw).parameters
    assert list(params) == ["path", "source", "workload", "workload_source", "sets", "defs", "format"]
    assert params["path"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for n, p in params.items() if n != "path")
    assert params["format"].default == "tikz"
    doc = zuveve.draw.__doc__
    assert doc.splitlines()[0] == (
        "draw(path=None, *, source=None, workload=None, workload_source=None, sets={}, defs={}, "
        "format='tikz')")
    flat = " ".join(doc.split())
    for part in ["`vorn draw`", "what one request runs", "drawn from its IR as a `.json` file is"]:
        assert part in flat


def test_program_text_draws_without_a_horizon(tmp_path):
    deployment = (
        "fn main() {\n  pool kv { cap (4); }\n  stage gpu : fifo(2);\n"
        "  server {\n    hold kv (cost(kv, 1)) { run gpu (cost(gpu, 0.5)); }\n  }\n}\n")
    workload = "workload {\n  arrive poisson (2);\n  session { turn; }\n}\n"
    (tmp_path / "d.vn").write_text(deployment)
    (tmp_path / "w.vn").write_text(workload)
    # No horizon anywhere: a drawing needs none, while compiling to run does.
    with pytest.raises(ValueError):
        zuveve.compile(source=deployment, workload_source=workload)
    svg = zuveve.draw(source=deployment, workload_source=workload, format="svg")
    root = ET.fromstring(svg)
    texts = [t.text for t in root.iter() if t.tag.endswith("text")]
    assert "gpu" in texts and "client" in texts
    assert zuveve.draw(tmp_path / "d.vn", workload=tmp_path / "w.vn", format="svg") == svg
    assert zuveve.draw(tmp_path / "d.vn", workload_source=workload, format="svg") == svg
    assert zuveve.draw(source=deployment, workload=tmp_path / "w.vn", format="svg") == svg
    (tmp_path / "m.vn").write_text("fn main() { }\n")
    assert zuveve.draw(tmp_path / "m.vn") == zuveve.draw(source="fn main() { }\n")
    assert "\\begin{tikzpicture}" in zuveve.draw(source=deployment, workload_source=workload)


def test_arguments_are_converted_before_entries_are_checked(program):
    # `defs` holds a value of the wrong type: refused before the bad `sets` name is looked at
    assert "'defs'" in message(TypeError, source="x", sets={"bad name": 1}, defs={"f": 3})
    assert "'sets'" in message(TypeError, program, sets={"n": [1]}, format=None)
    assert message(ValueError, program, sets={"bad name": 1}, defs={"f": "1"}) == (
        "invalid argument name `bad name`; expected an identifier")


@pytest.mark.parametrize("arrival, caption, untraced_caption", [
    ("", "no arrivals to replay t.csv", "no arrivals"),
    ("  arrive poisson (2);\n", "Poisson 2, replaying t.csv", "Poisson 2"),
    ("  arrive closed (3);\n", "closed, 3 live, replaying t.csv", "closed, 3 live"),
])
def test_the_arrival_caption_names_a_replayed_trace(arrival, caption, untraced_caption):
    deployment = (
        "fn main() {\n  pool kv { cap (4); }\n  stage gpu : fifo(2);\n"
        "  server {\n    hold kv (cost(kv, 1)) { run gpu (cost(gpu, 0.5)); }\n  }\n}\n")
    workload = f"workload {{\n{arrival}  trace \"dir/t.csv\";\n  session {{ turn; }}\n}}\n"
    untraced = workload.replace('  trace "dir/t.csv";\n', "")
    svg = zuveve.draw(source=deployment, workload_source=workload, format="svg")
    texts = [t.text for t in ET.fromstring(svg).iter() if t.tag.endswith("text")]
    assert any(t and t.endswith(caption) for t in texts), texts
    assert caption in zuveve.draw(source=deployment, workload_source=workload)
    # Without the trace the caption is the arrival form alone.
    plain = zuveve.draw(source=deployment, workload_source=untraced, format="svg")
    plain_texts = [t.text for t in ET.fromstring(plain).iter() if t.tag.endswith("text")]
    assert f"new sessions: {untraced_caption}" in plain_texts, plain_texts
    assert "replay" not in plain


# A nest of `while`s whose every level sets an attribute and chooses one of its own: drawing it
# takes long (tens of seconds at 1,500 levels), so a stop finds the drawing walk at work. The levels
# grow from the first, doubling, until the drawing is still at work when the stop comes, at most to
# the last (well within the nesting a program may have).
STOP_LEVELS = (200, 6_400)
STOP_WORKLOAD = "workload {\n  arrive poisson (2);\n  init { set x = 1; }\n  send (x);\n  session { turn; }\n}\n"
# The stop must land within about 0.3 s; the bound leaves room for a loaded machine.
STOP_PROMPT = 0.3


def slow_nest(levels):
    work = "run s (cost(s, 0.001));\n"
    opened = "".join(f"while (x > 0) {{\nset z{i} = {i};\nchoose k{i} in 2 by (1);\n{work}" for i in range(levels))
    return ("fn main() {\n  stage s : delay;\n  server (x) {\n" + opened + work + "}\n" * levels + "  }\n}\n")


def test_sigterm_stops_the_tool_while_it_draws(tmp_path):
    source, workload = tmp_path / "nest.vn", tmp_path / "workload.vn"
    workload.write_text(STOP_WORKLOAD)
    out = tmp_path / "nest.svg"
    args = [tool(), "draw", source, "--workload", workload, "--format", "svg", "--out", out]

    def attempt(levels):
        source.write_text(slow_nest(levels))
        stop = stop_while_working(args, signal.SIGTERM, until=busy(0.3), timeout=30)
        if stop.code == 0:
            # drawn whole before the signal, or as it came
            out.unlink()
            return None
        return stop

    stop, _ = grown(attempt, *STOP_LEVELS, "levels of a nest still drawn when the signal came")
    assert stop.code == 128 + signal.SIGTERM, stop.err
    assert stop.err.strip().endswith("the command was stopped by SIGTERM"), stop.err
    assert stop.latency < STOP_PROMPT, f"stopped {stop.latency:.2f} s after the signal"
    assert not out.exists()


DRAWING_CHILD = """
import sys, time
import zuveve
source, workload = sys.stdin.read().split("\\0")
print("ready", flush=True)
# "finished" is printed inside the try: a KeyboardInterrupt raised as the drawing ended is caught too.
try:
    zuveve.draw(source=source, workload_source=workload, format="svg")
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
# the module still draws after the stop
print("after", len(zuveve.draw(source=sys.argv[1], workload_source=workload, format="svg")) > 0, flush=True)
"""


def test_sigint_interrupts_a_python_drawing():
    small = slow_nest(3)

    def attempt(levels):
        stop = stop_while_working([sys.executable, "-c", DRAWING_CHILD, small], signal.SIGINT, ready=True,
                                  stdin=slow_nest(levels) + "\0" + STOP_WORKLOAD, until=busy(0.3), timeout=30)
        if stop.lines[:1] == ["finished"]:
            return None
        assert stop.code == 0, stop.err
        return stop

    stop, _ = grown(attempt, *STOP_LEVELS, "levels of a nest still drawn in Python when the signal came")
    lines = stop.lines
    assert lines[0].split()[0] == "interrupted", lines
    assert float(lines[0].split()[1]) - stop.sent < 0.5
    assert lines[1] == "after True", lines


# --- The budget's refusal and a stop that comes before it -----------------------------------------

# The nests are grown from the first depth, doubling, to the last (within the nesting limit).
BUDGET_LEVELS = (400, 6_400)


def branchy_nest(levels):
    """Nested loops, each of which may run a stage before the next level, `end;` innermost: the walk
    grows with the square of the depth and keeps ever larger states, until the budget refuses it."""
    opened = "".join(f"loop {{\nif (x > {i}) {{\nrun s (cost(s, 1));\n}}\n" for i in range(levels))
    return "fn main() {\n  stage s : delay;\n  server (x) {\n" + opened + "end;\n" + "}\n" * levels + "  }\n}\n"


REFUSAL = "the program is too large to draw: following every way through its server's statements passes the limit of "


def refused_nest():
    """The first depth of `branchy_nest` whose drawing the budget refuses, and the processor seconds
    the refusal took."""
    def attempt(levels):
        began = time.process_time()
        try:
            zuveve.draw(source=branchy_nest(levels), workload_source=STOP_WORKLOAD, format="svg")
        except ValueError as e:
            assert str(e).startswith(REFUSAL), e
            return time.process_time() - began
        return None

    return grown(attempt, *BUDGET_LEVELS, "levels of a nest the drawing's budget refuses")


REFUSED_CHILD = """
import sys, time
import zuveve
source, workload = sys.stdin.read().split("\\0")
print("ready", flush=True)
outcome, at = "drawn", None
try:
    try:
        zuveve.draw(source=source, workload_source=workload, format="svg")
    except ValueError:
        at = time.monotonic()
        outcome = "refused"
    print("ended", outcome, at, flush=True)
except KeyboardInterrupt:
    # raised by the call (nothing came out of it), or in the handler of its refusal
    print("interrupted", outcome, at, flush=True)
"""


@pytest.mark.parametrize("share", [0.3, 0.8, 0.95])
def test_ctrl_c_before_the_budgets_refusal_wins_over_it(share):
    took, levels = refused_nest()
    stop = stop_while_working([sys.executable, "-c", REFUSED_CHILD], signal.SIGINT, ready=True,
                              stdin=branchy_nest(levels) + "\0" + STOP_WORKLOAD, until=busy(share * took), timeout=60)
    assert stop.code == 0, stop.err
    ended, outcome, at = stop.lines[0].split()
    at = None if at == "None" else float(at)
    if stop.early or (at is not None and at < stop.sent):
        # refused before the signal was sent: the refusal stands
        return
    # the signal came while the drawing was at work: the call raised KeyboardInterrupt, at once
    assert (ended, outcome) == ("interrupted", "drawn"), stop.lines
    assert stop.latency < 0.5 + STOP_PROMPT, f"stopped {stop.latency:.2f} s after the signal"


def test_the_budgets_refusal_comes_within_an_address_space_it_fits_in(tmp_path):
    # 600 MB of address space hold the tool, its stacks and the budget's bytes: a nest past the
    # budget is refused with the budget's message, never with "out of memory".
    limit = 600_000_000
    source, workload = tmp_path / "nest.vn", tmp_path / "workload.vn"
    workload.write_text(STOP_WORKLOAD)

    def bounded():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    def attempt(levels):
        source.write_text(branchy_nest(levels))
        done = subprocess.run([str(tool()), "draw", str(source), "--workload", str(workload), "--format", "svg"],
                              preexec_fn=bounded, capture_output=True, text=True, timeout=300)
        if done.returncode == 0:
            return None
        return done

    levels = BUDGET_LEVELS[0]
    while True:
        done = attempt(levels)
        if done is not None or levels >= BUDGET_LEVELS[1]:
            break
        levels *= 2
    assert done is not None, f"no nest up to {levels} levels was refused"
    assert done.returncode == 1, done.stderr
    assert REFUSAL in done.stderr, done.stderr
    assert "out of memory" not in done.stderr, done.stderr
