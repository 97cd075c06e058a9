"""Deep programs of every shape, wherever the shape is given and wherever the work runs, end with a
result or with a clear refusal, never with a signal.

The shapes nest as deep as the language allows (and one level past it): parentheses, negations,
conditionals, calls of a definition, long sums, aggregates written out, nests of `if`, `loop`,
`while` and `fork` bodies, a session's and a server's nests spliced into one another, and gateways
that route into one another. A shape is given in the program text, in a `def` beside it
(`defs=`, `--def`), in a program argument (`sets=`, `--NAME`), or through the IR file that
`vorn ir` wrote for it. The work runs in a child: Python on its main thread or on a thread with a
small stack, `vorn` under a small `ulimit -s`, either under an address-space limit (`ulimit -v`).
Each child compiles (or reads), runs, draws, writes and reads back the program and drops it; it
must exit with its result (the same report and drawing wherever it ran) or with the refusal:
`MemoryError` in Python, exit 1 and the message in `vorn`.

The cases form a covering design rather than the whole cross product: every shape in every place
on the smallest stacks, near the limit and (in the same child) one level past it, and the heaviest
shapes in every environment that can change their outcome. Beside them, chains and nests from a
few levels to far past the limit, on Python's main thread, end with a report or with the nesting
message in bounded memory, and the IR that `vorn ir` writes runs to the report of its text. The
children of one test run side by side, each wait bounded."""

import concurrent.futures
import dataclasses
import hashlib
import itertools
import json
import os
import pathlib
import resource
import subprocess
import sys
import time
from typing import Callable, Optional

import pytest

from deep_texts import LIMIT, NESTING, STACK_REFUSED, WORKLOAD, chain, deployment, nested
from test_cli import tool

KIB = 1024
MIB = 1024 * KIB
# Every wait on a child is bounded by this; the heaviest case takes a few seconds.
TIMEOUT = 300
# Children at once: the machine that runs CI has two cores, and a deep child holds a few hundred MB.
WORKERS = max(1, min(3, os.cpu_count() or 1))
HORIZON = ["--horizon", "5", "--seed", "7"]
# The statement at the bottom of a statement nest.
WORK = "run s (cost(s, 0.001));\n"
# The depth of the expression shapes given through an IR file: the file's pretty text grows with
# the square of an expression's depth (16 MB at 1,000 levels, over a gigabyte at the limit), while
# statement blocks are stored flat, so statement nests go through IR files at full depth.
IR_EXPRESSION_DEPTH = 1_000
# The levels of a statement nest given in a statements `def`.
DEFINED_LEVELS = 1_000


@dataclasses.dataclass(frozen=True)
class Shape:
    """A way of nesting. An expression shape builds an expression `depth` levels deep around a
    leaf (`expression`); a statement shape nests the server's statements in `depth` pairs of an
    opening and a closing text (`statements`); a program shape builds the whole deployment
    (`program`). `top` stands before `fn main` (the definitions the shape calls); `near` is a
    depth that compiles, `past` one the compiler refuses with the nesting message."""
    name: str
    near: int
    past: int
    expression: Optional[Callable[[int, str], str]] = None
    statements: Optional[tuple] = None
    program: Optional[Callable[[int], str]] = None
    top: str = ""
    workload: Callable[[int], str] = lambda depth: WORKLOAD
    # Whether the cases draw the shape and give it through an IR file (see the table).
    drawn: bool = True
    through_ir: bool = True
    # The most levels a statements `def` gives: a program holds 100,000 tokens, the definition's
    # and its expansion's together.
    def_levels: int = LIMIT

    def places(self):
        if self.expression:
            # A program argument is an expression of its own: it calls no definition.
            places = ["text", "defs"] if self.top else ["text", "defs", "sets"]
        elif self.statements:
            places = ["text", "statement def"]
        else:
            places = ["text"]
        return places + ["ir"] if self.through_ir else places

    @property
    def flat_ir(self):
        """Whether the shape's IR file stays small at full depth (statement blocks are stored
        flat; an expression's pretty text grows with the square of its depth)."""
        return self.expression is None


def session_nest(depth):
    """A workload whose session takes its turn at the bottom of `depth` nested `if`s: the server's
    statements are spliced there, so its nests stand below the session's in one block tree."""
    return ("workload {\n  arrive poisson (2);\n  init { set x = 1; }\n  send (x);\n  session {\n"
            + nested(depth, "if (x > 0) {\n", "turn;\n", "}\n") + "  }\n}\n")


GATEWAYS = 10


def gateways(depth):
    """Ten gateway queues, each routing through `depth` nested `if`s into the next; the server
    enters the first. Expanded, the routes nest ten times as deep as any one of them."""
    text = "fn main() {\n  stage s : delay;\n"
    for g in range(GATEWAYS):
        inner = f"g{g + 1}.route ();\n" if g + 1 < GATEWAYS else WORK
        text += f"  queue g{g} : gateway {{\n    route {{\n" + nested(depth, "if (x > 0) {\n", inner, "}\n") + "    }\n  }\n"
    return text + "  server (x) {\n    g0.route ();\n  }\n}\n"


