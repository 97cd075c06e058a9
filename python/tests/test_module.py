"""The module as Python sees it: its names, constants, text signatures and docstrings, and how
failures that no input should cause become exceptions."""

import inspect
import threading

import pytest

import zuveve

CLASSES = ["Program", "Rng", "Report", "Observe", "Gauge", "Claim", "Stage", "Pool"]
FUNCTIONS = ["compile", "run", "read_trace", "draw"]
CONSTANTS = ["IR_VERSION", "REPORT_VERSION", "__version__"]


def test_constants():
    assert zuveve.IR_VERSION == 14 and type(zuveve.IR_VERSION) is int
    assert zuveve.REPORT_VERSION == 1 and type(zuveve.REPORT_VERSION) is int
    assert zuveve.__version__ == "0.1.7-dev.3"
    assert not zuveve.__doc__


def test_names_are_registered_classes_then_functions_then_constants():
    own = [n for n in vars(zuveve) if n in CLASSES + FUNCTIONS + CONSTANTS]
    assert own == CLASSES + FUNCTIONS + CONSTANTS
    for name in CLASSES:
        assert isinstance(getattr(zuveve, name), type)


@pytest.mark.parametrize(
    "obj, signature",
    [
        (zuveve.compile,
         "(path=None, *, source=None, workload=None, workload_source=None, sets=..., defs=..., "
         "seed=None, horizon=None, warmup=None, arrivals=None, trace=None)"),
        (zuveve.draw,
         "(path=None, *, source=None, workload=None, workload_source=None, sets=..., defs=..., "
         "format='tikz')"),
        (zuveve.run, "(program)"),
        (zuveve.read_trace, "(path)"),
        (zuveve.Rng, "(seed)"),
        (zuveve.Rng.next_u32, "($self)"),
        (zuveve.Rng.next_u64, "($self)"),
        (zuveve.Rng.random_f64, "($self)"),
        (zuveve.Rng.range_u32, "($self, low, high)"),
        (zuveve.Rng.range_u64, "($self, low, high)"),
        (zuveve.Rng.range_f64, "($self, low, high)"),
    ],
)
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature
    inspect.signature(obj)  # CPython can read it


def test_parameters_by_position_and_keyword():
    params = inspect.signature(zuveve.compile).parameters
    assert params["path"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for n, p in params.items() if n != "path")
    assert all(p.default is None for n, p in params.items() if n not in ("sets", "defs"))
    with pytest.raises(TypeError):
        zuveve.compile("a.json", "source text")  # `source` is keyword-only


@pytest.mark.parametrize(
    "obj, doc",
    [
        (zuveve.run,
         "`run(program)`: run it. The run does not hold the GIL, so runs in\n"
         "threads proceed in parallel."),
        (zuveve.read_trace,
         "`read_trace(path)`: a trace's sessions, each a list of its turns\n"
         "`(new, out, think, forced)`: the corpus a replay draws its sessions\n"
         "from, read as a replay reads it. A relative path is read from the\n"
         "current directory."),
        (zuveve.Program,
         "A compiled program: its IR, and the directory a relative trace is read\n"
         "against (the program file's, as `vorn run` does; none for text)."),
        (zuveve.Report,
         "What a run reports: the fields of `vorn run --json`, by the same names\n"
         "(`REPORT_VERSION`), with each observation's samples."),
        (zuveve.Gauge,
         "One gauge: its statistics as `vorn run --json` prints them, and its\n"
         "change points as `vorn run --dump` writes them (`times`, `values`; each\n"
         "access makes a new list)."),
        (zuveve.Claim, "One claim: what the run found of it, by the names of `vorn run --json`."),
        (zuveve.Rng.next_u32, None),
        (zuveve.Rng.next_u64, None),
    ],
)
def test_docstrings(obj, doc):
    assert obj.__doc__ == doc


def test_compile_docstring_repeats_the_signature_with_empty_dicts():
    doc = zuveve.compile.__doc__
    assert doc.splitlines()[0] == (
        "compile(path=None, *, source=None, workload=None, workload_source=None, sets={}, "
        "defs={}, seed=None, horizon=None, warmup=None, arrivals=None, trace=None)")
    flat = " ".join(doc.split())
    for part in ["a program file or program text to its IR", "`vorn run FILE --workload W`",
                 "docs/design/paired-workload.md", "Source models require `horizon`",
                 "`args.number`"]:
        assert part in flat


def test_rng_docstrings():
    doc = " ".join(zuveve.Rng.__doc__.split())
    for part in ["ChaCha12", "PCG32", "`substream`", "`engine/interp`", "splitmix64"]:
        assert part in doc
    assert "[0, 1)" in zuveve.Rng.random_f64.__doc__
    assert "32-bit" in zuveve.Rng.range_u32.__doc__ and "2^32" in zuveve.Rng.range_u32.__doc__
    assert "64-bit" in zuveve.Rng.range_u64.__doc__
    assert "floats" in zuveve.Rng.range_f64.__doc__


@pytest.mark.parametrize("name", ["Program", "Report", "Observe", "Gauge", "Claim", "Stage", "Pool"])
def test_classes_cannot_be_constructed(name):
    with pytest.raises(TypeError):
        getattr(zuveve, name)()


def test_a_fatal_assertion_becomes_an_exception():
    hooks = pytest.importorskip("zuveve_test_hooks")
    for call in (hooks.fatal, hooks.fatal_unlocked):
        with pytest.raises(RuntimeError) as err:
            call("the invariant broke")
        assert str(err.value).startswith("internal error: the invariant broke")
    # the interpreter is still fine, also for other threads
    done = []
    t = threading.Thread(target=lambda: done.append(zuveve.Rng(0).next_u32()))
    t.start()
    t.join()
    assert done == [3442241407]


def test_argument_conversions():
    hooks = pytest.importorskip("zuveve_test_hooks")

    class Index:
        def __index__(self):
            return 7

    class Real:
        def __float__(self):
            return 2.5

    assert hooks.u64(Index()) == 7
    assert hooks.u64(2**64 - 1) == 2**64 - 1
    assert hooks.u32(2**32 - 1) == 2**32 - 1
    assert hooks.f64(Real()) == 2.5
    assert hooks.f64(3) == 3.0
    for bad, error in [(2**64, OverflowError), (-1, OverflowError), (1.0, TypeError),
                       ("7", TypeError)]:
        with pytest.raises(error, match="'x'"):
            hooks.u64(bad)
    with pytest.raises(OverflowError, match="'x'"):
        hooks.u32(2**32)
    with pytest.raises(OverflowError, match="'x'"):
        hooks.f64(10**400)
    with pytest.raises(TypeError, match="u64\\(\\) argument 'x' must be int, not str"):
        hooks.u64("7")

    class Fs:
        def __fspath__(self):
            return b"raw\xffname"

    assert hooks.path(Fs()) == b"raw\xffname"
    assert hooks.path("a/b.json") == b"a/b.json"
    with pytest.raises(TypeError, match="'x'"):
        hooks.path(b"a/b.json")
