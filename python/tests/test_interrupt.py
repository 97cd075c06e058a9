"""Ctrl-C stops a run: `zuveve.run` raises KeyboardInterrupt soon after SIGINT, and the `vorn` tool
exits 130 leaving no file half-written. Both are driven in a child process on the M/M/1 benchmark
with an arrival limit far beyond what the test waits for."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import REPO
from test_cli import tool

MM1 = REPO / "bench" / "mm1.json"
ARRIVALS = 200_000_000

# Waits for SIGINT on a shared machine: the run must stop within about 0.1 s; this leaves room
# for a loaded scheduler without passing a run that ignores the signal.
PROMPT = 0.5

CHILD = textwrap.dedent("""
    import sys, time
    import zuveve
    program = zuveve.compile(sys.argv[1], arrivals=int(sys.argv[2]), horizon=1e15)
    print("ready", flush=True)
    try:
        zuveve.run(program)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    else:
        print("finished", flush=True)
    # the interpreter still works: a short run after the interrupted one
    report = zuveve.run(zuveve.compile(sys.argv[1], arrivals=100, horizon=1e15))
    print("after", report.arrivals, flush=True)
""")


def test_sigint_interrupts_a_python_run():
    env = dict(os.environ)
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(MM1), str(ARRIVALS)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(1.0)
        assert child.poll() is None, "the run ended before the signal"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    lines = out.splitlines()
    assert lines[0].split()[0] == "interrupted", out
    assert float(lines[0].split()[1]) - sent < PROMPT
    assert lines[1] == "after 100"


def test_sigint_stops_the_tool_and_leaves_its_files(tmp_path):
    files = {name: tmp_path / name for name in ("out.txt", "dump.csv", "log.json")}
    for name, path in files.items():
        path.write_text(f"prior {name}\n")
    args = [str(tool()), "run", str(MM1), "--arrivals", str(ARRIVALS), "--horizon", "1e15",
            "--out", files["out.txt"], "--dump", files["dump.csv"], "--log", files["log.json"]]
    child = subprocess.Popen(list(map(str, args)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(1.0)
        assert child.poll() is None, "the run ended before the signal"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out, err) == (130, "", "the run was interrupted\n")
    assert took < 5.0
    for name, path in files.items():
        assert path.read_text() == f"prior {name}\n"
    assert sorted(os.listdir(tmp_path)) == sorted(files)