CALLED = 8_000
CALLS = "def f0() { 1 }\n" + "".join(f"def f{i}() {{ f{i - 1}() }}\n" for i in range(1, CALLED + 1))

# Each shape near the limit and one level past it. The sizes near the limit leave room for the
# levels the blocks around the shape take (the server, `fn main`, a definition's expansion).
SHAPES = [
    Shape("parentheses", LIMIT - 10, LIMIT + 1, expression=lambda n, leaf: nested(n, "(", leaf, ")")),
    Shape("negations", LIMIT - 10, LIMIT + 1, expression=lambda n, leaf: nested(n, "- ", leaf)),
    Shape("conditionals", LIMIT - 10, LIMIT + 1,
          expression=lambda n, leaf: nested(n, f"{leaf} > 0 ? {leaf} : ", leaf)),
    # Each definition calls the one before it, 8,000 deep (more would expand past the tokens a
    # program may hold); parentheses around the call take it to the depth asked.
    Shape("definition calls", LIMIT - 10, LIMIT + 1, top=CALLS,
          expression=lambda n, leaf: nested(n - CALLED, "(", f"{leaf} + f{CALLED}()", ")")),
    # 9,991 terms: 9,990 levels.
    Shape("sum", LIMIT - 9, LIMIT + 2, expression=lambda n, leaf: chain(n, leaf, f" + {leaf}")),
    # The language's most aggregate terms, 4,096, written out as a chain, inside parentheses that
    # take the whole near the limit. (Its IR file, the chain's pretty text, is half a gigabyte.)
    Shape("aggregate", LIMIT - 4096 - 20, LIMIT + 1, through_ir=False,
          expression=lambda n, leaf: nested(n, "(", f"sum i in 4096 ({leaf} + i)", ")")),
    Shape("if nest", LIMIT - 10, LIMIT + 1, statements=("if (x > 0) {\n", "}\n")),
    Shape("loop nest", LIMIT - 10, LIMIT + 1, statements=("loop {\n", "}\n")),
    # A `while` lets time pass on every pass: each level runs before the next.
    Shape("while nest", LIMIT - 10, LIMIT + 1, def_levels=4_000, statements=("while (x > 0) {\n" + WORK, "}\n")),
    # A fork's leg holds no fork: the legs stand at every level of a nest of `if`s.
    Shape("fork nest", LIMIT - 10, LIMIT + 1, def_levels=3_000,
          statements=("if (x > 0) {\nfork {\n" + WORK + "}\n", "join;\n}\n")),
    Shape("session and server nests", LIMIT - 10, LIMIT + 1, workload=session_nest, def_levels=5_500,
          statements=("if (x > 0) {\n", "}\n")),
    Shape("gateways", LIMIT - 10, LIMIT + 1, program=gateways),
]
SHAPE = {s.name: s for s in SHAPES}


@dataclasses.dataclass
class Program:
    """A shape at a depth in a place: the texts, definitions and arguments given, or the IR file."""
    source: str
    workload: str
    defs: dict = dataclasses.field(default_factory=dict)
    sets: dict = dataclasses.field(default_factory=dict)
    ir: Optional[str] = None


def in_place(shape, place, depth):
    """The program that gives `shape`, `depth` deep, in `place` (for "ir", the text the IR file
    is written from)."""
    if place == "statement def":
        depth = min(depth, shape.def_levels)
    workload = shape.workload(depth)
    if shape.program:
        return Program(shape.program(depth), workload)
    if shape.statements:
        opener, closer = shape.statements
        if place == "statement def":
            # The definition's body is the innermost levels, called at the bottom of the rest.
            inner = min(depth, DEFINED_LEVELS)
            return Program(server_body(nested(depth - inner, opener, "nest ();\n", closer),
                                       top="def nest() {\n" + nested(inner, opener, WORK, closer) + "}\n"), workload)
        return Program(server_body(nested(depth, opener, WORK, closer)), workload)
    if place == "ir":
        depth = min(depth, IR_EXPRESSION_DEPTH)
    if place in ("text", "ir"):
        return Program(deployment(shape.expression(depth, "x"), top=shape.top), workload)
    if place == "defs":
        return Program(deployment("x + g()", top=shape.top + "def g() { 1 }\n"), workload,
                       defs={"g": shape.expression(depth, "1")})
    assert place == "sets"
    return Program(deployment("x + n", top=shape.top + 'use "std/args";\n', before='  let n = args.number("n", 1);\n'),
                   workload, sets={"n": shape.expression(depth, "1")})


def server_body(body, top=""):
    return top + "fn main() {\n  stage s : delay;\n  server (x) {\n" + body + "  }\n}\n"


