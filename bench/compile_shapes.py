"""How the cost of compiling grows with the size of a program, for many shapes of program: each
shape repeats one item N times, at two sizes (4,000 and 16,000 by default), so that a look-up of
names that costs in proportion to the names already declared shows as a ratio near 16 where a
linear compile gives near 4. Names are padded to one length (`a000123`), so that a name's length
does not grow with N.

Each program is measured in two phases, each the least processor time (user and system) of three
runs of the tool, each reaped with `os.wait4`; each run's peak resident size is shown beside its
time (the tool runs under `/usr/bin/time`, which reads it, so that it does not count the pages
of this script; the exit status of a tool killed by a signal is then 128 + the signal):

- text → IR: `vorn ir P.vn --workload W.vn --horizon 1 [program arguments] --out P.json`;
- IR → check: `vorn ir P.json --out /dev/null`, reading back and validating what the first wrote.

Unless said otherwise, the deployment's server takes `n` and runs one delay stage, and the
workload sends `n` in one turn per session. The tool starts in about 4 ms: a phase that takes
that long reads nothing of the shape, and its ratio is near 1 whatever N is.

The shapes (N repetitions each):

- `let-main`: `let a000123 = 1;` in `fn main`; `let-main-same`: `let a = 1;` (one name, declared
  again and again);
- `let-top`, `let-workload`: the same `let`s at the top of the deployment, and of the workload;
- `observe`: `observe o000123 = n;` in the server; `observe-same`: `observe o = n;`;
- `sets`: `set x000123 = n;` in the server;
- `claims`: `claim c000123 : at end (1);`; `gauges`: `gauge g000123 = 1;`;
- `defs`: `def f000123() { 1 }` before `fn main`, each given `--def=f000123=2`;
- `args`: `let a000123 = args.number("a000123", 1);` in `fn main`, each given `--a000123=123`;
- `server-params`: `server (n, p000000, …)`, the workload sending `send (n, p000000: 1, …)`;
  `server-hidden`: the same parameters `hidden`;
- `server-replies`: `server (n) reply (r000000, …)`, the server setting each (`set r000123 = n;`);
- `device-pools`: `device d000123 { p000123 cap 8; }` with `pool p000123 on d000123 { }`;
- `device-caps`: one device of capacities `c000123 cap 8;`, each held by `pool c000123 on d { }`;
- `device-resources`: one device of time resources `r000123(x) = x;`;
- `engine-caps`: an engine of capacities `c000123 cap 8;`, each held by `pool c000123 on llm { }`;
- `engine-states`: an engine of registers `state s000123 = 0;`;
- `engine-taking`: the same capacities and pools, named `p000123`, and the scheduler's
  `admit waiting` `taking kv (…), p000000 (1), …`;
- `scheduler-lets`: a scheduler whose first statements are `let l000123 = 1;`;
- `queue-marks`: a queue's entry `prefill (x) { run (cost(q, x)); mark m000000; … }`;
- `queues`: `queue q000123 : prefill { serve fifo; prefill (x) { run (cost(q000123, x)); } }`,
  each called by the server (`q000123.prefill (n);`);
- `gateways`: `queue g000123 : gateway { route { choose r in 2 by (1); } }`, called by nothing;
- `def-params`: `def f(x000000, …) { x000000 }`, called once with N arguments;
- `hold-pools`: one device of capacities `p000123 cap 1000;`, each held by `pool p000123 on d { }`,
  and the server's `hold p000000 (cost(p000000, 1)), … { grow p000000 (cost(p000000, 1)); … }`;
- `queue-chain`: `queue q000123 : prefill { serve fifo; prefill (x) { run (cost(q000123, x));
  q000122.prefill (x); } }`, each queue calling the one above it, the server calling the last;
- `engine-pools-queues`: the pools of `engine-caps`, with the gateways of `gateways` declared
  above them;
- `queue-devices`: one queue of devices `device d000123 { }`;
- `entry-branches`: a queue's entry of `set v000123 = x; if (x > 1) { set w = 1; }`;
- `dotted-reads`: a queue's entry of `set v000123 = x;`, the server reading each after the call
  (`set z123 = q.v000123;`);
- `entry-pools`: a queue of pools `pool p000123 { cap 8; }`, its entry holding each
  (`hold p000000 (cost(p000000, x)), … { }`).

    /usr/bin/python3 bench/compile_shapes.py [--against OTHER_VORN] [--sizes A,B] [--runs K]
        [--limit S] [--check-same] [--list] [VORN] [shape ...]

VORN is build/cli/vorn unless given. With `--against`, every program is also compiled by the
other build, and both figures are printed side by side (this build's first). `--sizes` replaces
the two sizes, `--runs` the three runs of each phase (a run past 10 s of processor time is not
repeated), `--limit` the 120 s of wall time a run may take before it is killed and reported.
`--check-same` (with `--against`) times nothing: it compiles every chosen shape once with each
build at the smaller size and compares what the two builds give, byte for byte (the IR written,
standard output, standard error and exit status of both phases); it exits 1 when they differ.
`--list` prints the shapes' names. The texts are written to a temporary folder, removed at the end.
"""

