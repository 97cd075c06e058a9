"""A script that ends while daemon threads are inside the module's calls exits with its own
status: once the interpreter finalizes, such a thread stays where it is rather than being ended
through the module's frames (which would abort the process). The main thread keeps working while
the interpreter finalizes (a `__del__` that runs a program)."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import REPO
from deep_texts import WORKLOAD, deployment, nested

REPLICAS = REPO / "examples" / "replicas.json"
TRACE = REPO / "examples" / "trace" / "trace.csv"

# The child: starts daemon threads each calling the module in a loop, lets them work a moment and
# ends the script. With "late", an object whose `__del__` runs a program on the main thread is
# collected while the interpreter finalizes.
CHILD = textwrap.dedent("""
    import os, sys, threading, time
    import zuveve

    replicas, trace, kinds, workload = sys.argv[1], sys.argv[2], sys.argv[3].split(","), sys.argv[4]
    deep = sys.stdin.read()
    program = zuveve.compile(replicas)
    text = program.to_json()
    calls = {
        "run": lambda: zuveve.run(program),
        "compile": lambda: zuveve.compile(replicas),
        "read_trace": lambda: zuveve.read_trace(trace),
        "draw": lambda: zuveve.draw(program, format="svg"),
        "from_json": lambda: zuveve.Program.from_json(text),
        "to_json": lambda: program.to_json(),
        "deep": lambda: zuveve.compile(source=deep, workload_source=workload, horizon=1.0),
    }
    started = threading.Barrier(len(kinds) + 1)

    def loop(call):
        call()
        started.wait()
        while True:
            call()

    for kind in kinds:
        threading.Thread(target=loop, args=(calls[kind],), daemon=True).start()
    started.wait(60)

    class Late:
        def __del__(self, zuveve=zuveve, program=program, os=os, sys=sys):
            events = zuveve.run(program).events
            os.write(1, f"late {sys.is_finalizing()} {events}\\n".encode())

    if os.environ.get("LATE"):
        late = Late()
        late.cycle = late  # only the collection at finalization frees it
        del late
    time.sleep(0.05)
    print("ended", flush=True)
""")

KINDS = ["run", "compile", "read_trace", "draw", "from_json", "to_json", "deep",
         "run,compile,read_trace,draw,from_json,run"]
EXITS = 10


# A program deep enough that its compile runs on the stack segments deep work moves onto.
DEEP = deployment(nested(5_000, "(", "x", ")"))


# Each kind of call alone and the mix, then the mix and `run` with a `__del__` running late.
CASES = [(kinds, False) for kinds in KINDS] + [(KINDS[-1], True), ("run", True)]


@pytest.mark.parametrize("kinds, late", CASES)
def test_the_script_exits_with_its_status_while_threads_call(kinds, late):
    env = {"LATE": "1"} if late else {}
    children = [subprocess.Popen([sys.executable, "-c", CHILD, str(REPLICAS), str(TRACE), kinds, WORKLOAD],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env={**os.environ, **env})
                for _ in range(EXITS)]
    results = []
    try:
        for child in children:
            out, err = child.communicate(DEEP, timeout=120)
            results.append((child.returncode, out, err))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    for status, out, err in results:
        assert status == 0, (status, err[-2000:])
        assert err == ""
        lines = out.splitlines()
        assert lines[0] == "ended", out
        if late:
            # The main thread ran the program while the interpreter finalized.
            assert len(lines) == 2 and lines[1].startswith("late True "), out
            assert int(lines[1].split()[2]) > 0
        else:
            assert len(lines) == 1, out