@dataclasses.dataclass(frozen=True)
class Env:
    """Where a child works: Python (on its main thread, or on a thread of `thread_stack` bytes)
    or the tool (under `ulimit -s` of `stack_kib`), either under an address-space limit."""
    name: str
    python: bool
    thread_stack: Optional[int] = None
    stack_kib: Optional[int] = None
    address_space: Optional[int] = None


PY_MAIN = Env("python main thread", True)
PY_512K = Env("python 512 KiB thread", True, thread_stack=512 * KIB)
PY_256K = Env("python 256 KiB thread", True, thread_stack=256 * KIB)
TOOL = Env("vorn", False)
TOOL_S512 = Env("vorn ulimit -s 512", False, stack_kib=512)
TOOL_S4096 = Env("vorn ulimit -s 4096", False, stack_kib=4096)
TOOL_S7000 = Env("vorn ulimit -s 7000", False, stack_kib=7000)
MEMORY_LIMITS = [300 * MIB, 1024 * MIB, 4096 * MIB]
PY_AS = [Env(f"python ulimit -v {m // MIB} MB", True, address_space=m) for m in MEMORY_LIMITS]
TOOL_AS = [Env(f"vorn ulimit -v {m // MIB} MB", False, address_space=m) for m in MEMORY_LIMITS]
ENVS = [PY_MAIN, PY_512K, PY_256K, TOOL, TOOL_S512, TOOL_S4096, TOOL_S7000, *PY_AS, *TOOL_AS]


def limits(env):
    """The child's preexec function: its stack and address-space limits."""
    def apply():
        if env.stack_kib:
            resource.setrlimit(resource.RLIMIT_STACK, (env.stack_kib * KIB, resource.RLIM_INFINITY))
        if env.address_space:
            resource.setrlimit(resource.RLIMIT_AS, (env.address_space, env.address_space))
    return apply


def signalled(code):
    """The signal that ended a child (negative status), or that a shell reported (128 + N)."""
    return -code if code < 0 else code - 128 if code > 128 else None


# The Python child: reads the case on standard input; on the thread asked for, compiles the program
# (or reads the IR file), runs it, draws it, writes and reads it back, and drops it, then compiles
# the same shape one level past the limit when the case has it; prints what each ended with and
# digests of what it made.
CHILD = r"""
import hashlib, json, resource, sys, threading
import zuveve

case = json.load(sys.stdin)

def digest(text):
    return hashlib.sha256(text.strip().encode()).hexdigest()[:16]

def work(out):
    try:
        if case["ir"]:
            with open(case["ir"]) as f:
                program = zuveve.Program.from_json(f.read())
        else:
            program = zuveve.compile(source=case["source"], workload_source=case["workload"], sets=case["sets"],
                                     defs=case["defs"], horizon=5.0, seed=7)
        out["run"] = digest(zuveve.run(program).json())
        if case["draw"]:
            out["draw"] = digest(zuveve.draw(program, format="svg"))
        if case["round_trip"]:
            back = zuveve.Program.from_json(program.to_json())
            out["round trip"] = digest(zuveve.run(back).json())
            del back
        del program
        out["outcome"] = "result"
    except MemoryError as err:
        out["outcome"], out["message"] = "refused", str(err)
    except ValueError as err:
        out["outcome"], out["message"] = "message", str(err)
    except BaseException as err:
        out["outcome"], out["message"] = "error", repr(err)
    # The same shape one level past the limit, on the same thread: the nesting message.
    past = case["past"]
    if past:
        try:
            zuveve.compile(source=past["source"], workload_source=past["workload"], sets=past["sets"],
                           defs=past["defs"], horizon=5.0, seed=7)
            out["past outcome"] = "result"
        except MemoryError as err:
            out["past outcome"], out["past message"] = "refused", str(err)
        except ValueError as err:
            out["past outcome"], out["past message"] = "message", str(err)
        except BaseException as err:
            out["past outcome"], out["past message"] = "error", repr(err)

if case["address_space"]:
    resource.setrlimit(resource.RLIMIT_AS, (case["address_space"], case["address_space"]))
out = {}
if case["thread_stack"]:
    threading.stack_size(case["thread_stack"])
    worker = threading.Thread(target=work, args=(out,))
    worker.start()
    worker.join()
else:
    work(out)
print(json.dumps(out), flush=True)
"""


@dataclasses.dataclass
class Case:
    """One child: a shape at a depth in a place, run in an environment; `expect` is the set of
    outcomes allowed ("result", "refused" for the stack's or memory's refusal, "nesting")."""
    shape: Shape
    place: str
    depth: int
    env: Env
    expect: frozenset
    # The tool's commands the case runs (those that apply to its shape and place).
    commands: tuple = ("ir", "run", "draw")
    # A depth past the limit the same child (Python) or the same worker (the tool's `run`) compiles
    # after the work, expecting the nesting message.
    past: Optional[int] = None

    @property
    def label(self):
        return f"{self.shape.name} in {self.place}, {self.env.name}"


def digest(text):
    return hashlib.sha256(text.strip().encode()).hexdigest()[:16]


