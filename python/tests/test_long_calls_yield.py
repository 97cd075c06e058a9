"""Calls that take long give the interpreter lock to Python's other threads: a thread ticking
every millisecond is never kept waiting a tenth of a second while `read_trace` reads a large
trace or `Program.to_json` writes a large program, each grown until it takes half a second or
more."""

import threading
import time

import pytest

import zuveve
from children import grown
from deep_texts import WORKLOAD, chain, deployment

# The longest a ticking thread may wait, and the least a call must take for the wait to tell.
GAP = 0.1
LONG = 0.5
# Timings on a shared machine vary: a few attempts; a call that held the lock throughout would
# keep the ticking thread waiting as long as it took, in every attempt.
ATTEMPTS = 8


def longest_gap(call):
    """How long `call()` took, and the longest a thread ticking meanwhile went without a tick."""
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.02)
    start = time.monotonic()
    result = call()
    end = time.monotonic()
    stop.set()
    ticker.join(10)
    # Freeing a large result is the caller's work, not the call's: it comes after.
    del result
    assert not ticker.is_alive()
    during = [start] + [t for t in ticks if start < t < end] + [end]
    return end - start, max(b - a for a, b in zip(during, during[1:]))


def check_gaps(make, first, bound, what):
    """Calls `make(size)()` with a thread ticking meanwhile, growing the input from `first` (doubling,
    at most to `bound`) while a call takes less than `LONG`; passes once a call that took `LONG` or
    more left no gap of `GAP`, fails when `ATTEMPTS` such calls all did."""
    seen = []

    def attempt(size):
        call = make(size)
        for _ in range(ATTEMPTS):
            took, gap = longest_gap(call)
            seen.append((size, round(took, 3), round(gap, 3)))
            if took < LONG:
                return None
            if gap < GAP:
                return True
        pytest.fail(f"(size, call seconds, longest gap) of each call: {seen}")

    grown(attempt, first, bound, what)


def test_read_trace_lets_other_threads_run(tmp_path):
    def make(sessions):
        path = tmp_path / "trace.csv"
        with open(path, "w") as f:
            f.write("session,turn,new,out,think\n")
            f.writelines(f"{i},{t},{100 + i % 7},{20 + t},0.5\n" for i in range(sessions) for t in (1, 2))
        return lambda: zuveve.read_trace(path)

    # at most a trace of 6.4 million rows, some 125 MB
    check_gaps(make, 100_000, 3_200_000, "sessions of a trace read for long")


def test_to_json_lets_other_threads_run():
    def make(statements):
        value = chain(50, "x", " + x")
        text = deployment(value, before="").replace(
            "    set y = " + value + ";\n", "".join(f"    set y = {value} + {i};\n" for i in range(statements)))
        program = zuveve.compile(source=text, workload_source=WORKLOAD, horizon=1.0)
        return program.to_json

    # at most a JSON text of some 600 MB
    check_gaps(make, 400, 12_800, "statements of a program written for long")
