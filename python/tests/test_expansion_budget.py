"""Programs that grow as they expand: chains of queue calls, arguments doubled at every call,
a schedule's `let`s each reading the one above, aggregates over long bodies, a long server
copied into many turns, many large families, many definitions, long names, long lines and a
byte-order mark. Each runs from a small size up to and past its limit in a child process, so
that a crash fails its case instead of the runner, under a time and a memory bound; each ends in
a compiled program or in one message."""

import json
import os
import resource
import subprocess
import sys

import pytest

WORKLOAD = "workload {\n  arrive poisson (2);\n  session { turn; }\n}\n"
GROWS = "the program grows past 1000000 parts when expanding "
SECONDS = 10  # the most a compile may take
MEGABYTES = 1024  # the most memory the child may have held at once
MEMORY = 2 << 30  # the child's address space, the interpreter's own included

# The child: reads the pair from its input, compiles it, and writes what came of it.
CHILD = """
import json, resource, sys, time
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import zuveve
pair = json.load(sys.stdin)
start = time.monotonic()
try:
    program = zuveve.compile(source=pair["deployment"], workload_source=pair["workload"], horizon=5.0)
    out = {"compiled": True, "message": ""}
except ValueError as e:
    out = {"compiled": False, "message": str(e)}
out["seconds"] = time.monotonic() - start
out["rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
print(json.dumps(out))
"""


def deployment(items, body):
    return "fn main() {\n  stage gpu : fifo(2);\n" + items + "  server {\n" + body + "  }\n}\n"


def balanced(leaves):
    """A sum of the leaves as a balanced tree, so that its depth stays small."""
    while len(leaves) > 1:
        leaves = ["(" + leaves[i] + " + " + leaves[i + 1] + ")" if i + 1 < len(leaves) else leaves[i]
                  for i in range(0, len(leaves), 2)]
    return leaves[0]


def queue_chain(n, arg="n"):
    """`n` queues, the entry of each calling the one before with `arg`."""
    items = ["  queue Q0 : agg { serve fifo; decode (n) { run Q0 (cost(Q0, n)); } }\n"]
    for k in range(1, n):
        items.append(f"  queue Q{k} : agg {{ serve fifo; decode (n) {{ run Q{k} (cost(Q{k}, 1)); "
                     f"Q{k - 1}.decode ({arg}); }} }}\n")
    return deployment("".join(items), f"    run gpu (cost(gpu, 1));\n    Q{n - 1}.decode (1);\n"), WORKLOAD


def queue_doubling(n):
    return queue_chain(n, "n + n")


def schedule_lets(n):
    """A scheduler whose `let`s each read the one above, its caps the last."""
    lets = "".join(f"      let a{k} = a{k - 1} + 1;\n" for k in range(1, n))
    items = ("  device g { kv cap 1000; }\n  engine llm on g {\n    tokens cap 64;\n    scheduler {\n"
             "      let a0 = 1;\n" + lets +
             f"      advance running each at most (a{n - 1});\n"
             f"      admit waiting while (running.preempted == 0) each at most (a{n - 1});\n"
             "    }\n    worker { forward (1); }\n  }\n  pool kv on g { block 16; }\n")
    return deployment(items, "    run gpu (cost(gpu, 1));\n    llm (10, 5);\n"), WORKLOAD


def aggregate(terms):
    """`sum i in 4096 (…)` over a body of `terms` terms."""
    return deployment("", f"    set y = sum i in 4096 ({balanced(['i'] * terms)});\n    run gpu (cost(gpu, 1));\n"), WORKLOAD


def let_aggregates(n):
    """`n` top-level `let`s, each `sum i in 4096 (…)` over 32 terms."""
    lets = "".join(f"let a{k} = sum i in 4096 ({balanced(['i'] * 32)});\n" for k in range(n))
    return lets + deployment("", f"    run gpu (cost(gpu, 1 + a{n - 1}));\n"), WORKLOAD


def spliced(n):
    """A server of `n` statements and a session of `n` turns."""
    body = "".join(f"    set y{k} = {k};\n" for k in range(n)) + "    run gpu (cost(gpu, 1));\n"
    return deployment("", body), "workload {\n  arrive poisson (2);\n  session {\n" + "    turn;\n" * n + "  }\n}\n"


def families(n, members=10000):
    """`n` families of `members` stages each."""
    items = "".join(f"  stage s{k}[{members}] : delay;\n" for k in range(n))
    runs = "".join(f"    run s{k}[{k}] (cost(s{k}[{k}], 1));\n" for k in range(n))
    return deployment(items, runs + "    run gpu (cost(gpu, 1));\n"), WORKLOAD