class Files:
    """The case's files in a folder of their own: the texts, and the IR files `vorn ir` writes
    (once per program, shared by the cases that read it)."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.written = {}
        # The cases take their folders' numbers from several threads at once.
        self.numbers = itertools.count(1)

    def texts(self, program):
        folder = self.root / str(next(self.numbers))
        folder.mkdir()
        source, workload = folder / "d.vn", folder / "w.vn"
        source.write_text(program.source)
        workload.write_text(program.workload)
        return source, workload

    def ir(self, shape, depth):
        """The IR file the tool writes for the shape's text, or the failure to write it: the path,
        and the tool's ending (`vorn ir` works under the smallest stack, `ulimit -s 512`, and
        the case of that text there takes this ending as its own `ir` command's)."""
        key = (shape.name, depth)
        if key not in self.written:
            program = in_place(shape, "ir", depth)
            source, workload = self.texts(program)
            path = source.with_suffix(".json")
            with open(path, "w") as out:
                done = subprocess.run([str(tool()), "ir", source, "--workload", workload, *HORIZON], stdout=out,
                                      stderr=subprocess.PIPE, text=True, timeout=TIMEOUT,
                                      preexec_fn=limits(TOOL_S512))
            self.written[key] = (str(path), done)
        return self.written[key]

    def write_ir(self, cases, pool):
        """Writes, side by side, the IR files the cases read before they run."""
        wanted = {(c.shape.name, c.depth): c.shape for c in cases if c.place == "ir" or takes_written_ir(c)}
        list(pool.map(lambda key: self.ir(wanted[key], key[1]), wanted))


def takes_written_ir(case):
    """Whether the case's `ir` command is the one that wrote the shape's IR file: the tool's under
    the smallest stack, of a text the same as the IR file's (IR files of expressions are written
    at a lesser depth)."""
    return (case.env == TOOL_S512 and case.place == "text" and case.shape.flat_ir and case.shape.through_ir
            and "ir" in case.commands)


def tool_args(program):
    """The tool's `--def` and `--NAME` options for a program's definitions and arguments."""
    args = []
    for name, body in program.defs.items():
        args += ["--def", f"{name}={body}"]
    for name, value in program.sets.items():
        args += [f"--{name}", value]
    return args


def outcome_of_tool(done):
    """What one command of the tool ended with: a result, a refusal, a message, or a crash."""
    if done.returncode == 0:
        return "result", ""
    if done.returncode == 1 and (STACK_REFUSED in done.stderr or done.stderr.startswith("out of memory: ")):
        return "refused", done.stderr
    if done.returncode == 1:
        return "message", done.stderr
    return "crash", done.stderr


def run_case(case, files):
    """Runs the case's child (or children: the tool's `ir`, `run` and `draw`). Returns a list of
    (operation, outcome, message, digest) and the seconds taken."""
    start = time.monotonic()
    program = in_place(case.shape, case.place, case.depth)
    ended = []
    ir_path = None
    if case.place == "ir":
        ir_path, done = files.ir(case.shape, case.depth)
        if done.returncode != 0:
            return [("write IR", "crash" if signalled(done.returncode) else "message",
                     f"`vorn ir` exit {done.returncode}: {done.stderr[-600:]}", None)], 0
    if case.env.python:
        given = dict(source=program.source, workload=program.workload, defs=program.defs, sets=program.sets,
                     ir=ir_path, round_trip=case.place == "ir" or case.shape.flat_ir, draw=case.shape.drawn,
                     thread_stack=case.env.thread_stack, address_space=case.env.address_space, past=None)
        if case.past:
            beyond = in_place(case.shape, case.place, case.past)
            given["past"] = dict(source=beyond.source, workload=beyond.workload, defs=beyond.defs, sets=beyond.sets)
        try:
            done = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(given), capture_output=True,
                                  text=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return [("python", "timeout", f"no end within {TIMEOUT} s", None)], TIMEOUT
        if done.returncode != 0 or not done.stdout.strip():
            ended.append(("python", "crash", f"exit {done.returncode}: {done.stderr[-600:]}", None))
        else:
            out = json.loads(done.stdout)
            ended.append(("python", out["outcome"], out.get("message", ""), None))
            if case.past:
                ended.append(("past python", out.get("past outcome", "none"), out.get("past message", ""), None))
            # The program read back from its IR runs to the same report.
            ended += [(op.replace("round trip", "run"), "digest", "", out[op])
                      for op in ("run", "draw", "round trip") if op in out]
    else:
        if ir_path:
            commands = [("run", ["run", ir_path, "--json"]), ("draw", ["draw", ir_path, "--format", "svg"])]
        else:
            source, workload = files.texts(program)
            given = ["--workload", workload]
            extra = tool_args(program)
            commands = [("ir", ["ir", source, *given, *HORIZON, *extra]),
                        ("run", ["run", source, *given, *HORIZON, "--json", *extra]),
                        ("draw", ["draw", source, *given, "--format", "svg", *extra])]
            # An expression's IR near the limit is gigabytes of pretty text: written at a lesser
            # depth by the cases that read IR files.
            if not case.shape.flat_ir:
                commands = commands[1:]
        commands = [c for c in commands if c[0] in case.commands and (case.shape.drawn or c[0] != "draw")]
        if takes_written_ir(case):
            # The text's IR, written once under this stack for the cases that read it.
            _, done = files.ir(case.shape, case.depth)
            commands = [c for c in commands if c[0] != "ir"]
            outcome, message = outcome_of_tool(done)
            if outcome == "crash":
                message = f"exit {done.returncode} (signal {signalled(done.returncode)}): {message[-600:]}"
            ended.append(("ir", outcome, message, None))
        if case.past:
            beyond = in_place(case.shape, case.place, case.past)
            source, workload = files.texts(beyond)
            commands.append(("past run", ["run", source, "--workload", workload, *HORIZON, *tool_args(beyond)]))
        for op, args in commands:
            try:
                done = subprocess.run([str(tool()), *map(str, args)], capture_output=True, text=True,
                                      timeout=TIMEOUT, preexec_fn=limits(case.env))
            except subprocess.TimeoutExpired:
                ended.append((op, "timeout", f"no end within {TIMEOUT} s", None))
                continue
            outcome, message = outcome_of_tool(done)
            if outcome == "crash":
                message = f"exit {done.returncode} (signal {signalled(done.returncode)}): {message[-600:]}"
            ended.append((op, outcome, message, digest(done.stdout) if outcome == "result" and op != "ir" else None))
    return ended, time.monotonic() - start


