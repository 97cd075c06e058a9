"""The IR file holds a program to the bounds its readers hold it to: a program whose file would pass
the largest file the system reads is refused before anything is written, and blocks or expressions
nested in an IR file deeper than program text may nest them are refused as text is."""

import json
import os
import pathlib
import subprocess

import pytest

import zuveve

from deep_texts import NESTING, WORKLOAD, chain, deployment

TOO_LARGE = ("bytes, more than the 1 GiB (1073741824 bytes) a file the system reads may hold, so it is not "
             "written: the IR indents each line by two spaces per level of nesting, and this program nests deep")


def tool():
    path = os.environ.get("VORN_CLI")
    if not path or not pathlib.Path(path).exists():
        pytest.skip("the vorn tool is not built (set VORN_CLI)")
    return path


def test_an_ir_too_large_to_read_back_is_refused_before_anything_is_written(tmp_path):
    # A sum of 9,990 terms: each line of its IR indented by its depth, about 1.6 GB.
    source = tmp_path / "deep.vn"
    source.write_text(deployment(chain(9_990, "x", " + x")))
    workload = tmp_path / "w.vn"
    workload.write_text(WORKLOAD)
    out = tmp_path / "deep.json"
    done = subprocess.run([tool(), "ir", source, "--workload", workload, "--horizon", "5", "--out", out],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 1, done.stderr[:400]
    assert done.stdout == ""
    assert done.stderr.count(TOO_LARGE) == 1, done.stderr[:400]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["deep.vn", "w.vn"]
    # To standard output: nothing at all.
    done = subprocess.run([tool(), "ir", source, "--workload", workload, "--horizon", "5"],
                          capture_output=True, text=True, timeout=600)
    assert (done.returncode, done.stdout) == (1, "")
    assert TOO_LARGE in done.stderr
    # From Python: the program compiles and runs; only its IR text is refused.
    program = zuveve.compile(source, workload=workload, horizon=5)
    with pytest.raises(ValueError, match="the program's IR would take [0-9]+ bytes, more than the 1 GiB"):
        program.to_json()
    assert zuveve.run(program).ended > 0


def nested_blocks(levels):
    """The IR of a small program whose session block holds `levels` blocks nested in each other, each
    the `then` block of an `if` (its `else` block empty)."""
    text = zuveve.compile(source=deployment("x"), workload_source=WORKLOAD, horizon=5).to_json()
    ir = json.loads(text)
    outer = ir["session"]
    for _ in range(levels):
        inner = len(ir["blocks"])
        ir["blocks"] += [[], []]
        ir["sides"] += [[], []]
        ir["blocks"][outer].insert(0, {"Branch": [{"Num": 1.0}, inner, inner + 1]})
        ir["sides"][outer].insert(0, "Workload")
        outer = inner
    return json.dumps(ir, indent=2)


# The value the server sets `y` to in the program `deep_sum` starts from, as its IR writes it.
MARK = 12345.5


def deep_sum(levels):
    """The IR of a small program whose server sets `y` to a sum `levels` additions deep, written as
    text: each `Add` holds the deeper sum as its first operand."""
    text = zuveve.compile(source=deployment(str(MARK)), workload_source=WORKLOAD, horizon=5).to_json()
    compact = json.dumps(json.loads(text))
    leaf = json.dumps({"Num": MARK})
    assert compact.count(leaf) == 1
    one = json.dumps({"Num": 1.0})
    return compact.replace(leaf, '{"Binary": ["Add", ' * levels + leaf + (", " + one + "]}") * levels)


# Blocks nested in blocks, and an expression nested in expressions: each read and run at the
# limit, refused past it by the module and by the tool.
@pytest.mark.parametrize("make, deeper, commands", [
    (nested_blocks, [10_001, 20_000], ["run"]),
    (deep_sum, [10_001, 19_000], ["run", "draw"]),
], ids=["blocks", "expressions"])
def test_ir_nests_no_deeper_than_text(tmp_path, make, deeper, commands):
    at_limit = zuveve.Program.from_json(make(10_000))
    assert zuveve.run(at_limit).ended > 0
    for levels in deeper:
        with pytest.raises(ValueError) as refused:
            zuveve.Program.from_json(make(levels))
        assert str(refused.value) == NESTING
    path = tmp_path / "deep.json"
    path.write_text(make(deeper[-1]))
    for command in commands:
        done = subprocess.run([tool(), command, path], capture_output=True, text=True, timeout=600)
        assert done.returncode == 1, done.stderr[:400]
        assert done.stderr.count(NESTING) == 1, done.stderr[:400]

