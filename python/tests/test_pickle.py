"""No object of the module's classes can be pickled or copied: pickle at every protocol, copy,
deepcopy and a direct `__reduce__` raise TypeError naming the class, for objects made by the
module, made by `__new__` alone, and of Python subclasses. Each class is tried in a child
process, so that a call that aborted the interpreter fails its case instead of the test run."""

import json
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import zuveve
from conftest import DATA

# How the child makes an object of each class, from the compiled test program's report `r`.
MAKERS = {
    "Program": "zuveve.compile(DATA / 'chat.json')",
    "Rng": "zuveve.Rng(1)",
    "Report": "r",
    "Observe": "r.observe('replica')",
    "Gauge": "r.gauge('gpu_busy')",
    "Claim": "r.claim('served')",
    "Stage": "r.stages[0]",
    "Pool": "r.pools[0]",
}
KINDS = ["made", "half made", "half-made subclass"]
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

CHILD = textwrap.dedent("""
    import copy, json, pathlib, pickle, sys
    import zuveve
    DATA = pathlib.Path(sys.argv[1])
    name, kind = sys.argv[2], sys.argv[3]
    cls = getattr(zuveve, name)
    if kind == "made":
        r = zuveve.run(zuveve.compile(DATA / "chat.json"))
        obj = eval(sys.argv[4])
    elif kind == "half made":
        obj = cls.__new__(cls)
    else:
        sub = type("Sub" + name, (cls,), {})
        obj = sub.__new__(sub)
    assert isinstance(obj, cls), type(obj)
    cases = [(f"pickle protocol {p}", lambda p=p: pickle.dumps(obj, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    cases += [("copy", lambda: copy.copy(obj)), ("deepcopy", lambda: copy.deepcopy(obj)),
              ("__reduce__", lambda: obj.__reduce__()), ("__reduce_ex__ 0", lambda: obj.__reduce_ex__(0))]
    for case, call in cases:
        # Announced before the call: the case that aborts the interpreter is the last one shown.
        print(json.dumps(["trying", case]), flush=True)
        try:
            call()
            print(json.dumps([case, "no error", type(obj).__name__]), flush=True)
        except Exception as e:
            print(json.dumps([case, type(e).__name__, str(e)]), flush=True)
""")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", list(MAKERS))
def test_pickling_and_copying_raise_type_error(name, kind):
    child = subprocess.run([sys.executable, "-c", CHILD, str(DATA), name, kind, MAKERS[name]],
                           capture_output=True, text=True, timeout=120, env=os.environ)
    lines = [json.loads(line) for line in child.stdout.splitlines()]
    assert child.returncode == 0, (child.returncode, lines[-1:], child.stderr[-2000:])
    results = {line[0]: line[1:] for line in lines if line[0] != "trying"}
    expected = [f"pickle protocol {p}" for p in PROTOCOLS] + ["copy", "deepcopy", "__reduce__", "__reduce_ex__ 0"]
    assert list(results) == expected
    shown = name if kind != "half-made subclass" else "Sub" + name
    for case, (error, message) in results.items():
        verb = "copy" if case in ("copy", "deepcopy") else "pickle"
        assert error == "TypeError", (case, error, message)
        assert message.startswith(f"cannot {verb} '{shown}' object"), (case, message)


def test_the_table_covers_every_class():
    classes = {v.__name__ for v in vars(zuveve).values() if isinstance(v, type) and v.__module__ == "zuveve"}
    assert classes == set(MAKERS)


def test_a_program_is_kept_as_its_ir(data):
    program = zuveve.compile(data / "chat.json")
    with pytest.raises(TypeError) as err:
        pickle.dumps(program)
    assert "to_json()" in str(err.value) and "Program.from_json()" in str(err.value)
    # What the refusal points to keeps the whole program.
    assert zuveve.Program.from_json(program.to_json()).to_json() == program.to_json()


@pytest.mark.parametrize("call", ["base()", "base.__new__(base)", "zuveve.Rng.__new__(base)"])
def test_the_classes_base_refuses_to_make_an_object(call):
    # The base the module's classes share makes no object of its own.
    code = f"import zuveve\nbase = zuveve.Rng.__base__\ntry:\n    {call}\nexcept TypeError as e:\n    print(e)\n"
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.startswith("cannot create '"), child.stdout