def check(cases, files, record_property):
    """Runs the cases side by side; every one must end as its case allows (the part past the limit
    with the nesting message), and the reports and drawings of one program must be the same
    wherever they were made."""
    faults = []
    made = {}
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        # The IR files first, each once, before the cases that read them.
        files.write_ir(cases, pool)
        futures = {pool.submit(run_case, case, files): case for case in cases}
        for future in concurrent.futures.as_completed(futures):
            case = futures[future]
            ended, seconds = future.result()
            record_property(case.label, f"{seconds:.1f} s")
            for op, outcome, message, made_digest in ended:
                if outcome == "digest":
                    made.setdefault((case.shape.name, case.place, case.depth, op), {})[made_digest] = case.label
                    continue
                allowed = NESTING_REFUSED if op.startswith("past") else case.expect
                if outcome == "message" and "nesting" in allowed and message.count(NESTING) == 1:
                    continue
                if outcome in allowed and outcome != "message":
                    continue
                faults.append(f"{case.label}: {op}: {outcome} (allowed: {', '.join(sorted(allowed))}): "
                              f"{message.strip()[:400]}")
    for key, digests in made.items():
        if len(digests) > 1:
            faults.append(f"{key[0]} in {key[1]}: the {key[3]} differs between {' and '.join(digests.values())}")
    print(f"{len(cases)} cases in {time.monotonic() - start:.1f} s")
    assert not faults, f"{len(faults)} of the cases failed:\n" + "\n".join(sorted(faults))


RESULT = frozenset({"result"})
# Under an address-space limit the stack (or other memory) may not be had.
RESULT_OR_REFUSED = frozenset({"result", "refused"})
NESTING_REFUSED = frozenset({"nesting"})


def expected(shape, env):
    allowed = RESULT_OR_REFUSED if env.address_space else RESULT
    # The gateways' routes, expanded into one another, nest ten times deeper than the text: the
    # nesting message is a clear refusal of them too.
    return allowed | NESTING_REFUSED if shape.program else allowed


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The cases' files, and the IR files `vorn ir` writes: each written once for the module."""
    return Files(tmp_path_factory.mktemp("deep"))


def past_of(shape, place):
    """The depth past the limit at which the shape is refused in the place, or None where the place
    cannot reach past it (an IR file holds what compiled; a statements `def` of the longer nests
    cannot reach past the limit: see `def_levels`)."""
    if place == "ir" or (place == "statement def" and shape.def_levels <= LIMIT):
        return None
    return shape.past


def test_every_shape_in_every_place_on_the_smallest_stacks(files, record_property):
    # Python on a 256 KiB thread and the tool under `ulimit -s 512`: every shape near the limit in
    # each place it can be given, through every operation, and then one level past the limit,
    # refused with the nesting message (by the same Python child; by the tool's `run`).
    # (The tool runs each command on the text; `run` on the other places, and `draw` on IR files.)
    commands = {"text": ("ir", "run", "draw"), "ir": ("run", "draw")}
    cases = [Case(s, place, s.near, env, expected(s, env), commands=commands.get(place, ("run",)),
                  past=past_of(s, place))
             for s in SHAPES for place in s.places() for env in (PY_256K, TOOL_S512)]
    check(cases, files, record_property)


