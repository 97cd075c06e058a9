"""`run` releases the interpreter lock: runs in several threads proceed at once, and other calls
are not blocked by them. Timings on a shared machine vary, so each timed check gets a few
attempts; a run that held the lock would fail every one of them."""

import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import zuveve

ATTEMPTS = 5


@pytest.fixture(scope="module")
def program():
    """The chat program with an arrival limit that makes one run take about 0.3 s."""
    from conftest import DATA
    arrivals = 5000
    for _ in range(8):
        candidate = zuveve.compile(DATA / "chat.json", horizon=1e12, arrivals=arrivals)
        took = timed(lambda: zuveve.run(candidate))
        if took >= 0.3:
            return candidate
        arrivals = int(arrivals * min(16.0, 0.6 / max(took, 1e-4)))
    pytest.skip("cannot make a run last long enough")


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def in_threads(program, n, before=None):
    """Runs `program` in n threads at once; returns the threads, each one's (start, end) and the
    reports."""
    barrier = threading.Barrier(n)
    spans = [None] * n
    reports = [None] * n

    def go(i):
        barrier.wait()
        start = time.perf_counter()
        if before:
            before(i)
        reports[i] = zuveve.run(program)
        spans[i] = (start, time.perf_counter())

    threads = [threading.Thread(target=go, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    return threads, spans, reports


# Run in a child interpreter, so that a `run` holding the lock deadlocks the child, not the tests.
# Each run replays a trace read from a named pipe. Opening a pipe for writing waits until a reader
# opens it, and a reader reads until every writer has closed it: once both opens below return,
# both runs are inside `run`, each waiting on its pipe, and neither can end until this thread,
# which needs the lock to go on, writes and closes. Both runs are in progress at once however
# slowly the machine goes; a run that kept the lock while waiting would leave this thread
# stopped, and the child would never finish.
OVERLAP = """
import sys, threading
import zuveve

ir, text, pipes = sys.argv[1], open(sys.argv[2]).read(), sys.argv[3:]
programs = [zuveve.compile(ir, trace=p) for p in pipes]
reports = [None] * len(pipes)

def go(i):
    reports[i] = zuveve.run(programs[i]).json()

threads = [threading.Thread(target=go, args=(i,)) for i in range(len(pipes))]
for t in threads:
    t.start()
writers = [open(p, "w") for p in pipes]
print("both runs waiting on their pipes", flush=True)
for w in writers:
    w.write(text)
    w.close()
for t in threads:
    t.join()
assert reports[0] == reports[1], "the two runs differ"
print(reports[0])
"""


def test_two_runs_overlap_in_time(data, tmp_path):
    pipes = [tmp_path / "a.csv", tmp_path / "b.csv"]
    for p in pipes:
        os.mkfifo(p)
    trace = data / "two_sessions.csv"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(zuveve.__file__).parent)] + [x for x in [env.get("PYTHONPATH")] if x])
    try:
        child = subprocess.run(
            [sys.executable, "-c", OVERLAP, str(data / "replay.json"), str(trace)] + [str(p) for p in pipes],
            env=env, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the two runs never ended: a run kept the interpreter lock while it waited")
    assert child.returncode == 0, child.stderr
    waiting, report = child.stdout.splitlines()
    assert waiting == "both runs waiting on their pipes"
    # Each run read the whole trace from its pipe: the report is that of the file itself.
    assert report == zuveve.run(zuveve.compile(data / "replay.json", trace=str(trace))).json()


def test_compiling_is_not_blocked_by_runs(program, data):
    def compile_one():
        zuveve.compile(data / "chat.json")

    for _ in range(ATTEMPTS):
        start = time.perf_counter()
        alone = 0
        while time.perf_counter() - start < 0.1:
            compile_one()
            alone += 1
        pace = alone / (time.perf_counter() - start)

        started = [threading.Event(), threading.Event()]
        threads, spans, _ = in_threads(program, 2, before=lambda i: started[i].set())
        for e in started:
            e.wait()
        done = []
        while any(t.is_alive() for t in threads):
            compile_one()
            done.append(time.perf_counter())
        for t in threads:
            t.join()
        # While both runs went on, this thread kept compiling at a good part of its own pace; a
        # run that held the lock would have stopped it for the whole of the run.
        window = (max(s for s, _ in spans), min(e for _, e in spans))
        during = sum(1 for t in done if window[0] < t < window[1])
        if window[1] - window[0] >= 0.1 and during >= 0.25 * pace * (window[1] - window[0]):
            return
    pytest.fail(f"{during} compilations while the runs went on, at {pace:.0f} per second alone")
