"""A chain of pools that spill into one another, as long as the program makes it: the first pool
keeps each session's unit cached, and each piece it evicts spills down the chain as far as the
pools are full. The run ends with its report from `vorn` under `ulimit -s 512` and from Python on a
thread with a 512 KiB stack, never with a signal, and the two reports are the same.

The counts follow the chain's own arithmetic. A pool after the first has a cap of 1 and makes room
only for what it is about to take in, so it keeps two units (one above its cap until its next
eviction): of the pieces it receives it evicts, and passes on, all but the first two."""

import json
import os
import resource
import subprocess
import sys

import pytest

from test_cli import tool

KIB = 1024
TIMEOUT = 300
HORIZON = "25"

WORKLOAD = """workload {
  arrive poisson (100);
  turn { set n = 1; }
  send (n);
  session { turn; }
}
"""


def chain(pools):
    """The deployment: pool p0 (cap 4) spills into p1, each pI (cap 1) into pI+1."""
    lines = ["fn main() {", "  stage s : fifo;", "  stage gpu : fifo;",
             "  pool p0 { cap 4; spill p1 via s (0) when (1); }"]
    for i in range(1, pools):
        spill = f" spill p{i + 1} via s (0) when (1);" if i + 1 < pools else ""
        lines.append(f"  pool p{i} {{ cap 1;{spill} }}")
    lines.append("  server (n) { hold p0 (cost(p0, 1)) { run gpu (cost(gpu, 0.001)); } cache (cost(p0, 1)); }")
    lines.append("}")
    return "\n".join(lines) + "\n"


def signalled(code):
    """The signal that ended a child (negative status), or that a shell reported (128 + N)."""
    return -code if code < 0 else code - 128 if code > 128 else None


def tool_report(tmp_path, pools):
    """`vorn run --json` under `ulimit -s 512`: the report's JSON text."""
    deployment = tmp_path / "chain.vn"
    deployment.write_text(chain(pools))
    workload = tmp_path / "workload.vn"
    workload.write_text(WORKLOAD)

    def small_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (512 * KIB, resource.RLIM_INFINITY))

    done = subprocess.run([str(tool()), "run", str(deployment), "--workload", str(workload), "--horizon", HORIZON,
                           "--json"], capture_output=True, text=True, timeout=TIMEOUT, preexec_fn=small_stack)
    assert signalled(done.returncode) is None, (done.returncode, done.stderr[-2000:])
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip()


# The Python child: compiles and runs the chain on a thread with a 512 KiB stack and prints the
# report's JSON.
CHILD = r"""
import sys, threading
import zuveve
source, workload = sys.stdin.read().split("\0")
out = {}
def work():
    program = zuveve.compile(source=source, workload_source=workload, horizon=float(sys.argv[1]), seed=1)
    out["json"] = zuveve.run(program).json()
threading.stack_size(512 * 1024)
worker = threading.Thread(target=work)
worker.start()
worker.join()
print(out["json"], flush=True)
"""


def python_report(pools):
    done = subprocess.run([sys.executable, "-c", CHILD, HORIZON], input=chain(pools) + "\0" + WORKLOAD,
                          capture_output=True, text=True, timeout=TIMEOUT, env=dict(os.environ))
    assert signalled(done.returncode) is None, (done.returncode, done.stderr[-2000:])
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip()


@pytest.mark.parametrize("pools", [1_000, 4_096])
def test_spill_chain_runs_on_small_stacks(tmp_path, pools):
    from_tool = tool_report(tmp_path, pools)
    assert python_report(pools) == from_tool

    rows = {row["name"]: row for row in json.loads(from_tool)["pools"]}
    first = rows["p0"]
    assert first["spills"] > 0
    assert first["evicted_entries"] == first["evicted_units"] == first["spills"]
    received = first["spills"]
    reached = 0
    for i in range(1, pools):
        row = rows[f"p{i}"]
        passed = max(received - 2, 0)
        assert (row["evicted_entries"], row["evicted_units"]) == (passed, passed), f"p{i}"
        assert row["spills"] == (passed if i + 1 < pools else 0), f"p{i}"
        if received > 2:
            reached = i
        received = passed
    # The cascade goes hundreds of pools deep.
    assert reached >= 500
