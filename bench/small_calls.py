"""Small calls through the Python module, each timed side by side with the same work run in place.

Each figure is measured in one run twice: through the module as users call it (from the main
thread, or from a `threading.Thread` with its default stack), and in place, from a thread given a
stack large enough for every walk (`threading.stack_size`), where the library finds the room it
needs on the caller's stack and switches to no other. The ratio is the first over the second.
A last figure sets runs from the main thread, which look at Python's signals as they go, beside
the same runs from another thread.

    PYTHONPATH=build/python /usr/bin/python3 bench/small_calls.py [--rounds N]
"""

import argparse
import json
import pathlib
import statistics
import threading
import time

import zuveve

try:
    import zuveve_test_hooks as hooks  # built beside the module, with the tests
except ImportError:
    hooks = None

REPO = pathlib.Path(__file__).resolve().parents[1]
BIG_STACK = 2 << 30  # more than any walk of these programs asks for: the work runs in place
SMALL_STACK = 256 << 10

TINY = "fn main() {\n  stage s : delay;\n  server (x) {\n    run s (cost(s, 0.001));\n  }\n}\n"
TINY_WORKLOAD = "workload {\n  arrive poisson (2);\n  init { set x = 1; }\n  send (x);\n  session { turn; }\n}\n"

DEFINITIONS = ("def scale(x) { x * 2 }\ndef half(x) { x / 2 }\ndef servers(k) { k + 1 }\n"
               "def between(lo, hi) { min(max(lo, 1), hi) }\ndef note(v) { set seen = v; }\n")


def large_deployment(n):
    """The compile benchmark's generated deployment of `n` items, every fifth calling definitions."""
    lines = [DEFINITIONS, "fn main() {\n  let c0 = 1;\n"]
    for i in range(1, n):
        lines.append(f"  let c{i} = half(c{i - 1}) + {i % 7};\n" if i % 5 == 0 else f"  let c{i} = c{i - 1} + 1;\n")
    for i in range(n):
        if i % 5 == 0:
            lines.append(f"  pool p{i} {{ cap (scale(4) + c{i}); }}\n  stage s{i} : fifo(servers({1 + i % 3}));\n")
        else:
            lines.append(f"  pool p{i} {{ cap (8 + c{i}); }}\n  stage s{i} : fifo(2);\n")
    lines.append("  server {\n")
    for i in range(n):
        if i % 5 == 0:
            lines.append(f"    hold p{i} (cost(p{i}, between(1, 3))) {{ run s{i} (cost(s{i}, half(0.002 + c{i} / 1000))); "
                         f"note(c{i}); }}\n")
        else:
            lines.append(f"    hold p{i} (cost(p{i}, 1)) {{ run s{i} (cost(s{i}, 0.002 + c{i} / 1000)); }}\n")
    lines.append("  }\n}\n")
    return "".join(lines)