import os
import pathlib
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
# The address space a child may take: past it the child fails with its own message, instead of
# reaching the kernel's OOM killer.
CAP = 6 << 30
# A run that takes more processor time than this is not repeated: its figure is its own.
ONCE = 10.0
WORKLOAD = "workload {\n  arrive poisson (1);\n  init { set n = 1; }\n  send (n);\n  session { turn; }\n}\n"
# Names are padded to this many digits (more when a size asks for more).
WIDTH = 6


def name(prefix, i):
    return f"{prefix}{i:0{WIDTH}d}"


def names(prefix, n):
    return [name(prefix, i) for i in range(n)]


def deployment(items="", body="", head="", params="n", reply=""):
    """A deployment whose server runs one delay stage: `items` in `fn main` before the server,
    `body` in the server after the run, `head` before `fn main`."""
    return (head + "fn main() {\n  stage s : delay;\n" + items + f"  server ({params}){reply} {{\n"
            "    run s (cost(s, n));\n" + body + "  }\n}\n")


def engine(clauses="", lets="", taking="", items=""):
    """A deployment whose server sends every request to one engine."""
    return ("fn main() {\n  device gpu { kv cap 100000; }\n  engine llm on gpu {\n    tokens cap 4096;\n"
            + clauses + "    scheduler {\n" + lets + "      advance running;\n"
            "      admit waiting taking kv (request.input + 1)" + taking + ";\n    }\n"
            "    worker { forward (0.001); }\n  }\n  pool kv on gpu { }\n" + items
            + "  server (n) {\n    llm (n, 1);\n  }\n}\n")


def lines(template, prefix, n, indent="  "):
    return "".join(indent + template.format(name(prefix, i), i) + "\n" for i in range(n))


# Each shape: N to (deployment, workload, program arguments).
def let_main(n):
    return deployment(items=lines("let {} = 1;", "a", n)), WORKLOAD, []


def let_main_same(n):
    return deployment(items="  let a = 1;\n" * n), WORKLOAD, []


def let_top(n):
    return deployment(head=lines("let {} = 1;", "a", n, "")), WORKLOAD, []


def let_workload(n):
    return deployment(), lines("let {} = 1;", "a", n, "") + WORKLOAD, []


def observe(n):
    return deployment(body=lines("observe {} = n;", "o", n, "    ")), WORKLOAD, []


def observe_same(n):
    return deployment(body="    observe o = n;\n" * n), WORKLOAD, []


def sets(n):
    return deployment(body=lines("set {} = n;", "x", n, "    ")), WORKLOAD, []


def claims(n):
    return deployment(items=lines("claim {} : at end (1);", "c", n)), WORKLOAD, []


def gauges(n):
    return deployment(items=lines("gauge {} = 1;", "g", n)), WORKLOAD, []


def defs(n):
    return (deployment(head=lines("def {}() {{ 1 }}", "f", n, "")), WORKLOAD,
            [f"--def={f}=2" for f in names("f", n)])


def args(n):
    return (deployment(head='use "std/args";\n', items=lines('let {0} = args.number("{0}", 1);', "a", n)), WORKLOAD,
            [f"--{a}={i}" for i, a in enumerate(names("a", n))])


def server_params(n, hidden=""):
    params = ", ".join(["n"] + [hidden + p for p in names("p", n)])
    sent = ", ".join(["n"] + [f"{p}: 1" for p in names("p", n)])
    return deployment(params=params), WORKLOAD.replace("send (n)", f"send ({sent})"), []


def server_hidden(n):
    return server_params(n, "hidden ")


def server_replies(n):
    reply = " reply (" + ", ".join(names("r", n)) + ")"
    return deployment(reply=reply, body=lines("set {} = n;", "r", n, "    ")), WORKLOAD, []


def device_pools(n):
    return deployment(items="".join(f"  device {d} {{ {p} cap 8; }}\n  pool {p} on {d} {{ }}\n"
                                    for d, p in zip(names("d", n), names("p", n)))), WORKLOAD, []


