"""Text a user gave, as the tool's and the module's messages echo it: every word, path, name and
field is shown with one escaping (a NUL as `\\0`, an escape character as `\\x1b`, a C1 control as
`\\u{85}`), so that no message carries a byte that would end or restyle its line. And files saved
with a byte-order mark first (a spreadsheet's UTF-8 CSV, an editor's JSON) read as without it."""

import json

import pytest

import zuveve

from conftest import REPO
from test_cli import REPLICAS, vorn

TRACE_DEPLOYMENT = REPO / "examples" / "trace" / "deployment.vn"
TRACE_WORKLOAD = REPO / "examples" / "trace" / "workload.vn"
BOM = "\ufeff"
TRACE_ROWS = "session,turn,new,out,think\n1,1,10,5,0\n1,2,20,5,1\n2,1,30,5,0\n"


def clean(message):
    """No control character but the line feeds between lines and the tabs of a quoted source line."""
    return all(ch in "\n\t" or not (ord(ch) < 0x20 or 0x7f <= ord(ch) < 0xa0) for ch in message)


# Each case: what it writes in its folder, the tool's words (a callable of the folder), and the
# message's first line (a callable of the folder).
def tool_cases():
    def trace_file(text):
        return lambda d: (d / "t.csv").write_text(text)

    def instance_file(text):
        return lambda d: (d / "i.json").write_text(text)

    nothing = lambda d: None  # noqa: E731
    replay = lambda d, *more: ["run", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD, "--horizon", "5", *more]  # noqa: E731
    return {
        "a file that cannot be read": (
            nothing, lambda d: ["run", d / "a\x1b[2Jb.vn", "--horizon", "1"],
            lambda d: f"cannot read {d}/a\\x1b[2Jb.vn: No such file or directory"),
        "a file that cannot be written": (
            nothing, lambda d: ["ir", REPLICAS, "--out", d / "no\x07dir" / "m.json"],
            lambda d: f"cannot write {d}/no\\x07dir/m.json: No such file or directory"),
        "a trace that cannot be read": (
            nothing, lambda d: replay(d, "--trace", d / "t\x1b.csv"),
            lambda d: f"cannot read trace {d}/t\\x1b.csv: No such file or directory"),
        "an instance file that cannot be read": (
            nothing, lambda d: ["run", REPLICAS, "--instance", d / "i\u0085.json"],
            lambda d: f"cannot read the instance file {d}/i\\u{{85}}.json: No such file or directory"),
        "an invalid argument name": (
            nothing, lambda d: ["run", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD, "--horizon", "1",
                                "--hor\x1bX", "5"],
            lambda d: "invalid argument name `hor\\x1bX`; expected an identifier"),
        "a `def` name": (
            nothing, lambda d: ["run", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD, "--horizon", "1",
                                "--def", "a\x1bb=1"],
            lambda d: "invalid `def` override name `a\\x1bb`; expected an identifier"),
        "a NUL inside a trace's number": (
            trace_file("1,1,1\x000,5,0\n"), lambda d: replay(d, "--trace", d / "t.csv"),
            lambda d: f"trace {d}/t.csv: line 1: column 3 (new): invalid number `1\\00`"),
        "an escape inside a trace's number": (
            trace_file("1,1,10,5,0\x1b[0m\n"), lambda d: replay(d, "--trace", d / "t.csv"),
            lambda d: f"trace {d}/t.csv: line 1: column 5 (think): invalid number `0\\x1b[0m`"),
        "an instance file's key": (
            instance_file('{"hor\\u001bizon": 5}'), lambda d: ["run", REPLICAS, "--instance", d / "i.json"],
            lambda d: (f"--instance {d}/i.json: unknown field `hor\\x1bizon`, expected one of `horizon`, "
                       "`warmup`, `seed`, `arrivals` at line 1 column 16")),
        "an option's value": (
            nothing, lambda d: ["run", REPLICAS, "--seed", "1\x072"],
            lambda d: "option `--seed` takes an unsigned 64-bit integer, not `1\\x072`"),
        "a stray word": (
            nothing, lambda d: ["run", REPLICAS, "a\tb\u009b"],
            lambda d: "stray argument `a\\tb\\u{9b}`: `vorn run` takes one FILE"),
        "a command": (
            nothing, lambda d: ["r\x1bun"],
            lambda d: "unknown command `r\\x1bun`: the commands are `run`, `draw` and `ir`"),
    }


TOOL = tool_cases()


@pytest.mark.parametrize("case", TOOL)
def test_the_tool_echoes_every_word_escaped(tmp_path, case):
    write, words, first = TOOL[case]
    write(tmp_path)
    code, out, err = vorn(*words(tmp_path))
    assert (code in (1, 2), out) == (True, ""), err
    assert err.splitlines()[0] == first(tmp_path)
    assert clean(err)