# The heaviest shapes, each in the place that makes the most work of it.
HEAVIEST = [("gateways", "text"), ("session and server nests", "ir"), ("sum", "sets"), ("parentheses", "defs")]
# The stacks between the smallest and the default ones (a 512 KiB thread, `ulimit -s` of 4096 and
# 7000) decide whether an entry point starts its work in place or on a segment, which the other
# heaviest shapes show; and the widest address-space limit holds all the gateways' expansion, as
# no limit does. So the gateways, the slowest shape by far, run in the other environments alone:
# those that can change their outcome.
SAME_FOR_GATEWAYS = ("python 512 KiB thread", "vorn ulimit -s 4096", "vorn ulimit -s 7000",
                     "python ulimit -v 4096 MB", "vorn ulimit -v 4096 MB")


def test_the_heaviest_shapes_in_every_environment(files, record_property):
    # Python does all its operations in each; the tool one command in each, in turn.
    envs = [env for env in ENVS if env not in (PY_256K, TOOL_S512)]
    cases = []
    for i, (name, place) in enumerate(HEAVIEST):
        shape = SHAPE[name]
        # The commands that apply: no `ir` of an IR file, nor of an expression near the limit.
        commands = ("ir", "run", "draw") if place != "ir" and shape.flat_ir else ("run", "draw")
        cases += [Case(shape, place, shape.near, env, expected(shape, env), commands=(commands[(i + j) % len(commands)],))
                  for j, env in enumerate(envs) if not (name == "gateways" and env.name in SAME_FOR_GATEWAYS)]
    check(cases, files, record_property)


def python_child(script, case, timeout=TIMEOUT):
    """Runs `script` in a child interpreter with the case on standard input; its exit status, its
    last line of output read as JSON (or None) and its standard error."""
    done = subprocess.run([sys.executable, "-c", script], input=json.dumps(case), capture_output=True, text=True,
                          timeout=timeout)
    lines = done.stdout.strip().splitlines()
    return done.returncode, json.loads(lines[-1]) if lines else None, done.stderr[-2000:]


# The child of a drop under memory pressure: compiles (or reads) the program and runs it, lowers its
# address-space limit to what it holds and a little more, so that no more stack can be had, and
# drops the program there (on its main thread or on a small thread started before).
DROP = r"""
import json, resource, sys, threading
import zuveve

case = json.load(sys.stdin)
if case["ir"]:
    with open(case["ir"]) as f:
        held = [zuveve.Program.from_json(f.read())]
else:
    held = [zuveve.compile(source=case["source"], workload_source=case["workload"], horizon=5.0, seed=7)]
zuveve.run(held[0])
go = threading.Event()
def drop():
    go.wait()
    held.clear()
if case["thread_stack"]:
    threading.stack_size(case["thread_stack"])
    worker = threading.Thread(target=drop)
    worker.start()
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
limit = size + case["room"]
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
if case["thread_stack"]:
    go.set()
    worker.join()
else:
    go.set()
    drop()
print(json.dumps({"dropped": not held, "limit_mb": limit // 2**20}), flush=True)
"""


def test_a_deep_program_dropped_under_memory_pressure_ends_without_abort(files):
    cases = []
    for name, place in [("parentheses", "text"), ("sum", "text"), ("session and server nests", "ir"),
                        ("gateways", "text")]:
        shape = SHAPE[name]
        program = in_place(shape, place, shape.near)
        ir_path = None
        if place == "ir":
            ir_path, done = files.ir(shape, shape.near)
            assert done.returncode == 0, f"`vorn ir` of {name}: exit {done.returncode}: {done.stderr[-600:]}"
        for thread_stack in (None, 256 * KIB):
            cases.append((f"{name} in {place}, dropped on {'a 256 KiB thread' if thread_stack else 'the main thread'}",
                          dict(source=program.source, workload=program.workload, ir=ir_path,
                               thread_stack=thread_stack, room=512 * KIB)))
    faults = []
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        for label, (code, out, err) in zip([c[0] for c in cases],
                                           pool.map(lambda c: python_child(DROP, c[1]), cases)):
            if code != 0 or out is None or not out["dropped"]:
                faults.append(f"{label}: exit {code} (signal {signalled(code)}), {out}: {err[-400:]}")
    assert not faults, "\n".join(faults)


