"""The time and peak memory of drawing deep nests of loops with the tool (`vorn draw`), each in a
child whose peak resident size is read from the kernel's account of it. Two shapes:

- `while` nests whose every level changes what the drawing follows: it sets an attribute of its
  own, chooses one of its own and runs a stage before the next level. The figure is how 200
  levels compare with 100 (the bound held to: at most 5 times the time and the memory).
- `loop` nests whose every level may leave early: `set z = z + 1; if (z > 3) { end; }` and a
  stage before the next level, at 16, 18, 22 and 24 levels (the bound: 24 levels in at most
  10 s and 1 GB).

    /usr/bin/python3 bench/draw_nests.py [build/cli/vorn]

The texts are written to a temporary folder, removed at the end."""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
WORKLOAD = "workload {\n  arrive poisson (2);\n  init { set x = 1; }\n  send (x);\n  session { turn; }\n}\n"
WORK = "run s (cost(s, 0.001));\n"


def program(levels):
    return "fn main() {\n  stage s : delay;\n  server (x) {\n    set z = 0;\n" + levels + "  }\n}\n"


def state_changing_whiles(depth):
    opened = "".join(f"while (x > 0) {{\nset z{i} = z{i} + {i};\nchoose k{i} in 2 by (1);\n{WORK}" for i in range(depth))
    return program(opened + WORK + "}\n" * depth)


def early_leaving_loops(depth):
    return program(("loop {\nset z = z + 1;\nif (z > 3) {\nend;\n}\n" + WORK) * depth + WORK + "}\n" * depth)


def main():
    tool = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build" / "cli" / "vorn")
    with tempfile.TemporaryDirectory() as folder:
        figures = {}
        for depth in (100, 200):
            figures[depth] = measure(tool, folder, f"whiles{depth}", state_changing_whiles(depth))
            print(f"state-changing whiles, {depth} levels: {show(figures[depth])}")
        (t1, m1), (t2, m2) = figures[100], figures[200]
        print(f"200 levels against 100: {t2 / t1:.1f} times the time, {m2 / m1:.1f} times the memory")
        for depth in (16, 18, 22, 24):
            print(f"early-leaving loops, {depth} levels: {show(measure(tool, folder, f'loops{depth}', early_leaving_loops(depth)))}")


def measure(tool, folder, name, text, limit=120):
    """Seconds and peak resident bytes of `vorn draw` of the text."""
    source = pathlib.Path(folder) / f"{name}.vn"
    source.write_text(text)
    workload = pathlib.Path(folder) / "workload.vn"
    workload.write_text(WORKLOAD)
    began = time.monotonic()
    child = subprocess.Popen([str(tool), "draw", str(source), "--workload", str(workload), "--format", "svg"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = began + limit
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            child.kill()
            os.wait4(child.pid, 0)
            sys.exit(f"{name}: no drawing within {limit} s")
        time.sleep(0.005)
    took = time.monotonic() - began
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{name}: the drawing failed with status {child.returncode}")
    return took, usage.ru_maxrss * 1024


def show(figure):
    took, peak = figure
    return f"{took:.2f} s, peak resident {peak / 1e6:.0f} MB"


if __name__ == "__main__":
    main()