def device_caps(n):
    return (deployment(items="  device d {\n" + lines("{} cap 8;", "c", n, "    ") + "  }\n"
                       + lines("pool {} on d {{ }}", "c", n)), WORKLOAD, [])


def device_resources(n):
    return deployment(items="  device d {\n" + lines("{}(x) = x;", "r", n, "    ") + "  }\n"), WORKLOAD, []


def engine_caps(n):
    return engine(clauses=lines("{} cap 8;", "c", n, "    "), items=lines("pool {} on llm {{ }}", "c", n)), WORKLOAD, []


def engine_states(n):
    return engine(clauses=lines("state {} = 0;", "s", n, "    ")), WORKLOAD, []


def engine_taking(n):
    return (engine(clauses=lines("{} cap 8;", "p", n, "    "), taking="".join(f", {p} (1)" for p in names("p", n)),
                   items=lines("pool {} on llm {{ }}", "p", n)), WORKLOAD, [])


def scheduler_lets(n):
    return engine(lets=lines("let {} = 1;", "l", n, "      ")), WORKLOAD, []


def queue_marks(n):
    items = ("  queue q : prefill {\n    serve fifo;\n    prefill (x) {\n      run (cost(q, x));\n"
             + lines("mark {};", "m", n, "      ") + "    }\n  }\n")
    return deployment(items=items, body="    q.prefill (n);\n"), WORKLOAD, []


def queues(n):
    return (deployment(items=lines("queue {0} : prefill {{ serve fifo; prefill (x) {{ run (cost({0}, x)); }} }}", "q", n),
                       body=lines("{}.prefill (n);", "q", n, "    ")), WORKLOAD, [])


def gateways(n):
    return deployment(items=lines("queue {} : gateway {{ route {{ choose r in 2 by (1); }} }}", "g", n)), WORKLOAD, []


def def_params(n):
    xs = names("x", n)
    head = f"def f({', '.join(xs)}) {{ {xs[0]} }}\n"
    return deployment(head=head, body=f"    set v = f({', '.join(['1'] * n)});\n"), WORKLOAD, []


def hold_pools(n):
    ps = names("p", n)
    items = "  device d {\n" + lines("{} cap 1000;", "p", n, "    ") + "  }\n" + lines("pool {} on d {{ }}", "p", n)
    body = ("    hold " + ", ".join(f"{p} (cost({p}, 1))" for p in ps) + " {\n"
            + lines("grow {0} (cost({0}, 1));", "p", n, "      ") + "    }\n")
    return deployment(items=items, body=body), WORKLOAD, []


def queue_chain(n):
    qs = names("q", n)
    items = "".join(f"  queue {q} : prefill {{ serve fifo; prefill (x) {{ run (cost({q}, x));"
                    + (f" {qs[i - 1]}.prefill (x);" if i else "") + " } }\n" for i, q in enumerate(qs))
    return deployment(items=items, body=f"    {qs[-1]}.prefill (n);\n"), WORKLOAD, []


def engine_pools_queues(n):
    return (engine(clauses=lines("{} cap 8;", "c", n, "    "),
                   items=lines("queue {} : gateway {{ route {{ choose r in 2 by (1); }} }}", "g", n)
                   + lines("pool {} on llm {{ }}", "c", n)), WORKLOAD, [])


def queue_devices(n):
    items = ("  queue q : prefill {\n" + lines("device {} {{ }}", "d", n, "    ")
             + "    serve fifo;\n    prefill (x) {\n      run (cost(q, x));\n    }\n  }\n")
    return deployment(items=items, body="    q.prefill (n);\n"), WORKLOAD, []


def entry_branches(n):
    body = lines("set {0} = x; if (x > 1) {{ set w = 1; }}", "v", n, "      ")
    items = ("  queue q : prefill {\n    serve fifo;\n    prefill (x) {\n      run (cost(q, x));\n" + body
             + "    }\n  }\n")
    return deployment(items=items, body="    q.prefill (n);\n"), WORKLOAD, []


def dotted_reads(n):
    items = ("  queue q : prefill {\n    serve fifo;\n    prefill (x) {\n      run (cost(q, x));\n"
             + lines("set {} = x;", "v", n, "      ") + "    }\n  }\n")
    return deployment(items=items, body="    q.prefill (n);\n" + lines("set z{1} = q.{0};", "v", n, "    ")), WORKLOAD, []


def entry_pools(n):
    ps = names("p", n)
    items = ("  queue q : prefill {\n" + lines("pool {} {{ cap 8; }}", "p", n, "    ") + "    serve fifo;\n"
             "    prefill (x) {\n      run (cost(q, x));\n      hold "
             + ", ".join(f"{p} (cost({p}, x))" for p in ps) + " { }\n    }\n  }\n")
    return deployment(items=items, body="    q.prefill (n);\n"), WORKLOAD, []


