"""`run` releases the interpreter lock: runs in several threads proceed at once, and other calls
are not blocked by them. Timings on a shared machine vary, so each check gets a few attempts; a
run that held the lock would fail every one of them."""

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
    """Runs `program` in n threads at once; returns the threads, each one's (start, end, CPU
    seconds) and the reports."""
    barrier = threading.Barrier(n)
    spans = [None] * n
    reports = [None] * n

    def go(i):
        barrier.wait()
        cpu = time.thread_time()
        start = time.perf_counter()
        if before:
            before(i)
        reports[i] = zuveve.run(program)
        spans[i] = (start, time.perf_counter(), time.thread_time() - cpu)

    threads = [threading.Thread(target=go, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    return threads, spans, reports


def test_two_runs_overlap_in_time(program):
    for _ in range(ATTEMPTS):
        threads, spans, reports = in_threads(program, 2)
        for t in threads:
            t.join()
        assert reports[0].json() == reports[1].json()
        # The two threads computed for clearly longer than the time both took together: they ran
        # at the same time. While one of them held the lock the other would wait, and the sum
        # could not pass the time taken.
        wall = max(e for _, e, _ in spans) - min(s for s, _, _ in spans)
        cpu = sum(c for _, _, c in spans)
        if cpu >= 1.3 * wall:
            return
    pytest.fail(f"two runs computed {cpu:.3f} s in {wall:.3f} s")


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
        window = (max(s for s, _, _ in spans), min(e for _, e, _ in spans))
        during = sum(1 for t in done if window[0] < t < window[1])
        if window[1] - window[0] >= 0.1 and during >= 0.25 * pace * (window[1] - window[0]):
            return
    pytest.fail(f"{during} compilations while the runs went on, at {pace:.0f} per second alone")
