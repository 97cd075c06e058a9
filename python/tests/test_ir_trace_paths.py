"""The trace an IR names, as `vorn ir` and `Program.to_json()` write it: an IR file reads a
relative trace from its own folder, so a relative trace is written relative to the folder the IR
goes to (wherever the compile read it from), and absolute where the IR has no folder (standard
output, a descriptor, a string). Each IR written then runs from anywhere, as the program it was
compiled from runs."""

import json
import os
import shutil

import pytest

import zuveve

from conftest import REPO
from test_cli import ok

EXAMPLE = REPO / "examples" / "trace"


@pytest.fixture
def layout(tmp_path):
    """A deployment and a workload in `src/` (the workload replays `src/trace.csv`), another trace
    in `tt/`, and an empty `elsewhere/` to run from."""
    src = tmp_path / "src"
    src.mkdir()
    for name in ("deployment.vn", "workload.vn", "trace.csv"):
        shutil.copy(EXAMPLE / name, src / name)
    (tmp_path / "tt").mkdir()
    rows = (EXAMPLE / "trace.csv").read_text().splitlines(keepends=True)
    # another trace: the same rows, the sessions in reverse order of their lines' halves
    (tmp_path / "tt" / "trace.csv").write_text("".join(rows[len(rows) // 2:] + rows[:len(rows) // 2]))
    (tmp_path / "elsewhere").mkdir()
    return tmp_path


def report(*words, cwd):
    return ok("run", *words, "--json", cwd=cwd)


COMPILE = ["ir", "src/deployment.vn", "--workload", "src/workload.vn", "--horizon", "40"]
SOURCE = ["src/deployment.vn", "--workload", "src/workload.vn", "--horizon", "40"]

# Each case: the folder the tool runs in (relative to the layout), the words after `COMPILE`
# (with paths relative to that folder), where the IR goes (relative to the layout; None for
# standard output) and the trace the IR must name (relative; or `ABSOLUTE` and the trace's path
# in the layout).
ABSOLUTE = object()
CASES = {
    "a trace given, the IR in another folder": (".", ["--trace", "tt/trace.csv", "--out", "ir2/m.json"],
                                                "ir2/m.json", "../tt/trace.csv"),
    "a trace given, the IR beside it": (".", ["--trace", "tt/trace.csv", "--out", "tt/m.json"],
                                        "tt/m.json", "trace.csv"),
    "a trace given, the IR in a parent folder": ("tt", ["--trace", "trace.csv", "--out", "../m.json"],
                                                 "m.json", "tt/trace.csv"),
    "a trace given, the IR in the current folder": ("tt", ["--trace", "./trace.csv", "--out", "m.json"],
                                                    "tt/m.json", "trace.csv"),
    "a trace given, the IR deeper": (".", ["--trace", "tt/trace.csv", "--out", "ir2/deep/m.json"],
                                     "ir2/deep/m.json", "../../tt/trace.csv"),
    "the workload's trace, the IR in another folder": (".", ["--out", "ir2/m.json"], "ir2/m.json",
                                                       "../src/trace.csv"),
    "the workload's trace, the IR beside it": (".", ["--out", "src/m.json"], "src/m.json", "trace.csv"),
    "a trace given, the IR on standard output": (".", ["--trace", "tt/trace.csv"], None, (ABSOLUTE, "tt/trace.csv")),
    "the workload's trace, the IR on standard output": (".", [], None, (ABSOLUTE, "src/trace.csv")),
    "a trace given, the IR through /dev/stdout": (".", ["--trace", "tt/trace.csv", "--out", "/dev/stdout"], None,
                                                 (ABSOLUTE, "tt/trace.csv")),
}


@pytest.mark.parametrize("case", CASES)
def test_vorn_ir_writes_the_trace_from_the_ir_files_folder(layout, case):
    folder, words, out, want = CASES[case]
    cwd = layout / folder
    if out is not None:
        (layout / out).parent.mkdir(parents=True, exist_ok=True)
    compile_words = ["ir", *[os.path.relpath(layout / w, cwd) if w.startswith("src/") else w for w in COMPILE[1:]]]
    printed = ok(*compile_words, *words, cwd=cwd)
    if out is None:
        ir_path = layout / "from_stdout.json"
        ir_path.write_text(printed)
    else:
        assert printed == ""
        ir_path = layout / out
    trace = json.loads(ir_path.read_text())["trace"]
    if isinstance(want, tuple):
        assert trace == str((layout / want[1]).resolve())
    else:
        assert trace == want
    # The IR runs from another folder, and as the program text ran with the same trace.
    traced = [w for w in words if w != "--out" and not w.endswith(".json") and w != "/dev/stdout"]
    expected = report(*compile_words[1:], *traced, cwd=cwd)
    assert report(ir_path, cwd=layout / "elsewhere") == expected


def test_an_ir_written_from_an_ir_names_its_trace_from_the_new_folder(layout):
    (layout / "ir2").mkdir()
    (layout / "ir3" / "deep").mkdir(parents=True)
    ok(*COMPILE, "--trace", "tt/trace.csv", "--out", "ir2/m.json", cwd=layout)
    ok("ir", "ir2/m.json", "--out", "ir3/deep/m.json", cwd=layout)
    assert json.loads((layout / "ir3/deep/m.json").read_text())["trace"] == "../../tt/trace.csv"
    ok("ir", "m.json", "--out", "../../m.json", cwd=layout / "ir3" / "deep")
    assert json.loads((layout / "m.json").read_text())["trace"] == "tt/trace.csv"
    expected = report(*SOURCE, "--trace", "tt/trace.csv", cwd=layout)
    for ir in ("ir3/deep/m.json", "m.json"):
        assert report(layout / ir, cwd=layout / "elsewhere") == expected


def test_an_absolute_trace_is_kept(layout):
    trace = str(layout / "tt" / "trace.csv")
    (layout / "ir2").mkdir()
    ok(*COMPILE, "--trace", trace, "--out", "ir2/m.json", cwd=layout)
    assert json.loads((layout / "ir2/m.json").read_text())["trace"] == trace


def test_a_folder_reached_through_a_link_is_followed(layout):
    # `ir2` is a link to a folder two levels down: `..` from the IR goes up from where it lands
    (layout / "far" / "down").mkdir(parents=True)
    (layout / "ir2").symlink_to(layout / "far" / "down")
    ok(*COMPILE, "--trace", "tt/trace.csv", "--out", "ir2/m.json", cwd=layout)
    assert json.loads((layout / "ir2/m.json").read_text())["trace"] == "../../tt/trace.csv"
    expected = report(*SOURCE, "--trace", "tt/trace.csv", cwd=layout)
    assert report(layout / "ir2" / "m.json", cwd=layout / "elsewhere") == expected


def test_an_ir_written_through_a_link_names_its_trace_from_the_files_folder(layout):
    # `sub/link.json` leads to a file two folders down elsewhere: the IR lands there, and its
    # trace is named from there, not from the link's folder
    (layout / "sub").mkdir()
    (layout / "other" / "deep").mkdir(parents=True)
    (layout / "other" / "deep" / "real.json").write_text("{}\n")
    (layout / "sub" / "link.json").symlink_to("../other/deep/real.json")
    ok(*COMPILE, "--out", "sub/link.json", cwd=layout)
    assert (layout / "sub" / "link.json").is_symlink()
    assert json.loads((layout / "other/deep/real.json").read_text())["trace"] == "../../src/trace.csv"
    expected = report(*SOURCE, cwd=layout)
    assert report(layout / "other" / "deep" / "real.json", cwd=layout / "elsewhere") == expected
    # Read through the link, the IR is read where it is, and finds the same trace.
    assert report(layout / "sub" / "link.json", cwd=layout / "elsewhere") == expected


@pytest.mark.parametrize("given", ["src/trace.csv", None], ids=["a trace given", "the workload's trace"])
def test_to_json_names_the_trace_absolute(layout, monkeypatch, given):
    monkeypatch.chdir(layout)
    settings = {"horizon": 40} if given is None else {"horizon": 40, "trace": given}
    program = zuveve.compile("src/deployment.vn", workload="src/workload.vn", **settings)
    expected = zuveve.run(program).json()
    text = program.to_json()
    assert json.loads(text)["trace"] == str((layout / "src" / "trace.csv").resolve())
    monkeypatch.chdir(layout / "elsewhere")
    read = zuveve.Program.from_json(text)
    assert zuveve.run(read).json() == expected
    # and written again from the program read, the same text
    assert read.to_json() == text


def test_to_json_of_an_ir_file_names_the_trace_from_its_folder(layout, monkeypatch):
    (layout / "ir2").mkdir()
    ok(*COMPILE, "--out", "ir2/m.json", cwd=layout)
    monkeypatch.chdir(layout / "elsewhere")
    program = zuveve.compile(layout / "ir2" / "m.json")
    text = program.to_json()
    assert json.loads(text)["trace"] == str((layout / "src" / "trace.csv").resolve())
    assert zuveve.run(zuveve.Program.from_json(text)).json() == zuveve.run(program).json()