SHAPES = {"let-main": let_main, "let-main-same": let_main_same, "let-top": let_top, "let-workload": let_workload,
          "observe": observe, "observe-same": observe_same, "sets": sets, "claims": claims, "gauges": gauges,
          "defs": defs, "args": args, "server-params": server_params, "server-hidden": server_hidden,
          "server-replies": server_replies, "device-pools": device_pools, "device-caps": device_caps,
          "device-resources": device_resources, "engine-caps": engine_caps, "engine-states": engine_states,
          "engine-taking": engine_taking, "scheduler-lets": scheduler_lets, "queue-marks": queue_marks,
          "queues": queues, "gateways": gateways, "def-params": def_params, "hold-pools": hold_pools,
          "queue-chain": queue_chain,
          "engine-pools-queues": engine_pools_queues,
          "queue-devices": queue_devices,
          "entry-branches": entry_branches,
          "dotted-reads": dotted_reads,
          "entry-pools": entry_pools}
USAGE = (f"usage: {sys.argv[0]} [--against OTHER_VORN] [--sizes A,B] [--runs K] [--limit S] [--check-same] "
         "[--list] [VORN] [shape ...]")


class Run:
    """One run of the tool: its processor seconds, peak resident bytes, exit status and outputs,
    or `killed` when it passed the time limit."""

    def __init__(self, seconds, peak, status, stdout, stderr, killed=False):
        self.seconds, self.peak, self.status = seconds, peak, status
        self.stdout, self.stderr, self.killed = stdout, stderr, killed


def run(tool, words, folder, limit):
    """The tool run under `/usr/bin/time`, which reads the tool's peak resident size: a child
    forked from this script would start from this script's resident pages, while the tool forked
    from `time` starts from its few. What `os.wait4` gives for `time` counts the child it waited
    for, so its processor time is the tool's (and `time`'s own, a millisecond). Without
    `/usr/bin/time`, the tool runs as this script's child. The run leads a process group of its
    own, killed whole at the limit."""
    out, err, peak = folder / "stdout.txt", folder / "stderr.txt", folder / "peak.txt"
    peak.unlink(missing_ok=True)
    launcher = ["/usr/bin/time", "-f", "%M", "-o", str(peak)] if os.access("/usr/bin/time", os.X_OK) else []
    with open(out, "wb") as stdout, open(err, "wb") as stderr:
        child = subprocess.Popen([*launcher, str(tool), *words], stdin=subprocess.DEVNULL, stdout=stdout,
                                 stderr=stderr, start_new_session=True,
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (CAP, CAP)))
    deadline = time.monotonic() + limit
    killed = False
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            os.killpg(child.pid, signal.SIGKILL)
            _, status, usage = os.wait4(child.pid, 0)
            killed = True
            break
        time.sleep(0.002)
    # `time` writes the peak in kilobytes as the last line (after a line on a status other than 0).
    kilobytes = peak.read_text().split() if peak.exists() else []
    peak_bytes = int(kilobytes[-1]) * 1024 if kilobytes and kilobytes[-1].isdigit() else usage.ru_maxrss * 1024
    child.returncode = 0  # reaped here: Popen must not wait for it again
    return Run(usage.ru_utime + usage.ru_stime, peak_bytes, os.waitstatus_to_exitcode(status),
               out.read_bytes(), err.read_bytes(), killed)


def best(tool, words, folder, runs, limit):
    """The run of least processor time among `runs`; a failed or killed run is returned at once."""
    chosen = None
    for _ in range(runs):
        done = run(tool, words, folder, limit)
        if done.killed or done.status != 0:
            return done
        if chosen is None or done.seconds < chosen.seconds:
            chosen = done
        if done.seconds > ONCE:
            break
    return chosen


def write(folder, shape, n):
    """The shape's texts at size n in the folder; the two phases' command lines."""
    text, workload, program_args = SHAPES[shape](n)
    source, paired, ir = folder / f"{shape}.vn", folder / f"{shape}-workload.vn", folder / f"{shape}.json"
    source.write_text(text)
    paired.write_text(workload)
    return ([ "ir", str(source), "--workload", str(paired), "--horizon", "1", *program_args, "--out", str(ir)],
            ["ir", str(ir), "--out", "/dev/null"], ir)


