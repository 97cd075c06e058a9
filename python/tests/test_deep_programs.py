"""Deep programs through `zuveve.compile(source=..., workload_source=...)`: each shape that nests,
from small sizes to just under the nesting limit and past it, ends in a program that runs or in
the one message that names the limit. Each compile runs in a child interpreter, so that a crash
fails the test instead of ending the runner; its wall time and peak memory are recorded. The IR
that `vorn ir` writes for a deep program is read and run by `vorn run`."""

import json
import os
import pathlib
import subprocess
import time

import pytest

from deep_texts import LIMIT, NESTING, WORKLOAD, chain, deployment, nested

# The child: compiles the case given on standard input, runs it, and prints the outcome with its
# peak memory. A crash shows as the child's exit status.
CHILD = r"""
import json, resource, sys
import zuveve
case = json.load(sys.stdin)
out = {}
try:
    program = zuveve.compile(source=case["source"], workload_source=case["workload"],
                             sets=case["sets"], defs=case["defs"], horizon=5.0, seed=7)
    out["report"] = zuveve.run(program).json()
    if case["round_trip"]:
        back = zuveve.Program.from_json(program.to_json())
        out["round_trip"] = zuveve.run(back).json()
except ValueError as err:
    out["message"] = str(err)
out["peak_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(out))
"""


# Each shape: (name, case builder of a size, sizes that compile and run, sizes past the limit).
# A chain of n terms is n - 1 levels deep; n openers are n levels.
SHAPES = [
    ("server set sum", lambda n: dict(source=deployment(chain(n, "x", " + x"))),
     [10, 1_000, LIMIT - 10], [LIMIT + 2, 12_000, 40_000]),
    ("let sum", lambda n: dict(source=deployment("x + a", before="  let a = " + chain(n, "1", " + 1") + ";\n")),
     [10, LIMIT - 10], [LIMIT + 2, 40_000]),
    ("sets value", lambda n: dict(
        source=deployment("x + n", top='use "std/args";\n', before='  let n = args.number("n", 1);\n'),
        sets={"n": chain(n, "1", " + 1")}),
     [10, LIMIT - 10], [LIMIT + 2, 40_000]),
    ("defs body", lambda n: dict(source=deployment("x + f()", top="def f() { 1 }\n"),
                                 defs={"f": chain(n, "1", " + 1")}),
     [10, LIMIT - 10], [LIMIT + 2, 40_000]),
    ("parentheses", lambda n: dict(source=deployment(nested(n, "(", "x", ")"))),
     [10, LIMIT - 10], [LIMIT + 1, 200_000]),
    ("negations", lambda n: dict(source=deployment(nested(n, "- ", "x"))),
     [10, LIMIT - 10], [LIMIT + 1, 200_000]),
    ("conditionals", lambda n: dict(source=deployment(nested(n, "x > 0 ? x : ", "x"))),
     [10, LIMIT - 10], [LIMIT + 1, 40_000]),
    ("aggregate of 4096 terms", lambda n: dict(source=deployment("sum i in 4096 (" + chain(n, "x", " + i") + ")")),
     [1, 3], [LIMIT + 2, 40_000]),
]


def compile_in_child(case, round_trip=False):
    """The child's outcome and its wall time, also printed (`pytest -s` shows them)."""
    given = {"workload": WORKLOAD, "sets": {}, "defs": {}, "round_trip": round_trip, **case}
    start = time.monotonic()
    done = subprocess.run(["/usr/bin/python3", "-c", CHILD], input=json.dumps(given), capture_output=True,
                          text=True, env=dict(os.environ), timeout=600)
    wall = time.monotonic() - start
    assert done.returncode == 0, f"the child ended with status {done.returncode}: {done.stderr[-2000:]}"
    out = json.loads(done.stdout)
    print(f"{len(case['source'])} bytes: {wall:.2f} s, {out['peak_kb'] // 1024} MB")
    return out, wall


@pytest.mark.parametrize("name,build,under,past", SHAPES, ids=[s[0] for s in SHAPES])
def test_each_shape_runs_under_the_limit_and_is_refused_past_it(name, build, under, past, record_property):
    for size in under:
        out, wall = compile_in_child(build(size))
        record_property(f"{name} {size}", f"{wall:.2f} s, {out['peak_kb'] // 1024} MB")
        assert "message" not in out, (size, out.get("message", "")[:400])
        assert json.loads(out["report"])
    for size in past:
        out, wall = compile_in_child(build(size))
        record_property(f"{name} {size}", f"{wall:.2f} s, {out['peak_kb'] // 1024} MB")
        message = out.get("message")
        assert message is not None, size
        assert message.count(NESTING) == 1, (size, message[:400])
        # Bounded work: a refusal takes seconds and well under a gigabyte.
        assert out["peak_kb"] < 1024 * 1024, (size, out["peak_kb"])


def test_a_deep_programs_ir_reads_back_and_runs_the_same(record_property):
    # A 130-term sum passes the reader's former depth of 127. (The pretty text grows with the
    # square of the depth: 1,000 terms write 16 MB, 4,096 aggregate terms about 270 MB.)
    for what, value in [("130-term sum", chain(130, "x", " + x")), ("1000-term sum", chain(1000, "x", " + x"))]:
        out, wall = compile_in_child(dict(source=deployment(value)), round_trip=True)
        record_property(what, f"{wall:.2f} s, {out['peak_kb'] // 1024} MB")
        assert "message" not in out, out.get("message", "")[:400]
        assert out["round_trip"] == out["report"]


def tool():
    path = os.environ.get("VORN_CLI")
    if not path or not pathlib.Path(path).exists():
        pytest.skip("the vorn tool is not built (set VORN_CLI)")
    return path


def test_vorn_ir_writes_files_vorn_run_runs(tmp_path):
    workload = tmp_path / "w.vn"
    workload.write_text(WORKLOAD)
    for what, value in [("sum", chain(130, "x", " + x")), ("longer sum", chain(1000, "x", " + x"))]:
        source = tmp_path / f"{what.replace(' ', '_')}.vn"
        source.write_text(deployment(value))
        ir = tmp_path / f"{what.replace(' ', '_')}.json"
        with open(ir, "w") as out:
            done = subprocess.run([tool(), "ir", source, "--workload", workload, "--horizon", "5", "--seed", "7"],
                                  stdout=out, stderr=subprocess.PIPE, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        ran = subprocess.run([tool(), "run", ir, "--json"], capture_output=True, text=True, timeout=600)
        assert (ran.returncode, ran.stderr) == (0, ""), ran.stderr[:400]
        direct = subprocess.run([tool(), "run", source, "--workload", workload, "--horizon", "5", "--seed", "7",
                                 "--json"], capture_output=True, text=True, timeout=600)
        assert direct.returncode == 0, direct.stderr[:400]
        assert ran.stdout == direct.stdout
    # Past the limit: the tool reports the one message and exits 1, not a crash.
    source = tmp_path / "deep.vn"
    source.write_text(deployment(chain(12_000, "x", " + x")))
    done = subprocess.run([tool(), "ir", source, "--workload", workload], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 1, done.stderr[:400]
    assert done.stderr.count(NESTING) == 1
