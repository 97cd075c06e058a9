"""The time and peak memory of compiling long texts of statements with the tool (`vorn run
--horizon 1`), each text against one five times longer:

- `let`s in `fn main`: 40,000 against 199,998 (both within the 1,000,000 tokens a program text
  holds), and 400,000 against 2,000,000 (50 MB, both refused as soon as the limit is passed);
- a server of 100 and of 500 statements copied into each of 200 turns (20,000 and 100,000
  statements to link, validate and lint).

Each pair's time ratio is held to at most 7 (a text five times longer takes at most seven times
as long), and the peak resident size of the 2,000,000 `let`s to under 1.5 GB. Each time is the
least of three runs; the peak is the kernel's account of the finished child.

    /usr/bin/python3 bench/long_texts.py [build/cli/vorn]

The texts are written to a temporary folder, removed at the end. Exits 1 when a bound fails."""

import pathlib
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
RUNS = 3
RATIO = 7.0
PEAK = 1.5e9


def lets(n):
    return "fn main() {\n" + "".join(f"  let v{i} = {i};\n" for i in range(n)) + "}\n"


def server(statements, turns):
    deployment = ("fn main() {\n  stage cpu : fifo(1);\n  server (a) {\n    run cpu (cost(cpu, 1));\n" +
                  "".join(f"    set b = a + {i};\n" for i in range(statements)) + "  }\n}\n")
    workload = ("workload {\n  arrive poisson (1);\n  init { set a = 0; }\n  send (a);\n  session {\n" +
                "    turn;\n" * turns + "  }\n}\n")
    return deployment, workload


def measure(tool, args, folder):
    """The least wall-clock time of RUNS runs, the largest peak resident size, and the exit status.
    `/usr/bin/time` reads the peak: a child forked from this script would count its pages too."""
    best, peak, status = float("inf"), 0, None
    figures = folder / "time.txt"
    for _ in range(RUNS):
        began = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-o", str(figures), "-f", "%M %x", str(tool), "run",
                               *map(str, args), "--horizon", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        best = min(best, time.monotonic() - began)
        kilobytes, status = figures.read_text().split()[-2:]
        peak = max(peak, int(kilobytes) * 1024)
        status = int(status)
        if done.returncode != status:
            sys.exit(f"/usr/bin/time failed: {done.returncode}")
    return best, peak, status


def main():
    tool = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build" / "cli" / "vorn")
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        pairs = []
        for name, small, large in (("lets within the limit", 40000, 199998), ("lets past the limit", 400000, 2000000)):
            figures = []
            for n in (small, large):
                path = folder / f"lets{n}.vn"
                path.write_text(lets(n))
                figures.append((f"{n} lets, {path.stat().st_size / 1e6:.1f} MB", *measure(tool, [path], folder)))
            pairs.append((name, figures))
        figures = []
        for statements in (100, 500):
            d, w = server(statements, 200)
            (folder / f"d{statements}.vn").write_text(d)
            (folder / f"w{statements}.vn").write_text(w)
            figures.append((f"{statements} server statements x 200 turns",
                            *measure(tool, [folder / f"d{statements}.vn", "--workload", folder / f"w{statements}.vn"], folder)))
        pairs.append(("statements spliced at each turn", figures))

        for name, ((small, t1, p1, s1), (large, t5, p5, s5)) in pairs:
            ratio = t5 / t1
            print(f"{name}:")
            print(f"  {small}: {t1:.3f} s, peak {p1 / 1e6:.0f} MB, exit {s1}")
            print(f"  {large}: {t5:.3f} s, peak {p5 / 1e6:.0f} MB, exit {s5}")
            print(f"  time ratio {ratio:.2f} (bound {RATIO})")
            if ratio > RATIO:
                failed = True
                print("  FAILED: the time grows faster than the text")
        peak = pairs[1][1][1][2]
        print(f"peak resident of 2,000,000 lets: {peak / 1e9:.3f} GB (bound {PEAK / 1e9} GB)")
        if peak > PEAK:
            failed = True
            print("FAILED: the peak passes the bound")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
