"""Ctrl-C stops a run: `zuveve.run` raises KeyboardInterrupt soon after SIGINT, and the `vorn` tool
exits 130 leaving no file half-written. Both are driven in a child process on the M/M/1 benchmark
with an arrival limit far beyond what the test waits for."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from children import blocked, busy, grown, stop_while_working
from conftest import CAUGHT, DEFAULT_IS_IGNORE, REPO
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
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    # the interpreter still works: a short run after the interrupted one
    report = zuveve.run(zuveve.compile(sys.argv[1], arrivals=100, horizon=1e15))
    print("after", report.arrivals, flush=True)
""")


def interrupted(args, until=busy(0.3), **kwargs):
    """Starts Python on `args`, waits for its "ready" line and until it works, sends it SIGINT and
    waits for it: how it ended (`children.Stopped`)."""
    return stop_while_working([sys.executable, *args], signal.SIGINT, ready=True, until=until, **kwargs)


def test_sigint_interrupts_a_python_run():
    stop = interrupted(["-c", CHILD, str(MM1), str(ARRIVALS)])
    assert stop.code == 0, stop.err
    lines = stop.lines
    assert lines[0].split()[0] == "interrupted", lines
    assert float(lines[0].split()[1]) - stop.sent < PROMPT
    assert lines[1] == "after 100"


def test_sigint_stops_the_tool_and_leaves_its_files(tmp_path):
    files = {name: tmp_path / name for name in ("out.txt", "dump.csv", "log.json")}
    for name, path in files.items():
        path.write_text(f"prior {name}\n")
    args = [tool(), "run", MM1, "--arrivals", ARRIVALS, "--horizon", "1e15",
            "--out", files["out.txt"], "--dump", files["dump.csv"], "--log", files["log.json"]]
    stop = stop_while_working(args, signal.SIGINT, until=busy(0.3))
    assert not stop.early, "the run ended before the signal"
    assert (stop.code, stop.out, stop.err) == (130, "", "the run was interrupted\n")
    assert stop.latency < 5.0
    for name, path in files.items():
        assert path.read_text() == f"prior {name}\n"
    assert sorted(os.listdir(tmp_path)) == sorted(files)


# Calls that read or compile for a long time, or wait for a FIFO nobody writes to. Each runs in a
# child that prints "ready", is sent SIGINT a moment later, and must print how soon the call raised
# KeyboardInterrupt. {fifo} is a FIFO the test makes.
LONG_CALLS = {
    "compile of a long text": "zuveve.compile(source=text, horizon=1)",
    "compile of a FIFO": "zuveve.compile({fifo!r}, horizon=1)",
    "compile of a workload FIFO": "zuveve.compile(source='fn main() {{}}', workload={fifo!r}, horizon=1)",
    "draw of a FIFO": "zuveve.draw({fifo!r})",
    "draw of a long text": "zuveve.draw(source=text)",
    "read_trace of a FIFO": "zuveve.read_trace({fifo!r})",
    "from_json of a long text": "zuveve.Program.from_json(text)",
    "run reading its trace from a FIFO": ("zuveve.run(zuveve.compile({trace_program!r}, workload={workload!r}, "
                                          "trace={fifo!r}, horizon=60))"),
}

# The long texts are made before the child says it is ready, so that the signal lands in the call:
# short comment lines before a program, each a piece of trivia for the lexer to pass, and an IR text
# of many strings (refused once read whole). Their sizes grow from the first, doubling, until the
# call still works when the signal comes, at most to the last (a few hundred MB of text). Each has
# the line the child prints when the call ends before the signal.
PRELUDES = {
    "compile of a long text": ("text = '// c\\n' * {size} + 'fn main() {{}}'", 2_500_000, 80_000_000, "finished"),
    "draw of a long text": ("text = '// c\\n' * {size} + 'fn main() {{}}'", 2_500_000, 80_000_000, "finished"),
    "from_json of a long text": ("text = '{{\"version\": 14, \"attrs\": [' + ','.join(['\"a\"'] * {size}) + ']}}'",
                                 500_000, 8_000_000, "refused IR: missing field `attr_types`"),
}

CALL_CHILD = textwrap.dedent("""
    import sys, time
    import zuveve
    {prelude}
    print("ready", flush=True)
    # The outer try also catches a KeyboardInterrupt raised as the call ended, before its outcome
    # was printed: a signal may come as the call returns or is refused.
    try:
        try:
            {call}
        except ValueError as refused:
            print("refused", str(refused).split(" at ")[0], flush=True)
        else:
            print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    # later calls still work, and still see Ctrl-C
    print("after", zuveve.run(zuveve.compile(source="fn main() {{}}", horizon=1)).arrivals, flush=True)
""")