def phases(tool, folder, shape, n, runs, limit):
    """Both phases of the shape at size n with one build: (text → IR run, IR written, IR → check run),
    the second two None when the first failed."""
    compiling, checking, ir = write(folder, shape, n)
    ir.unlink(missing_ok=True)
    first = best(tool, compiling, folder, runs, limit)
    if first.killed or first.status != 0:
        return first, None, None
    written = ir.read_bytes()
    return first, written, best(tool, checking, folder, runs, limit)


def failure(done, what, tool, limit):
    if done.killed:
        return f"{what} ({tool}): killed after {limit:g} s"
    said = done.stderr.decode(errors="replace").strip().splitlines()
    return f"{what} ({tool}): status {done.status}: {said[0][:300] if said else 'nothing on standard error'}"


def figure(done):
    if done is None:
        return "-"
    if done.killed:
        return "killed"
    if done.status != 0:
        return f"status {done.status}"
    return f"{done.seconds:.3f} s, {done.peak / 1e6:.0f} MB"


def ratio(high, low):
    if not high or not low or high.killed or low.killed or high.status or low.status:
        return "-"
    return f"{high.seconds / max(low.seconds, 0.005):.1f}"


def timed(tools, chosen, sizes, runs, limit, folder):
    low, high = sizes
    for shape in chosen:
        figures = {}
        for n in sizes:
            figures[n] = []
            for tool in tools:
                first, _, second = phases(tool, folder, shape, n, runs, limit)
                figures[n].append((first, second))
                for done, what in ((first, "text→IR"), (second, "IR→check")):
                    if done is not None and (done.killed or done.status != 0):
                        print(failure(done, f"{shape}: {n}: {what}", tool, limit), flush=True)
            print(f"{shape}: {n}: text→IR {' | '.join(figure(f[0]) for f in figures[n])}; "
                  f"IR→check {' | '.join(figure(f[1]) for f in figures[n])}", flush=True)
        whose = [" (this)", " (other)"] if len(tools) > 1 else [""]
        print(f"{shape}: {high}/{low}: text→IR "
              + " | ".join(ratio(figures[high][i][0], figures[low][i][0]) + whose[i] for i in range(len(tools)))
              + "; IR→check "
              + " | ".join(ratio(figures[high][i][1], figures[low][i][1]) + whose[i] for i in range(len(tools))),
              flush=True)


def same(tools, chosen, n, limit, folder):
    """Whether the two builds give the same bytes for every chosen shape at size n."""
    alike = True
    for shape in chosen:
        given = []
        for tool in tools:
            first, written, second = phases(tool, folder, shape, n, 1, limit)
            given.append({"text→IR status": first.status, "text→IR stdout": first.stdout,
                          "text→IR stderr": first.stderr, "IR": written,
                          "IR→check status": second and second.status, "IR→check stdout": second and second.stdout,
                          "IR→check stderr": second and second.stderr, "killed": first.killed or (second and second.killed)})
        differing = [what for what in given[0] if given[0][what] != given[1][what]]
        if given[0]["killed"] or given[1]["killed"]:
            differing.append(f"a run passed {limit:g} s")
        print(f"{shape}: {n}: " + ("same" if not differing else "differ: " + ", ".join(differing)), flush=True)
        alike = alike and not differing
    return alike


def main():
    global WIDTH
    words = sys.argv[1:]
    against, sizes, runs, limit, check_same = None, (4000, 16000), 3, 120.0, False
    while words and words[0].startswith("--"):
        option = words.pop(0)
        if option == "--against" and words:
            against = pathlib.Path(words.pop(0))
        elif option == "--sizes" and words:
            sizes = tuple(int(s) for s in words.pop(0).split(","))
        elif option == "--runs" and words:
            runs = int(words.pop(0))
        elif option == "--limit" and words:
            limit = float(words.pop(0))
        elif option == "--check-same":
            check_same = True
        elif option == "--list":
            print("\n".join(SHAPES))
            return
        else:
            sys.exit(USAGE)
    if len(sizes) != 2 or min(sizes) < 1 or runs < 1 or (check_same and not against):
        sys.exit(USAGE)
    sizes = tuple(sorted(sizes))
    WIDTH = max(WIDTH, len(str(sizes[1] - 1)))
    tool = pathlib.Path(words.pop(0) if words and words[0] not in SHAPES else REPO / "build" / "cli" / "vorn")
    unknown = [w for w in words if w not in SHAPES]
    if unknown:
        sys.exit(f"unknown shape {', '.join(unknown)}; the shapes: {', '.join(SHAPES)}")
    tools = [tool] + ([against] if against else [])
    chosen = words or list(SHAPES)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="compile_shapes"))
    try:
        if check_same:
            sys.exit(0 if same(tools, chosen, sizes[0], limit, folder) else 1)
        timed(tools, chosen, sizes, runs, limit, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