def module_cases():
    def read_trace(d):
        (d / "t.csv").write_text("1,1,1\x000,5,0\n")
        zuveve.read_trace(d / "t.csv")

    return {
        "draw's format": (lambda d: zuveve.draw(REPLICAS, format="svg\0"), "unknown format `svg\\0` (tikz, svg)"),
        "a `def` name": (
            lambda d: zuveve.compile(TRACE_DEPLOYMENT, workload=TRACE_WORKLOAD, horizon=1, defs={"a\0": "1"}),
            "invalid `def` override name `a\\0`; expected an identifier"),
        "an argument name": (
            lambda d: zuveve.compile(TRACE_DEPLOYMENT, workload=TRACE_WORKLOAD, horizon=1, sets={"n\x1b": 1}),
            "invalid argument name `n\\x1b`; expected an identifier"),
        "a path": (lambda d: zuveve.compile(d / "m\x1b.vn", horizon=1),
                   "cannot read {d}/m\\x1b.vn: No such file or directory"),
        "a trace's field": (read_trace, "trace {d}/t.csv: line 1: column 3 (new): invalid number `1\\00`"),
    }


MODULE = module_cases()


@pytest.mark.parametrize("case", MODULE)
def test_the_module_echoes_every_word_escaped(tmp_path, case):
    call, first = MODULE[case]
    with pytest.raises(ValueError) as err:
        call(tmp_path)
    message = str(err.value)
    assert message.splitlines()[0] == first.format(d=tmp_path)
    assert clean(message)


# --- A byte-order mark first --------------------------------------------------------------------------

@pytest.mark.parametrize("text", [
    BOM + TRACE_ROWS,
    BOM + "# exported\n" + TRACE_ROWS,
    BOM + TRACE_ROWS.split("\n", 1)[1],
    (BOM + TRACE_ROWS).replace("\n", "\r\n"),
], ids=["header", "comment", "row", "crlf"])
def test_a_trace_saved_with_a_byte_order_mark_reads_as_without(tmp_path, text):
    plain = tmp_path / "plain.csv"
    plain.write_text(TRACE_ROWS)
    marked = tmp_path / "marked.csv"
    marked.write_text(text, newline="")
    assert zuveve.read_trace(marked) == zuveve.read_trace(plain)
    runs = [vorn("run", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD, "--horizon", "30", "--json",
                 "--trace", path) for path in (plain, marked)]
    assert runs[0][0] == 0, runs[0][2]
    assert runs[1] == runs[0]


def test_an_instance_file_saved_with_a_byte_order_mark_reads_as_without(tmp_path):
    settings = {"horizon": 20, "seed": 3}
    plain = tmp_path / "plain.json"
    plain.write_text(json.dumps(settings))
    marked = tmp_path / "marked.json"
    marked.write_text(BOM + json.dumps(settings))
    runs = [vorn("run", REPLICAS, "--json", "--instance", path) for path in (plain, marked)]
    assert runs[0][0] == 0, runs[0][2]
    assert runs[1] == runs[0]


@pytest.mark.parametrize("text, place", [
    # the mark takes no column: the failure stands where it stands without it
    ('{"horizon": x}', "line 1 column 13"),
    ('{\n  "horizon": 5,\n  "seed": -1\n}', "line 3 column 12"),
])
def test_an_instance_files_failure_is_placed_as_without_the_mark(tmp_path, text, place):
    messages = []
    for name, body in (("plain.json", text), ("marked.json", BOM + text)):
        path = tmp_path / name
        path.write_text(body)
        code, _, err = vorn("run", REPLICAS, "--instance", path)
        assert code == 1
        messages.append(err.replace(str(path), "F"))
    assert messages[0] == messages[1]
    assert messages[0].rstrip("\n").endswith(place)


def test_an_ir_file_saved_with_a_byte_order_mark_reads_as_without(tmp_path):
    marked = tmp_path / "marked.json"
    marked.write_text(BOM + REPLICAS.read_text())
    runs = [vorn("run", path, "--json") for path in (REPLICAS, marked)]
    assert runs[0][0] == 0, runs[0][2]
    assert runs[1] == runs[0]
    assert zuveve.Program.from_json(BOM + REPLICAS.read_text()).to_json() == zuveve.compile(REPLICAS).to_json()
    # and a failure is placed as without the mark
    messages = []
    for text in ('{"version": 14,\n "x": [}', BOM + '{"version": 14,\n "x": [}'):
        with pytest.raises(ValueError) as err:
            zuveve.Program.from_json(text)
        messages.append(str(err.value))
    assert messages[0] == messages[1] and messages[0].endswith("at line 2 column 8")
