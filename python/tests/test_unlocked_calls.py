"""The module's calls work without the interpreter lock: while one waits on a FIFO or compiles a
long text, Python's other threads go on, and calls on several threads are in progress at once. A
call from the main thread runs there, starting no thread of its own, and still lets Python run
its signal handlers while it works."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import zuveve
from children import grown
from conftest import DATA, REPO

CHAT = REPO / "examples" / "chat"
MM1 = REPO / "bench" / "mm1.json"

# Calls that read their main input from a FIFO; each is shown on the path `{path}`, and its
# result as text. The call on the FIFO must give what the call on the file written into the FIFO
# (`file`) gives.
FIFO_CALLS = {
    "read_trace": {"call": "repr(zuveve.read_trace({path}))", "file": DATA / "two_sessions.csv"},
    "compile": {"call": "zuveve.compile({path}, workload={workload!r}, horizon=60).to_json()",
                "file": CHAT / "deployment.vn"},
    "draw": {"call": "zuveve.draw({path}, workload={workload!r}, format='svg')",
             "file": CHAT / "deployment.vn"},
}

# Two threads each call on a FIFO of their own. Opening a FIFO for writing without blocking fails
# until a reader has it open, so once both opens below succeed, both calls are inside the module,
# each waiting for its FIFO's text. Meanwhile this (main) thread goes round a short loop; then it
# writes the texts, and both calls end. A call that kept the lock while it waited would stop this
# thread before its first open: the child would never finish. Every wait is bounded.
FIFO_CHILD = textwrap.dedent("""
    import errno, os, sys, threading, time
    import zuveve

    fifos, text = sys.argv[1:3], open(sys.argv[3]).read()
    results = [None, None]

    def call(i):
        results[i] = {call}

    threads = [threading.Thread(target=call, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    writers = []
    deadline = time.monotonic() + 30
    for fifo in fifos:
        while True:
            try:
                writers.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                break
            except OSError as e:
                if e.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.001)
    ticks = 0
    for _ in range(20):
        ticks += 1
        time.sleep(0.005)
    print("ticks", ticks, "waiting", sum(t.is_alive() for t in threads), flush=True)
    for w in writers:
        os.set_blocking(w, True)
        os.write(w, text.encode())
        os.close(w)
    for t in threads:
        t.join(30)
    print("same", [r == {same} for r in results], flush=True)
""")


@pytest.mark.parametrize("name", FIFO_CALLS)
def test_the_main_thread_goes_on_while_two_threads_wait_on_fifos(name, tmp_path):
    case = FIFO_CALLS[name]
    fifos = [tmp_path / "a", tmp_path / "b"]
    for f in fifos:
        os.mkfifo(f)
    workload = str(CHAT / "workload.vn")
    script = FIFO_CHILD.format(call=case["call"].format(path="fifos[i]", workload=workload),
                               same=case["call"].format(path=repr(str(case["file"])), workload=workload))
    try:
        child = subprocess.run([sys.executable, "-c", script, *map(str, fifos), str(case["file"])],
                               capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired:
        pytest.fail("the child never finished: a call kept the interpreter lock while it waited")
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["ticks 20 waiting 2", "same [True, True]"]


def large_text(n):
    """A deployment of `n` pools and stages, each with a `let` reading the one before."""
    lines = ["fn main() {\n  let c0 = 1;\n"]
    lines += [f"  let c{i} = c{i - 1} + 1;\n" for i in range(1, n)]
    for i in range(n):
        lines.append(f"  pool p{i} {{ cap (8 + c{i}); }}\n  stage s{i} : fifo(2);\n")
    lines.append("  server (x) {\n")
    lines += [f"    hold p{i} (cost(p{i}, 1)) {{ run s{i} (cost(s{i}, 0.002 + c{i} / 1000)); }}\n" for i in range(n)]
    lines.append("  }\n}\n")
    return "".join(lines)


def test_the_main_thread_goes_on_while_a_thread_compiles_a_large_text():
    workload = "workload {\n  arrive poisson (2);\n  init { set x = 1; }\n  send (x);\n  session { turn; }\n}\n"

    def attempt(n):
        text = large_text(n)
        expected = zuveve.compile(source=text, workload_source=workload, horizon=5).to_json()
        # Timings on a shared machine vary: a few attempts; a compile that held the lock would
        # leave this thread no tick at all while it went on, in every attempt.
        for _ in range(5):
            span, out = [], []

            def compile_it():
                span.append(time.monotonic())
                out.append(zuveve.compile(source=text, workload_source=workload, horizon=5))
                span.append(time.monotonic())

            worker = threading.Thread(target=compile_it)
            ticks = []
            worker.start()
            while worker.is_alive():
                ticks.append(time.monotonic())
                time.sleep(0.002)
            worker.join()
            assert out[0].to_json() == expected
            during = [t for t in ticks if span[0] < t < span[1]]
            took = span[1] - span[0]
            if took < 0.05:
                return None  # too short to tell: a larger text
            # At 2 ms a tick, a free thread ticks hundreds of times a second; a fifth of that
            # holds on a loaded machine.
            if len(during) >= 0.2 * took / 0.002:
                return True
        pytest.fail(f"{len(during)} ticks of this thread during a compile of {took:.3f} s")

    # from 4,000 pools and stages, doubling, to 16,000 (well within the tokens a text may hold)
    grown(attempt, 4000, 16_000, "pools of a text compiled for long")


# A run from the main thread while a timer signal fires every 20 ms: its handler, which Python
# runs on the main thread only when the work looks for signals, counts the process's threads.
# The run goes on on the calling thread, so no thread is added; the handler runs while the run
# goes on; and a handler that returns leaves the run's result as it would be without it.
TIMER_CHILD = textwrap.dedent("""
    import json, os, signal, sys, time
    import zuveve

    program = zuveve.compile(sys.argv[1], arrivals=int(sys.argv[2]), horizon=1e15)
    quiet = zuveve.run(program).json()
    threads = []
    signal.signal(signal.SIGALRM, lambda *_: threads.append(len(os.listdir("/proc/self/task"))))
    before = len(os.listdir("/proc/self/task"))
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
    start = time.monotonic()
    report = zuveve.run(program).json()
    took = time.monotonic() - start
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(json.dumps({"before": before, "counts": sorted(set(threads)), "calls": len(threads),
                      "took": took, "same": report == quiet}), flush=True)
""")


def test_a_run_from_the_main_thread_starts_no_thread_and_lets_handlers_run():
    def attempt(arrivals):
        child = subprocess.run([sys.executable, "-c", TIMER_CHILD, str(MM1), str(arrivals)],
                               capture_output=True, text=True, timeout=120)
        assert child.returncode == 0, child.stderr
        seen = json.loads(child.stdout)
        assert seen["same"], seen
        return seen if seen["took"] >= 0.3 else None

    # arrivals from 200,000, four times more each time, to some 200 million (a run's memory does
    # not grow with them)
    seen, _ = grown(attempt, 200_000, 204_800_000, "arrivals of a run long enough", factor=4)
    assert seen["counts"] == [seen["before"]], seen
    # About one call per 20 ms of the run; a run that never looked would give none.
    assert seen["calls"] >= 0.25 * seen["took"] / 0.02, seen