# The child of a signal handler during deep work: a one-shot timer's handler, which Python runs when
# the call polls for signals, blocks SIGUSR2 and notes whether the call was still working; after the
# call the thread's mask must still block SIGUSR2. The timer is set from the quickest of three
# calls without it, a quarter of the way through; on a machine whose load changes between calls,
# a call that ends before its handler runs (or with little of it left) is tried again with the
# timer set sooner, so the handler lands inside the work however fast or busy the machine is.
MASK = r"""
import json, signal, sys, time
import zuveve

case = json.load(sys.stdin)
working = False
ran = []
def handler(signum, frame):
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2})
    ran.append((working, time.monotonic()))
signal.signal(signal.SIGALRM, handler)
def compiled(horizon):
    return zuveve.compile(source=case["source"], workload_source=case["workload"], horizon=horizon, seed=7)
program = compiled(case["horizon"]) if case["op"] == "run" else None
def call():
    if case["op"] == "compile":
        compiled(case["horizon"])
    elif case["op"] == "run":
        zuveve.run(program)
    else:
        zuveve.draw(source=case["source"], workload_source=case["workload"], format="svg")
took = []
for _ in range(3):
    start = time.monotonic()
    call()
    took.append(time.monotonic() - start)
assert signal.SIGUSR2 not in signal.pthread_sigmask(signal.SIG_BLOCK, [])
delay = min(took) / 4
tries = []
for _ in range(8):
    ran.clear()
    start = time.monotonic()
    working = True
    signal.setitimer(signal.ITIMER_REAL, delay)
    call()
    working = False
    end = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, 0)
    # A handler that runs in the call's last tenth may have run only once the work was done.
    inside = [t - start for w, t in ran if w and t < end - (end - start) / 10]
    tries.append({"delay": delay, "seconds": end - start, "ran": [t - start for _, t in ran]})
    if inside:
        break
    delay /= 2
blocked = signal.SIGUSR2 in signal.pthread_sigmask(signal.SIG_BLOCK, [])
print(json.dumps({"inside": bool(inside), "tries": tries, "blocked": blocked}), flush=True)
"""


@pytest.mark.parametrize("op,name,horizon", [("compile", "session and server nests", 5.0), ("run", "if nest", 3000.0),
                                             ("draw", "session and server nests", 5.0)])
def test_a_handlers_change_to_the_signal_mask_survives_deep_work(op, name, horizon):
    shape = SHAPE[name]
    program = in_place(shape, "text", shape.near)
    code, out, err = python_child(MASK, dict(source=program.source, workload=program.workload, op=op,
                                             horizon=horizon))
    assert code == 0 and out is not None, f"exit {code} (signal {signalled(code)}): {err}"
    # The handler ran while the call worked: before its last tenth.
    assert out["inside"], out
    assert out["blocked"], f"SIGUSR2 is no longer blocked after the {op}: {out}"


# The child that lowers its stack limit after a first call: the limit of the main thread's stack
# is read where the work runs, not kept from before.
LOWERED = r"""
import json, resource, sys
import zuveve

case = json.load(sys.stdin)
zuveve.run(zuveve.compile(source=case["shallow"], workload_source=case["workload"], horizon=5.0, seed=7))
resource.setrlimit(resource.RLIMIT_STACK, (case["stack"], resource.getrlimit(resource.RLIMIT_STACK)[1]))
report = zuveve.run(zuveve.compile(source=case["source"], workload_source=case["workload"], horizon=5.0, seed=7))
print(json.dumps({"arrivals": report.arrivals}), flush=True)
"""


def test_a_stack_limit_lowered_after_a_first_call_is_respected():
    code, out, err = python_child(LOWERED, dict(shallow=deployment("x"), workload=WORKLOAD, stack=2 * MIB,
                                                source=deployment(nested(400, "(", "x", ")"))))
    assert code == 0 and out is not None, f"exit {code} (signal {signalled(code)}): {err}"
    assert out["arrivals"] > 0, out


