"""The time and peak memory of drawing deep nests with the tool (`vorn draw`), each in a child whose
peak resident size is read from the kernel's account of it, under a cap on its address space so
that a drawing that would grow past it fails instead of reaching the kernel's OOM killer.

The first shapes are drawn at 24, 100 and 200 levels (the bounds held to: 24 levels in at most
10 s and 1 GB; 200 levels in at most 5 times the time and the memory of 100 levels):

- `branchy`: `loop { if (x > i) { run s (...); } <next level> }`, `end;` innermost;
- `leaving`: `loop { set z = z + 1; if (z > 3) { end; } <next level> }`, the work innermost;
- `leaving-run`: the same with a stage run at every level;
- `held`: `loop { hold p (cost(p, 1)) { <next level> } }`;
- `held-while`: `while (x > i) { hold p (...) { run s (...); <next level> } }`;
- `choosing`: `loop { choose k in 2 by (1); if (k == 0) { run s (...); <next level> } else { end; } }`;
- `changing`: `while` levels that each set an attribute of their own, choose one of their own and
  run a stage before the next level.

The deeper shapes, each with `end;` innermost, are drawn at the depths given with them:

- `loops`: `run s (...);` then `loop {` nested deep, `run t (...); end;` innermost (1,000, 2,000
  and 3,000 levels);
- `branchy-else`: `loop { if (x > i) { run s (...); } else { run s (...); } <next level> }` (250,
  500, 1,000 and 2,000 levels);
- `changing-end`: `while (x > 0) { set zI = zI + I; choose kI in 2 by (1); run s (...); <next level> }`
  (400 and 800 levels);
- `choosing-while`: `while (x > I) { choose k in 2 by (1); if (k == 0) { run s (...); } else
  { run t (...); } <next level> }` (400 and 800 levels).

And one wide net under a deep nest: a stage run with a long work expression, then nested loops
(the bound: 4,000 terms under 3,000 loops in at most 1 GB).

    /usr/bin/python3 bench/draw_nests.py [--against OTHER_VORN] [--depths N,N,...] [VORN] [shape ...]

VORN is build/cli/vorn unless given. With `--against`, every drawing is also made with the other
build, and both figures are printed side by side (this build's first). `--depths` draws the
chosen shapes at those depths instead of their own. The texts are written to a temporary folder,
removed at the end."""

import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
WORKLOAD = "workload {\n  arrive poisson (2);\n  init { set x = 1; }\n  send (x);\n  session { turn; }\n}\n"
WORK = "run s (cost(s, 0.001));\n"
# The address space a drawing may take: past it the child fails with its own message.
CAP = 6 << 30


def program(levels):
    # The stage t only where a level runs it.
    stages = "  stage s : delay;\n" + ("  stage t : delay;\n" if "run t" in levels else "")
    return ("fn main() {\n" + stages + "  pool p { cap (8); }\n  server (x) {\n    set z = 0;\n"
            + levels + "  }\n}\n")


def branchy(depth):
    return program("".join(f"loop {{\nif (x > {i}) {{\n{WORK}}}\n" for i in range(depth)) + "end;\n" + "}\n" * depth)


def leaving(depth):
    return program("loop {\nset z = z + 1;\nif (z > 3) {\nend;\n}\n" * depth + WORK + "}\n" * depth)


def leaving_run(depth):
    return program(("loop {\nset z = z + 1;\nif (z > 3) {\nend;\n}\n" + WORK) * depth + WORK + "}\n" * depth)


def held(depth):
    return program("loop {\nhold p (cost(p, 1)) {\n" * depth + WORK + "}\n}\n" * depth)


def held_while(depth):
    return program("".join(f"while (x > {i}) {{\nhold p (cost(p, 1)) {{\n{WORK}" for i in range(depth)) + "}\n}\n" * depth)


def choosing(depth):
    opened = f"loop {{\nchoose k in 2 by (1);\nif (k == 0) {{\n{WORK}"
    return program(opened * depth + "}\nelse {\nend;\n}\n}\n" * depth)


def changing(depth):
    opened = "".join(f"while (x > 0) {{\nset z{i} = z{i} + {i};\nchoose k{i} in 2 by (1);\n{WORK}" for i in range(depth))
    return program(opened + WORK + "}\n" * depth)


def loops(depth):
    return program(WORK + "loop {\n" * depth + "run t (cost(t, 0.001));\nend;\n" + "}\n" * depth)


def branchy_else(depth):
    return program("".join(f"loop {{\nif (x > {i}) {{\n{WORK}}}\nelse {{\n{WORK}}}\n" for i in range(depth))
                   + "end;\n" + "}\n" * depth)