def large_workload(n):
    w = ["workload {\n  arrive poisson (1);\n  init { set hist = 0; }\n  turn {\n",
         "    set new = floor(~uniform(40, 200));\n    set think = ~exp(5);\n"]
    w += [f"    set a{j} = new + {j % 13};\n" for j in range(n // 10)]
    w.append("  }\n  session {\n    turn;\n    while (turn_no < 4) {\n      set hist = hist + new;\n      turn;\n    }\n  }\n}\n")
    return "".join(w)


def in_thread_of(stack, f):
    """Runs `f()` on a thread whose stack is `stack` bytes; its result."""
    out = {}
    old = threading.stack_size(stack)
    try:
        t = threading.Thread(target=lambda: out.setdefault("v", f()))
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    return out["v"]


def in_big_thread(f):
    """Runs `f()` on a thread whose stack holds every walk in place."""
    return in_thread_of(BIG_STACK, f)


def in_small_thread(f):
    return in_thread_of(SMALL_STACK, f)


def in_thread(f):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("v", f()))
    t.start()
    t.join()
    return out["v"]


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def tiny_compiles(calls):
    def work():
        program = None
        for _ in range(calls):
            program = zuveve.compile(source=TINY, workload_source=TINY_WORKLOAD, horizon=5.0, seed=1)
        del program
    return lambda: timed(work) / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    # The largest generated program whose definitions expand within the limit (as the compile
    # benchmark finds it).
    fits, too_many = 100, 4000
    while too_many - fits > 1:
        mid = (fits + too_many) // 2
        try:
            zuveve.compile(source=large_deployment(mid), workload_source=large_workload(mid), horizon=5.0, seed=1)
            fits = mid
        except ValueError:
            too_many = mid
    d, w = large_deployment(fits), large_workload(fits)
    big = zuveve.compile(source=d, workload_source=w, horizon=5.0, seed=1)
    ir_text = big.to_json()
    del big
    replicas = zuveve.compile(REPO / "examples" / "replicas.json")
    deep = ("fn main() {\n  stage s : delay;\n  server (x) {\n    set y = " + "(" * 9990 + "x" + ")" * 9990
            + ";\n    run s (cost(s, 0.001 + 0 * y));\n  }\n}\n")

    def large_compile():
        return timed(lambda: zuveve.compile(source=d, workload_source=w, horizon=5.0, seed=1))

    def loads():
        return timed(lambda: json.loads(ir_text))

    def runs_400():
        def work():
            for _ in range(400):
                zuveve.run(replicas)
        return timed(work)

    def deep_compile():
        return timed(lambda: zuveve.compile(source=deep, workload_source=TINY_WORKLOAD, horizon=5.0, seed=1))

    def threads_64(stack):
        def one():
            for _ in range(20):
                p = zuveve.compile(source=TINY, workload_source=TINY_WORKLOAD, horizon=5.0, seed=1)
                zuveve.run(p)
                zuveve.run(p)

        def work():
            old = threading.stack_size(stack) if stack else None
            try:
                ts = [threading.Thread(target=one) for _ in range(64)]
            finally:
                if stack:
                    threading.stack_size(old)
            for t in ts:
                t.start()
            for t in ts:
                t.join()
        return timed(work)

    figures = [
        ("a. tiny compile, previous Program dropped", tiny_compiles(2000), lambda: in_big_thread(tiny_compiles(2000)), "us", 1e6, 1.5),
        ("b. large compile (~72k tokens)", large_compile, lambda: in_big_thread(large_compile), "ms", 1e3, 1.2),
        ("c. 400 runs of replicas.json in a thread", lambda: in_thread(runs_400), lambda: in_big_thread(runs_400), "ms", 1e3, 1.5),
        ("d. compile 9,990 levels deep", deep_compile, lambda: in_big_thread(deep_compile), "ms", 1e3, 2.0),
        ("e. 64 threads x 20 (compile, two runs)", lambda: threads_64(0), lambda: threads_64(256 << 20), "ms", 1e3, None),
    ]
    def table(columns, figures):
        print(f"{'figure':45s} {columns[0]:>10s} {columns[1]:>10s} {'ratio':>6s} {'target':>6s}")
        for name, normal, here, unit, scale, target in figures:
            ns, hs = [], []
            for _ in range(args.rounds):
                ns.append(normal())
                hs.append(here())
            n, h = statistics.median(ns), statistics.median(hs)
            mark = f"{target:.1f}" if target else "-"
            print(f"{name:45s} {n * scale:8.2f}{unit} {h * scale:8.2f}{unit} {n / h:6.2f} {mark:>6s}")
            if name.startswith("b."):
                j = statistics.median([loads() for _ in range(args.rounds)])
                print(f"{'   json.loads of its IR text':45s} {j * 1e3:8.2f}ms {'':10s} {n / j:6.2f} {'1.0':>6s}"
                      "  (compile / loads)")

    table(("normal", "in place"), figures)
    # A run from the main thread looks at Python's signals as it goes (taking the interpreter lock
    # briefly every 20 ms); one from another thread looks at nothing.
    print()
    table(("main", "thread"), [
        ("f. 400 runs of replicas.json, main thread", runs_400, lambda: in_thread(runs_400), "ms", 1e3, 1.2),
    ])
    # A thread whose stack is smaller than what the library keeps free below a step moves its
    # calls onto a segment of stack once each, at the call's entry.
    print()
    table(("256 KiB", "main"), [
        ("g. tiny compile on a 256 KiB thread", lambda: in_small_thread(tiny_compiles(2000)), tiny_compiles(2000), "us",
         1e6, 1.2),
    ])
    # The switch onto a segment and back: a handful of register moves, no system call.
    if hooks is not None:
        each = statistics.median([hooks.switch_seconds(200_000) for _ in range(args.rounds)])
        print(f"{'h. one switch onto a stack segment and back':45s} {each * 1e6:8.3f}us {'':10s} {'':6s} {'0.5us':>6s}")


if __name__ == "__main__":
    main()