def test_nested_loops_are_drawn_in_bounded_time(files):
    # Loops nested near the limit are drawn as fast as the other nests (a second or two), not in
    # a time that grows with each level.
    programs = [(name, files.texts(in_place(SHAPE[name], "text", SHAPE[name].near))) for name in ("loop nest", "while nest")]

    def draw(paths):
        source, workload = paths
        try:
            done = subprocess.run([str(tool()), "draw", source, "--workload", workload, "--format", "svg"],
                                  capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            return "no drawing within 30 s"
        return "" if done.returncode == 0 else f"exit {done.returncode}: {done.stderr[-400:]}"

    with concurrent.futures.ThreadPoolExecutor(len(programs)) as pool:
        faults = [f"{name}: {fault}" for (name, _), fault in zip(programs, pool.map(draw, [p for _, p in programs]))
                  if fault]
    assert not faults, "\n".join(faults)


# Chains and nests from a few levels to far past the limit, on Python's main thread: (name, the
# program of a size, sizes that compile and run, sizes past the limit). A chain of n terms is n - 1
# levels deep; n openers are n levels. The server's sums of 1,000 terms and less are also written
# to IR and read back (the IR's pretty text grows with the square of an expression's depth, and
# the aggregate's with its 4,096 terms written out).
SIZED = [
    ("server set sum", lambda n: dict(source=deployment(chain(n, "x", " + x"))),
     # 130 terms pass the IR reader's former depth of 127.
     [10, 130, 1_000, LIMIT - 10], [LIMIT + 2, 12_000, 40_000]),
    ("let sum", lambda n: dict(source=deployment("x + a", before="  let a = " + chain(n, "1", " + 1") + ";\n")),
     [10, LIMIT - 10], [LIMIT + 2, 40_000]),
    ("sets value", lambda n: dict(
        source=deployment("x + n", top='use "std/args";\n', before='  let n = args.number("n", 1);\n'),
        sets={"n": chain(n, "1", " + 1")}),
     [10, LIMIT - 10], [LIMIT + 2, 40_000]),
    ("defs body", lambda n: dict(source=deployment("x + f()", top="def f() { 1 }\n"), defs={"f": chain(n, "1", " + 1")}),
     [10, LIMIT - 10], [LIMIT + 2, 40_000]),
    ("parentheses", lambda n: dict(source=deployment(nested(n, "(", "x", ")"))), [10, LIMIT - 10], [LIMIT + 1, 200_000]),
    ("negations", lambda n: dict(source=deployment(nested(n, "- ", "x"))), [10, LIMIT - 10], [LIMIT + 1, 200_000]),
    ("conditionals", lambda n: dict(source=deployment(nested(n, "x > 0 ? x : ", "x"))),
     [10, LIMIT - 10], [LIMIT + 1, 40_000]),
    ("aggregate of 4096 terms", lambda n: dict(source=deployment("sum i in 4096 (" + chain(n, "x", " + i") + ")")),
     [1, 3], [LIMIT + 2, 40_000]),
]

# The child of a shape's sizes: compiles each size in turn (those past the limit first, so that the
# peak memory it reports after them is theirs), runs what compiles, and for the smaller sizes
# writes the program to IR, reads it back and runs it again; prints one line of JSON per size.
SIZES = r"""
import json, resource, sys
import zuveve

for case in json.load(sys.stdin):
    out = {"size": case["size"]}
    try:
        program = zuveve.compile(source=case["source"], workload_source=case["workload"], sets=case["sets"],
                                 defs=case["defs"], horizon=5.0, seed=7)
        out["report"] = zuveve.run(program).json()
        if case["round_trip"]:
            out["round trip"] = zuveve.run(zuveve.Program.from_json(program.to_json())).json()
        del program
    except ValueError as err:
        out["message"] = str(err)
    out["peak_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(out), flush=True)
"""


@pytest.mark.parametrize("name,build,under,past", SIZED, ids=[s[0] for s in SIZED])
def test_each_shape_runs_under_the_limit_and_is_refused_past_it(name, build, under, past, record_property):
    given = [{"size": n, "workload": WORKLOAD, "sets": {}, "defs": {},
              "round_trip": name == "server set sum" and n <= 1_000, **build(n)} for n in past + under]
    start = time.monotonic()
    done = subprocess.run([sys.executable, "-c", SIZES], input=json.dumps(given), capture_output=True, text=True,
                          timeout=TIMEOUT)
    record_property(name, f"{time.monotonic() - start:.1f} s")
    outs = [json.loads(line) for line in done.stdout.splitlines()]
    ended = f"after size {outs[-1]['size']}" if outs else "before its first size"
    assert done.returncode == 0, f"the child ended {ended} with status {done.returncode}: {done.stderr[-2000:]}"
    assert [out["size"] for out in outs] == past + under
    for out in outs[:len(past)]:
        message = out.get("message")
        assert message is not None, out["size"]
        assert message.count(NESTING) == 1, (out["size"], message[:400])
        # Bounded work: a refusal takes well under a gigabyte.
        assert out["peak_kb"] < 1024 * 1024, (out["size"], out["peak_kb"])
    for out in outs[len(past):]:
        assert "message" not in out, (out["size"], out.get("message", "")[:400])
        assert json.loads(out["report"])
        if "round trip" in out:
            assert out["round trip"] == out["report"], out["size"]


def test_the_ir_the_tool_writes_runs_to_the_report_of_its_text(tmp_path):
    workload = tmp_path / "w.vn"
    workload.write_text(WORKLOAD)
    for terms in (130, 1_000):
        source = tmp_path / f"sum{terms}.vn"
        source.write_text(deployment(chain(terms, "x", " + x")))
        ir = source.with_suffix(".json")
        with open(ir, "w") as out:
            done = subprocess.run([str(tool()), "ir", source, "--workload", workload, *HORIZON], stdout=out,
                                  stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
        assert done.returncode == 0, done.stderr
        ran = subprocess.run([str(tool()), "run", ir, "--json"], capture_output=True, text=True, timeout=TIMEOUT)
        assert (ran.returncode, ran.stderr) == (0, ""), ran.stderr[:400]
        direct = subprocess.run([str(tool()), "run", source, "--workload", workload, *HORIZON, "--json"],
                                capture_output=True, text=True, timeout=TIMEOUT)
        assert direct.returncode == 0, direct.stderr[:400]
        assert ran.stdout == direct.stdout, terms
    # Past the limit: `vorn ir` reports the one message and exits 1, not a crash.
    source = tmp_path / "deep.vn"
    source.write_text(deployment(chain(12_000, "x", " + x")))
    done = subprocess.run([str(tool()), "ir", source, "--workload", workload], capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert done.returncode == 1, done.stderr[:400]
    assert done.stderr.count(NESTING) == 1