@pytest.fixture(scope="module")
def long_inputs():
    return {"trace_program": str(REPO / "examples" / "trace" / "deployment.vn"),
            "workload": str(REPO / "examples" / "trace" / "workload.vn")}


@pytest.mark.parametrize("name", LONG_CALLS)
def test_sigint_ends_long_reads_and_compiles(name, long_inputs, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    call = LONG_CALLS[name].format(fifo=str(fifo), **long_inputs)

    def attempt(size):
        prelude = PRELUDES[name][0].format(size=size) if size else ""
        stop = interrupted(["-c", CALL_CHILD.format(prelude=prelude, call=call)],
                           until=busy(0.1) if size else blocked())
        if size and stop.lines[:1] == [PRELUDES[name][3]]:
            return None  # the call ended before the signal, which may have come as the child ended
        assert stop.code == 0, stop.err
        return stop

    if name in PRELUDES:
        stop, _ = grown(attempt, *PRELUDES[name][1:3], f"the text of {name} when the signal came")
    else:
        stop = attempt(0)
        assert stop, "the call ended before the signal"
    lines = stop.lines
    assert lines[0].split()[0] == "interrupted", lines
    assert float(lines[0].split()[1]) - stop.sent < PROMPT
    assert lines[1] == "after 0"


# `read_trace` of a long trace, interrupted at several points of the call: while it reads the file
# and while it makes the lists of the result. The trace grows until one call takes `TRACE_LONG`
# seconds; Ctrl-C must then land within a small part of that call's processor time wherever it
# comes, counted in the child's own processor time, which a machine busier than when the call was
# timed does not stretch as it stretches the clock's.
TRACE_LONG = 1.5
TRACE_PROMPT = 0.25  # of the call's time

TIMED_CHILD = textwrap.dedent("""
    import json, sys, time
    import zuveve
    took = []
    for _ in range(2):
        start, cpu = time.monotonic(), time.process_time()
        sessions = zuveve.read_trace(sys.argv[1])
        took.append((time.monotonic() - start, time.process_time() - cpu))
        del sessions
    print(json.dumps(min(took)))
""")

TRACE_CHILD = textwrap.dedent("""
    import sys, time
    import zuveve
    print("ready", flush=True)
    try:
        sessions = zuveve.read_trace(sys.argv[1])
        print("finished", len(sessions), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), time.process_time(), flush=True)
    print("after", zuveve.read_trace(sys.argv[2]) == [[(1.0, 2.0, 0.5, 0.0)]], flush=True)
""")


@pytest.fixture(scope="module")
def long_trace(tmp_path_factory):
    """A trace that one `read_trace` takes `TRACE_LONG` seconds to read, with that call's wall and
    processor seconds (the fewer of two calls)."""
    folder = tmp_path_factory.mktemp("long_trace")

    def attempt(sessions):
        path = folder / "trace.csv"
        with open(path, "w") as f:
            f.write("session,turn,new,out,think\n")
            f.writelines(f"{i},{t},{100 + i % 7},{20 + t},0.5\n" for i in range(sessions) for t in (1, 2))
        done = subprocess.run([sys.executable, "-c", TIMED_CHILD, str(path)], capture_output=True, text=True,
                              timeout=600)
        assert done.returncode == 0, done.stderr[-2000:]
        wall, cpu = json.loads(done.stdout)
        return (path, wall, cpu) if wall >= TRACE_LONG else None

    (path, wall, cpu), _ = grown(attempt, 100_000, 3_200_000, "sessions of a trace read for long")
    small = folder / "small.csv"
    small.write_text("1,1,1,2,0.5\n")
    return path, small, wall, cpu


@pytest.mark.parametrize("part", [0.2, 0.5, 0.8])
def test_sigint_lands_soon_at_every_point_of_a_long_read_trace(long_trace, part):
    path, small, wall, cpu = long_trace
    stop = interrupted(["-c", TRACE_CHILD, path, small], until=busy(part * cpu))
    assert stop.code == 0, stop.err
    lines = stop.lines
    assert lines[0].split()[0] == "interrupted", (lines, wall, cpu)
    assert float(lines[0].split()[2]) - stop.sent_cpu < TRACE_PROMPT * cpu, (lines, stop.sent_cpu, wall, cpu)
    assert lines[1] == "after True"


# A drawing that follows many paths: a nest of `while`s, each level choosing, setting an attribute
# and holding a pool. Ctrl-C while it is drawn raises KeyboardInterrupt as promptly as in a run;
# a drawing made before the signal arrives is a drawing, and either way the process lives on.
NEST = ("fn main() {\n  pool p { cap 100; }\n  stage s : delay;\n  server (x) {\n"
        + "while (x > 0) {\nchoose k in 2 by (x);\nset y = k;\nhold p (cost(p, 1)) {\nrun s (cost(s, 0.001));\n" * 100
        + "run s (cost(s, 0.001));\n" + "}\n}\n" * 100 + "  }\n}\n")

DRAW_CHILD = textwrap.dedent("""
    import sys, time
    import zuveve
    text, workload = sys.argv[1], sys.argv[2]
    print("ready", flush=True)
    # "finished" is printed inside the try: a KeyboardInterrupt raised as the drawing ended is caught too.
    try:
        drawn = zuveve.draw(source=text, workload_source=workload)
        print("finished", time.monotonic(), drawn.startswith("%"), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    print("after", zuveve.draw(source="fn main() {}").startswith("%"), flush=True)
""")


def test_sigint_during_a_long_drawing():
    from deep_texts import WORKLOAD
    stop = interrupted(["-c", DRAW_CHILD, NEST, WORKLOAD], until=busy(0.2))
    assert stop.code == 0, stop.err
    lines = stop.lines
    outcome, when = lines[0].split()[0], float(lines[0].split()[1])
    assert outcome in ("interrupted", "finished"), lines
    if outcome == "finished":
        assert lines[0].split()[2] == "True"
    # Interrupted, or drawn before the signal could stop it: never long after it.
    assert stop.early or when - stop.sent < PROMPT, lines
    assert lines[1] == "after True"


def test_run_from_del_at_shutdown():
    # At shutdown the interpreter may already have dropped modules the call would import.
    script = textwrap.dedent(f"""
        import zuveve
        class Late:
            def __init__(self):
                self.run = zuveve.run
                self.compile = zuveve.compile
                self.program = zuveve.compile({str(REPO / "examples" / "replicas.json")!r})
            def __del__(self):
                print("ran", self.run(self.program).arrivals, flush=True)
                print("compiled", type(self.compile(source="fn main() {{}}", horizon=1)).__name__, flush=True)
        late = Late()
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "ran 40\ncompiled Program\n"


# A run on another thread, waiting for its trace on a FIFO, while the main thread waits for it:
# Ctrl-C interrupts the main thread's wait at once, and the run, which looks for no signal, goes
# on; once the trace is written, it ends with the report it gives when it reads the file.
WORKER_CHILD = textwrap.dedent("""
    import sys, threading, time
    import zuveve
    program = zuveve.compile(sys.argv[1], trace=sys.argv[2])
    reports, done = [], threading.Event()

    def go():
        reports.append(zuveve.run(program).json())
        done.set()

    # An event, not `join`: a join that KeyboardInterrupt cut short returns at once ever after.
    threading.Thread(target=go).start()
    print("ready", flush=True)
    try:
        done.wait(60)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    with open(sys.argv[2], "w") as fifo:
        fifo.write(open(sys.argv[3]).read())
    done.wait(60)
    print("same", reports == [zuveve.run(zuveve.compile(sys.argv[1], trace=sys.argv[3])).json()], flush=True)
""")


def test_sigint_leaves_a_run_on_another_thread_alone(data, tmp_path):
    fifo = tmp_path / "trace.csv"
    os.mkfifo(fifo)
    args = ["-c", WORKER_CHILD, str(data / "replay.json"), str(fifo), str(data / "two_sessions.csv")]
    stop = interrupted(args, until=blocked())
    assert stop.code == 0, stop.err
    lines = stop.lines
    assert lines[0].split()[0] == "interrupted", lines
    assert float(lines[0].split()[1]) - stop.sent < PROMPT
    assert lines[1] == "same True"


def signal_masks(status):
    """The signals a process's /proc status lists as ignored and as blocked."""
    fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
    return [{n for n in range(1, 65) if int(fields[name], 16) >> (n - 1) & 1} for name in ("SigIgn", "SigBlk")]


def test_children_start_with_default_signal_dispositions():
    # whatever the suite was started ignoring or blocking (nohup, a background job), its children
    # start with the defaults: a program, and Python, which would keep an ignored SIGINT ignored
    ignored, held = signal_masks(subprocess.run(["cat", "/proc/self/status"], capture_output=True, text=True,
                                                timeout=60).stdout)
    assert not ignored & (CAUGHT | DEFAULT_IS_IGNORE) and not held & (CAUGHT | DEFAULT_IS_IGNORE), (ignored, held)
    script = ("import signal; print(signal.getsignal(signal.SIGINT) is signal.default_int_handler, "
              "all(signal.getsignal(s) == signal.SIG_DFL for s in (signal.SIGHUP, signal.SIGTERM, signal.SIGQUIT)))")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.stdout, done.stderr) == ("True True\n", "")
