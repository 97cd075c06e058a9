"""Long program texts: a text of more tokens than a program holds is refused as soon as it is read,
with a message that says what is too big; a control character of the text is shown escaped in
messages; and a compile of many statements sees a stop in every phase (lexing, parsing, the
server spliced at each turn, linking, validation, the lints), in the tool (SIGTERM) and in Python
(Ctrl-C)."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import zuveve

from children import busy, cpu_of, grown, stop_while_working
from test_cli import tool

LIMIT = 1000000
TOO_MANY = f"the program text has more than {LIMIT} tokens, more than a program can hold"

# How soon a stop must land: the tool's within 0.3 s of SIGTERM, Python's within 0.5 s of Ctrl-C.
TOOL_PROMPT = 0.3
PYTHON_PROMPT = 0.5


def lets(n, last=""):
    """`fn main` holding n `let`s (5 tokens each) and `last`: 5 tokens for `fn main() {`, 2 for
    `}` and the end."""
    return "fn main() {\n" + "".join(f"  let v{i} = {i};\n" for i in range(n)) + last + "}\n"


def compile_error(**kwargs):
    with pytest.raises(ValueError) as err:
        zuveve.compile(horizon=1, **kwargs)
    return str(err.value)


# The `let`s that fill the limit but for the 5 tokens of `fn main() {` and the 1 of `}`.
FILLING = (LIMIT - 6) // 5
REST = LIMIT - 6 - 5 * FILLING  # the tokens one more statement must have to reach the limit


def statement(tokens):
    """`let z = - … - 1;`: a statement of `tokens` tokens (at least 5)."""
    return "  let z = " + "- " * (tokens - 5) + "1;\n"


@pytest.mark.parametrize("text, place", [
    # 5 + FILLING * 5 + REST + 5 + 1: exactly as many tokens as a program text holds, the end of
    # the text not counted
    (lets(FILLING - 1, statement(REST + 5)), None),
    # one more: the last token that fits is the `;`, and the `}` is refused
    (lets(FILLING - 1, statement(REST + 6)), f"{FILLING + 2}:1"),
    # the token past the limit is the `let` of the line after the last that fits
    (lets(LIMIT // 5), f"{LIMIT // 5 + 1}:3"),
    # a text 5 times longer is refused at the same token
    (lets(LIMIT), f"{LIMIT // 5 + 1}:3"),
], ids=["at the limit", "one past", "lets", "long"])
def test_a_text_of_too_many_tokens_is_refused_where_it_passes_the_limit(text, place):
    if place is None:
        zuveve.compile(source=text, horizon=1)
        return
    got = compile_error(source=text)
    assert got.splitlines()[0] == f"{place}: {TOO_MANY}"


def test_the_joined_texts_count_together(tmp_path):
    # The deployment and the workload each fit, but not together.
    deployment = tmp_path / "d.vn"
    deployment.write_text(lets(150000))
    workload = tmp_path / "w.vn"
    workload.write_text("".join(f"let w{i} = {i};\n" for i in range(60000)) + "workload { }\n")
    got = compile_error(path=deployment, workload=workload)
    assert TOO_MANY in got.splitlines()[0]
    assert "w.vn" in got


def test_the_tool_refuses_a_long_text_quickly(tmp_path):
    # Two million `let`s, 50 MB: refused once the limit is passed, not after reading them all.
    text = tmp_path / "long.vn"
    text.write_text(lets(2_000_000))
    began = time.monotonic()
    done = subprocess.run([str(tool()), "ir", str(text), "--horizon", "1"], capture_output=True, text=True,
                          timeout=120)
    took = time.monotonic() - began
    assert done.returncode == 1
    assert done.stderr.splitlines()[0] == f"{LIMIT // 5 + 1}:3: {TOO_MANY}"
    assert took < 10


def peak_of(words, folder, seconds=120):
    """Runs the tool with standard output and error in files: its status, its error text and the
    peak of its resident memory in kilobytes."""
    err_path = folder / "err.txt"
    with open(folder / "out.txt", "wb") as out, open(err_path, "wb") as err:
        child = subprocess.Popen([str(tool()), *map(str, words)], stdout=out, stderr=err)
    deadline = time.monotonic() + seconds
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            child.returncode = os.waitstatus_to_exitcode(status)
            return child.returncode, err_path.read_text(), usage.ru_maxrss
        if time.monotonic() > deadline:
            child.kill()
            child.wait(timeout=10)
            pytest.fail(f"{words} did not end in {seconds} s")
        time.sleep(0.02)


def test_a_misspelt_option_on_a_long_text_is_proposed_within_the_refusals_memory(tmp_path):
    # Ten times the limit's tokens: the proposal reads no more of the text than the refusal does.
    text = tmp_path / "long.vn"
    text.write_text(lets(2 * LIMIT))
    code, err, refusal_peak = peak_of(["ir", text, "--horizon", "1"], tmp_path)
    assert (code, err.splitlines()[0]) == (1, f"{LIMIT // 5 + 1}:3: {TOO_MANY}")
    code, err, proposal_peak = peak_of(["ir", text, "--horizn", "1"], tmp_path)
    assert (code, err.splitlines()[0]) == (2, "unknown option `--horizn`: did you mean `--horizon`?")
    assert proposal_peak < 1.5 * refusal_peak


@pytest.mark.parametrize("text, first, quoted", [
    ("fn main() {\n  let x = 1;\0\n}\n", "2:13: unexpected character `\\0`", "2 |   let x = 1;\\0"),
    ("fn main() {\n  let x\x01 = 1;\n}\n", "2:8: unexpected character `\\x01`", "2 |   let x\\x01 = 1;"),
])
def test_control_characters_are_escaped_in_messages(text, first, quoted):
    got = compile_error(source=text)
    lines = got.splitlines()
    assert lines[0] == first
    assert lines[1] == quoted
    assert "\0" not in got and "\x01" not in got


def test_a_string_with_a_control_character_is_shown_escaped():
    got = compile_error(source='fn main() {\n  let x = "a\0b";\n}\n')
    assert '"a\\0b"' in got
    assert "\0" not in got


# A program of many statements within the limits: a server of 500 statements copied into each turn
# of a session, as many as 100,000 statements to link, validate and lint at 200 turns.
def heavy_program(folder, turns):
    deployment = folder / "d.vn"
    deployment.write_text("fn main() {\n  stage cpu : fifo(1);\n  server (a) {\n    run cpu (cost(cpu, 1));\n" +
                          "".join(f"    set b = a + {i};\n" for i in range(500)) + "  }\n}\n")
    workload = folder / "w.vn"
    workload.write_text("workload {\n  arrive poisson (1);\n  init { set a = 0; }\n  send (a);\n  session {\n" +
                        "    turn;\n" * turns + "  }\n}\n")
    return deployment, workload


# The stop is sent at these fractions of the compile's own processor time, measured first, so that
# each of its phases is hit in turn; past the compile the run, which runs for ever, is stopped. The
# turns grow from the first, doubling, until the compile takes COMPILE seconds of processor time,
# at most to the last (below the most a program may expand to).
FRACTIONS = (0.05, 0.2, 0.35, 0.5, 0.65, 0.8, 0.95)
HEAVY_TURNS = (25, 200)
COMPILE = 0.3


@pytest.fixture(scope="module")
def heavy(tmp_path_factory):
    folder = tmp_path_factory.mktemp("heavy")

    def measured(turns):
        deployment, workload = heavy_program(folder, turns)
        done, cpu = cpu_of([tool(), "run", deployment, "--workload", workload, "--horizon", "1"], timeout=120)
        assert done.returncode == 0, done.stderr
        return (deployment, workload, cpu) if cpu >= COMPILE else None

    return grown(measured, *HEAVY_TURNS, "turns of a compile long enough to stop in every phase")[0]


@pytest.mark.parametrize("fraction", FRACTIONS)
def test_sigterm_stops_the_tool_in_every_phase_of_a_compile(heavy, fraction):
    deployment, workload, took = heavy
    args = [tool(), "run", deployment, "--workload", workload, "--horizon", "1e15"]
    stop = stop_while_working(args, signal.SIGTERM, until=busy(took * fraction))
    assert not stop.early, "the tool ended before the signal"
    assert stop.code == 143, stop.err
    assert stop.err.endswith("was stopped by SIGTERM\n"), stop.err
    assert stop.latency < TOOL_PROMPT, f"the stop landed {stop.latency:.3f} s after SIGTERM"


CHILD = textwrap.dedent("""
    import sys, time
    import zuveve
    print("ready", flush=True)
    try:
        program = zuveve.compile(sys.argv[1], workload=sys.argv[2], horizon=1e15)
        zuveve.run(program)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
""")


@pytest.mark.parametrize("fraction", FRACTIONS)
def test_ctrl_c_stops_a_python_compile_in_every_phase(heavy, fraction):
    deployment, workload, took = heavy
    stop = stop_while_working([sys.executable, "-c", CHILD, deployment, workload], signal.SIGINT, ready=True,
                              until=busy(took * fraction))
    assert stop.code == 0, stop.err
    word, at = stop.out.split()
    assert word == "interrupted"
    assert float(at) - stop.sent < PYTHON_PROMPT, f"KeyboardInterrupt came {float(at) - stop.sent:.3f} s after Ctrl-C"
