"""The expressions given as `sets` values and `defs` bodies are held to the tokens a program text
may hold: a longer one is refused as it is read, in the time and memory the refusal of a program
text that long takes, and a message repeats only the start of an expression it echoes."""

import json
import resource
import subprocess
import sys
import textwrap

import pytest

import zuveve

LIMIT = 1000000
TOO_MANY = f"the program text has more than {LIMIT} tokens, more than a program can hold"
SERVER = "fn main() {\n  stage s : delay;\n  server (x) {\n    run s (cost(s, 0.001));\n  }\n}\n"
# How much of an echoed expression a message repeats, in characters.
SHOWN = 80

# The calls that read an expression from the caller: (name, call with the expression text, the
# message's words before the echoed text).
READERS = [
    ("sets", lambda text: zuveve.compile(source="args.number a;\n" + SERVER, sets={"a": text}, horizon=1.0),
     "invalid expression for program argument `a = "),
    ("defs", lambda text: zuveve.compile(source=SERVER, defs={"d": text}, horizon=1.0),
     "invalid expression in the `def` override `d = "),
    ("draw sets", lambda text: zuveve.draw(source="args.number a;\n" + SERVER, sets={"a": text}),
     "invalid expression for program argument `a = "),
    ("draw defs", lambda text: zuveve.draw(source=SERVER, defs={"d": text}),
     "invalid expression in the `def` override `d = "),
]
# Expressions too long: a sum (2 tokens a term) and the arguments of `max` (2 tokens each).
LONG = [("sum", lambda n: "+".join(["1"] * n)), ("max", lambda n: "max(" + ",".join(["1"] * n) + ")")]


@pytest.mark.parametrize("shape, make", LONG, ids=[s for s, _ in LONG])
@pytest.mark.parametrize("name, call, prefix", READERS, ids=[r[0] for r in READERS])
def test_an_expression_past_the_limit_is_refused_and_echoed_short(name, call, prefix, shape, make):
    text = make(LIMIT)
    with pytest.raises(ValueError) as err:
        call(text)
    message = str(err.value)
    assert message.startswith(prefix + text[:SHOWN] + "…`: "), message[:300]
    assert message.endswith(TOO_MANY)
    assert len(message) < len(prefix) + SHOWN + 200


# (the expression, how it is shown): whole up to SHOWN characters, counted as characters.
ECHOES = [
    ("1 +", "1 +"),
    ("1 + " * 19 + "1 +", "1 + " * 19 + "1 +"),
    ("1 + " * 20 + "+", "1 + " * 20 + "…"),
    ("é" * SHOWN + " +", "é" * SHOWN + "…"),
    ("é" * (SHOWN - 2) + " +", "é" * (SHOWN - 2) + " +"),
]


@pytest.mark.parametrize("text, shown", ECHOES)
@pytest.mark.parametrize("name, call, prefix", READERS, ids=[r[0] for r in READERS])
def test_an_invalid_expression_is_echoed_whole_or_cut_after_its_start(name, call, prefix, text, shown):
    assert len(shown) <= SHOWN + 1
    with pytest.raises(ValueError) as err:
        call(text)
    assert str(err.value).startswith(prefix + shown + "`: 1:"), str(err.value)


# One refusal in a child of its own: its seconds and the most memory the child held.
CHILD = textwrap.dedent("""
    import json, resource, sys, time
    import zuveve
    SERVER = sys.argv[3]
    n = int(sys.argv[2])
    text = "max(" + ",".join(["1"] * n) + ")"
    calls = {
        "text": lambda: zuveve.compile(source=text, horizon=1.0),
        "sets": lambda: zuveve.compile(source="args.number a;\\n" + SERVER, sets={"a": text}, horizon=1.0),
        "defs": lambda: zuveve.compile(source=SERVER, defs={"d": text}, horizon=1.0),
    }
    start = time.perf_counter()
    try:
        calls[sys.argv[1]]()
        refused = ""
    except ValueError as e:
        refused = str(e)
    took = time.perf_counter() - start
    print(json.dumps([took, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, refused.split("\\n")[0][-200:]]))
""")


def refusal(kind, n):
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    done = subprocess.run([sys.executable, "-c", CHILD, kind, str(n), SERVER], capture_output=True, text=True,
                          timeout=300, preexec_fn=cap)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("kind", ["sets", "defs"])
def test_a_far_too_long_expression_costs_what_a_far_too_long_program_text_costs(kind):
    # Three million arguments of `max`: six times the tokens a program text may hold.
    n = 3 * LIMIT
    text_seconds, text_memory, text_refused = refusal("text", n)
    seconds, memory, refused = refusal(kind, n)
    assert TOO_MANY in text_refused and refused.endswith(TOO_MANY), (text_refused, refused)
    assert seconds < 2 * text_seconds + 0.5, (seconds, text_seconds)
    assert memory < 1.25 * text_memory + (64 << 20), (memory, text_memory)
