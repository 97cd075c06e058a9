"""A call that runs out of memory (the address space capped with RLIMIT_AS) raises MemoryError
saying what ran out: "out of memory while compiling", never an empty message or another error.
Each call runs in a child whose address space is capped a little above what it holds before the
call; an input is grown until the call needs more than that."""

import json
import subprocess
import sys
import textwrap

import pytest

import zuveve

from deep_texts import WORKLOAD

# What the child may take beyond what it holds before the call.
BUDGET = 32 << 20
# Reading an IR back takes less than the text it reads: it is given less.
SMALL_BUDGET = 8 << 20

CHILD = textwrap.dedent("""
    import json, resource, sys
    import zuveve
    kind, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    text = "fn main() {\\n" + "".join(f"  let v{i} = {i};\\n" for i in range(n)) + "}\\n"
    workload = sys.argv[5]
    server = "fn main() {\\n  stage s : delay;\\n  server (x) {\\n" + "".join(
        f"    run s (cost(s, 0.001 + {i}));\\n" for i in range(n // 3)) + "  }\\n}\\n"
    if kind == "read_trace":
        with open(path, "w") as f:
            f.write("session,turn,new,out,think\\n")
            f.writelines(f"{i},1,{i % 7 + 1},3,0.5\\n" for i in range(n * 8))
    if kind == "to_json":
        program = zuveve.compile(source=server, workload_source=workload, horizon=1.0)
    if kind == "from_json":
        # Written by the parent: memory the child freed would count as held.
        with open(path) as f:
            ir = f.read()
    calls = {
        "compile": lambda: zuveve.compile(source=text, horizon=1.0),
        "draw": lambda: zuveve.draw(source=text),
        "read_trace": lambda: zuveve.read_trace(path),
        "to_json": lambda: program.to_json(),
        "from_json": lambda: zuveve.Program.from_json(ir),
    }
    def held():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    limit = held() + int(sys.argv[4])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        calls[kind]()
        got = ["no error", ""]
    except BaseException as e:
        got = [type(e).__name__, str(e)]
    print(json.dumps(got), flush=True)
""")

# (the call, what its message says ran out, the memory it may take)
CALLS = [("compile", "compiling", BUDGET), ("draw", "drawing", BUDGET), ("read_trace", "reading the trace", BUDGET),
         ("to_json", "writing the IR", BUDGET), ("from_json", "reading the IR", SMALL_BUDGET)]


@pytest.mark.parametrize("kind, doing, budget", CALLS)
def test_running_out_of_memory_says_what_ran_out(tmp_path, kind, doing, budget):
    seen = []
    # The texts stay below the tokens a program text may hold (5 a `let`).
    for n in (12_500, 25_000, 50_000, 100_000, 190_000):
        if kind == "from_json":
            server = "fn main() {\n  stage s : delay;\n  server (x) {\n" + "".join(
                f"    run s (cost(s, 0.001 + {i}));\n" for i in range(n // 3)) + "  }\n}\n"
            (tmp_path / "t.csv").write_text(zuveve.compile(source=server, workload_source=WORKLOAD,
                                                           horizon=1.0).to_json())
        child = subprocess.run([sys.executable, "-c", CHILD, kind, str(n), str(tmp_path / "t.csv"), str(budget),
                                WORKLOAD],
                               capture_output=True, text=True, timeout=300)
        assert child.returncode == 0, (n, child.returncode, child.stderr[-2000:])
        error, message = json.loads(child.stdout)
        seen.append((n, error, message[:200]))
        if error != "no error":
            assert (error, message) == ("MemoryError", f"out of memory while {doing}"), seen
            return
    pytest.fail(f"no input ran out of {budget} bytes: {seen}")