def long_names(length):
    """A name of `length` characters read where one a character away is declared."""
    name = "a" * length
    return deployment("", f"    set {name}x = 1;\n    run gpu (cost(gpu, {name}y));\n"), WORKLOAD


def definitions(n):
    """`n` definitions, the last one called."""
    text = "".join(f"def f{k}() {{ {k} }}\n" for k in range(n))
    return text + deployment("", f"    run gpu (cost(gpu, f{n - 1}()));\n"), WORKLOAD


def long_line(size):
    """A program of one line of about `size` bytes with a character the language does not know
    in its middle."""
    half = "run gpu (cost(gpu, 1)); " * (size // 48)
    return "fn main() { stage gpu : fifo(2); server { " + half + "$ " + half + "} }", WORKLOAD


def byte_order_mark(_):
    return "\ufeff" + deployment("", "    run gpu (cost(gpu, 1));\n"), WORKLOAD


def child(pair):
    """What compiling the pair in a child process came to; a crash, a hang or running out of
    memory fails the case."""
    done = subprocess.run([sys.executable, "-c", CHILD, str(MEMORY)], input=json.dumps(
        {"deployment": pair[0], "workload": pair[1]}), capture_output=True, text=True, timeout=6 * SECONDS,
        env=os.environ)
    assert done.returncode == 0, f"the child ended with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout)


# (shape, size, what it comes to: None when it compiles, else what the first line of its one
# message says after its place, and what the whole message says).
UNKNOWN = ("link error: unknown name `", "help: did you mean name `")
TOO_MANY_TOKENS = ("the definitions expand to more than a program can hold", "")
CASES = [
    (queue_chain, 10, None),
    (queue_chain, 2000, None),
    # A long chain: each call writes its statements once, not once per level above it.
    (queue_chain, 9000, None),
    (queue_doubling, 10, None),
    (queue_doubling, 15, None),
    (queue_doubling, 17, (GROWS, "")),
    (queue_doubling, 22, (GROWS + "a call of queue `Q", "")),
    (schedule_lets, 10, None),
    (schedule_lets, 500, None),
    (schedule_lets, 1000, (GROWS + "the schedule's `let a", "")),
    (schedule_lets, 6000, (GROWS + "the schedule's `let a", "")),
    (aggregate, 10, None),
    (aggregate, 50, None),
    (aggregate, 200, (GROWS + "`sum i in 4096 (…)`", "")),
    (aggregate, 5000, (GROWS + "`sum i in 4096 (…)`", "")),
    (let_aggregates, 1, None),
    (let_aggregates, 3, (GROWS + "the aggregates of `let a", "")),
    (let_aggregates, 200, (GROWS + "the aggregates of `let a", "")),
    (spliced, 100, None),
    (spliced, 400, None),
    (spliced, 2000, (GROWS + "the server at each `turn;` of the session", "")),
    (spliced, 10000, (GROWS + "the server at each `turn;` of the session", "")),
    (families, 2, None),
    (families, 9, None),
    (families, 11, (GROWS + "a family of 10000", "")),
    (families, 1000, (GROWS + "a family of 10000", "")),
    (definitions, 1000, None),
    (definitions, 5000, None),
    (definitions, 20000, TOO_MANY_TOKENS),
    (definitions, 100000, TOO_MANY_TOKENS),
    (long_names, 1000, UNKNOWN),
    (long_names, 262144, UNKNOWN),
    (byte_order_mark, 0, None),
]


@pytest.mark.parametrize("shape,size,outcome", CASES, ids=[f"{c[0].__name__}-{c[1]}" for c in CASES])
def test_an_expanding_program_compiles_or_is_refused_once(shape, size, outcome):
    got = child(shape(size))
    if outcome is None:
        assert got["compiled"], got["message"][:2000]
    else:
        assert not got["compiled"]
        first_line, anywhere = outcome
        first = got["message"].split("\n", 1)[0]
        assert first_line in first, first[:2000]
        assert anywhere in got["message"], got["message"][:2000]
        # One message: a few lines, the source it quotes a window (a long name may be named in
        # it a few times).
        assert len(got["message"]) < 4000 + 4 * size, got["message"][:2000]
    assert got["seconds"] < SECONDS
    assert got["rss_mb"] < MEGABYTES


def test_a_long_line_is_quoted_as_a_window():
    got = child(long_line(2_000_000))
    assert not got["compiled"]
    lines = got["message"].split("\n")
    quoted = next(line for line in lines if line.startswith("1 | "))
    assert quoted.startswith("1 | \u2026") and len(quoted) < 200, quoted[:300]
    assert len(got["message"]) < 1000, got["message"][:2000]
