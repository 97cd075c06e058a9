"""Dropping a program is an entry into the library: it reads the thread's stack limit as it is
then. A deep program compiled on another thread and dropped on the main thread after the main
thread's stack limit was lowered (`RLIMIT_STACK`) is destroyed without overflowing the stack."""

import subprocess
import sys
import textwrap

import pytest

from deep_texts import WORKLOAD, deployment, nested

# A conditional 9,990 levels deep.
DEEP = deployment(nested(9_990, "x > 0 ? x : ", "x"))

# The child: compiles the program on a thread, lowers the main thread's stack limit and drops the
# program there; `keep` first runs a shallow program on the main thread, so that its stack bounds
# are known (and stale) before the limit is lowered.
CHILD = textwrap.dedent("""
    import resource, sys, threading
    import zuveve

    limit, warm = int(sys.argv[1]), sys.argv[2] == "1"
    text, workload = sys.stdin.read(), sys.argv[3]
    if warm:
        zuveve.run(zuveve.compile(source="fn main() {\\n  stage s : delay;\\n  server (x) {\\n"
                                  "    run s (cost(s, 0.001));\\n  }\\n}\\n", workload_source=workload, horizon=1.0))
    held = []
    worker = threading.Thread(target=lambda: held.append(
        zuveve.compile(source=text, workload_source=workload, horizon=1.0)))
    worker.start()
    worker.join(240)
    resource.setrlimit(resource.RLIMIT_STACK, (limit, resource.getrlimit(resource.RLIMIT_STACK)[1]))
    program = held.pop()
    del program
    print("dropped", flush=True)
""")


@pytest.mark.parametrize("limit_kib", [1024, 512, 300])
@pytest.mark.parametrize("warm", [False, True])
def test_a_deep_program_dropped_under_a_lowered_stack_limit(limit_kib, warm):
    done = subprocess.run([sys.executable, "-c", CHILD, str(limit_kib * 1024), "1" if warm else "0", WORKLOAD],
                          input=DEEP, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert done.stdout == "dropped\n"
