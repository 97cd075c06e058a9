"""Deep programs under an address-space limit (`RLIMIT_AS`), where the stack a deep walk needs
may not be had: from Python and from `vorn`, alone and beside three threads running a shallow
program, a program 2,000, 3,000 or 9,990 levels deep ends with its result or with the one refusal
that says how much stack the work reached (Python: `MemoryError`; `vorn`: exit 1), never with a
signal."""

import os
import resource
import subprocess
import sys

import pytest

from deep_texts import REFUSAL, WORKLOAD, deployment, nested
from test_cli import tool

# The limits: one too tight for the stack segments of deep work beside the interpreter and three
# threads' stacks (about a gigabyte, as `ulimit -v 1000000`), and one that leaves room for them
# (four).
LIMITS = [1_000_000 * 1024, 4_000_000 * 1024]


def deep_deployment(depth):
    return deployment(nested(depth, "(", "x", ")"))


# The child: under the limit given, optionally beside three threads compiling and running a
# shallow program, compiles and runs a program the given levels deep; prints what it ended with.
CHILD = r"""
import resource, sys, threading
import zuveve
limit, depth, beside = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
workload = sys.stdin.read()
shallow = "fn main() {\n  stage s : delay;\n  server (x) {\n    run s (cost(s, 0.001));\n  }\n}\n"
errors = []
def busy():
    try:
        for _ in range(20):
            zuveve.run(zuveve.compile(source=shallow, workload_source=workload, horizon=5.0, seed=1))
    except MemoryError as err:
        errors.append(str(err))
threads = [threading.Thread(target=busy) for _ in range(3 if beside else 0)]
for t in threads:
    t.start()
source = "fn main() {\n  stage s : delay;\n  server (x) {\n    set y = " + "(" * depth + "x" + ")" * depth + ";\n    run s (cost(s, 0.001 + 0 * y));\n  }\n}\n"
try:
    program = zuveve.compile(source=source, workload_source=workload, horizon=5.0, seed=7)
    zuveve.run(program)
    del program
    print("result")
except MemoryError as err:
    print("refused: " + str(err))
for t in threads:
    t.join()
for e in errors:
    print("refused beside: " + e)
"""


def python_child(limit, depth, beside):
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", CHILD, str(limit), str(depth), "1" if beside else "0"],
                          input=WORKLOAD, capture_output=True, text=True, timeout=300, env=env)
    return done


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("depth", [2_000, 3_000, 9_990])
@pytest.mark.parametrize("beside", [False, True])
def test_python_ends_with_a_result_or_the_refusal(limit, depth, beside):
    done = python_child(limit, depth, beside)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    lines = done.stdout.splitlines()
    assert lines, done.stderr[-2000:]
    assert lines[0] == "result" or REFUSAL.fullmatch(lines[0].removeprefix("refused: ")), lines[0]
    for line in lines[1:]:
        assert REFUSAL.fullmatch(line.removeprefix("refused beside: ")), line


def test_python_refuses_when_no_deep_stack_fits():
    # Under a limit well above what the interpreter holds (about 21 MiB) but below that and the
    # stack the deep program's compile grows to (some 60 MiB), the program cannot have its stack:
    # the refusal, with the stack it reached, and the process lives on.
    limit = 60_000 * 1024
    done = python_child(limit, 9_990, False)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    line = done.stdout.splitlines()[0]
    assert line.startswith("refused: "), line
    assert REFUSAL.fullmatch(line.removeprefix("refused: ")), line


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("depth", [2_000, 3_000, 9_990])
def test_the_tool_ends_with_a_result_or_the_refusal(tmp_path, limit, depth):
    deployment_path = tmp_path / "deep.vn"
    deployment_path.write_text(deep_deployment(depth))
    workload_path = tmp_path / "w.vn"
    workload_path.write_text(WORKLOAD)

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    done = subprocess.run([str(tool()), "run", str(deployment_path), "--workload", str(workload_path),
                           "--horizon", "5", "--seed", "7"], capture_output=True, text=True, timeout=300,
                          preexec_fn=limited)
    assert done.returncode in (0, 1), (done.returncode, done.stderr[-2000:])
    if done.returncode == 1:
        assert REFUSAL.fullmatch(done.stderr.strip()), done.stderr