def changing_end(depth):
    opened = "".join(f"while (x > 0) {{\nset z{i} = z{i} + {i};\nchoose k{i} in 2 by (1);\n{WORK}" for i in range(depth))
    return program(opened + "end;\n" + "}\n" * depth)


def choosing_while(depth):
    opened = "".join(f"while (x > {i}) {{\nchoose k in 2 by (1);\nif (k == 0) {{\n{WORK}}}\n"
                     f"else {{\nrun t (cost(t, 0.001));\n}}\n" for i in range(depth))
    return program(opened + "end;\n" + "}\n" * depth)


SHALLOW = (24, 100, 200)
# Each shape and the depths it is drawn at.
SHAPES = {"branchy": (branchy, SHALLOW), "leaving": (leaving, SHALLOW), "leaving-run": (leaving_run, SHALLOW),
          "held": (held, SHALLOW), "held-while": (held_while, SHALLOW), "choosing": (choosing, SHALLOW),
          "changing": (changing, SHALLOW), "loops": (loops, (1000, 2000, 3000)),
          "branchy-else": (branchy_else, (250, 500, 1000, 2000)), "changing-end": (changing_end, (400, 800)),
          "choosing-while": (choosing_while, (400, 800))}


def wide(terms, loops):
    work = " + ".join(f"{i % 7 + 1} * x" for i in range(terms))
    return program(f"run s (cost(s, {work}));\n" + "loop {\n" * loops + WORK + "}\n" * loops)


def main():
    args = sys.argv[1:]
    against = None
    depths = None
    while args and args[0].startswith("--"):
        option = args.pop(0)
        if option == "--against" and args:
            against = pathlib.Path(args.pop(0))
        elif option == "--depths" and args:
            depths = tuple(int(d) for d in args.pop(0).split(","))
        else:
            sys.exit(f"usage: {sys.argv[0]} [--against OTHER_VORN] [--depths N,N,...] [VORN] [shape ...]")
    tool = pathlib.Path(args.pop(0) if args and not args[0] in SHAPES and args[0] != "wide" else
                        REPO / "build" / "cli" / "vorn")
    tools = [tool] + ([against] if against else [])
    chosen = args or [*SHAPES, "wide"]
    with tempfile.TemporaryDirectory() as folder:
        for name in chosen:
            if name == "wide":
                figures = [measure(t, folder, "wide", wide(4000, 3000)) for t in tools]
                print(f"wide: 4000 terms under 3000 loops: {shown(figures)}", flush=True)
                continue
            make, own = SHAPES[name]
            figures = {}
            for depth in depths or own:
                figures[depth] = [measure(t, folder, f"{name}{depth}", make(depth)) for t in tools]
                print(f"{name}, {depth} levels: {shown(figures[depth])}", flush=True)
            if len(figures) < 2:
                continue
            *_, low, high = figures
            for i, t in enumerate(tools):
                if figures[low][i] and figures[high][i]:
                    (t1, m1), (t2, m2) = figures[low][i], figures[high][i]
                    whose = f" ({t})" if against else ""
                    print(f"{name}, {high} levels against {low}{whose}: {t2 / t1:.1f} times the time, "
                          f"{m2 / m1:.1f} times the memory")


def measure(tool, folder, name, text, limit=120):
    """Seconds and peak resident bytes of `vorn draw` of the text, or None when it fails."""
    source = pathlib.Path(folder) / f"{name}.vn"
    source.write_text(text)
    workload = pathlib.Path(folder) / "workload.vn"
    workload.write_text(WORKLOAD)
    began = time.monotonic()
    child = subprocess.Popen([str(tool), "draw", str(source), "--workload", str(workload), "--format", "svg"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (CAP, CAP)))
    deadline = began + limit
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            child.kill()
            os.wait4(child.pid, 0)
            print(f"{name} ({tool}): no drawing within {limit} s")
            return None
        time.sleep(0.005)
    took = time.monotonic() - began
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        print(f"{name} ({tool}): the drawing failed with status {code} after {took:.2f} s at a peak resident "
              f"{usage.ru_maxrss * 1024 / 1e6:.0f} MB: {child.stderr.read().decode().strip()[:300]}")
        return None
    return took, usage.ru_maxrss * 1024


def show(figure):
    if not figure:
        return "no figure"
    took, peak = figure
    return f"{took:.2f} s, peak resident {peak / 1e6:.0f} MB"


def shown(figures):
    """The figures of each build, this build's first."""
    return show(figures[0]) if len(figures) == 1 else f"{show(figures[0])}; against {show(figures[1])}"


if __name__ == "__main__":
    main()
