"""Every message a Python caller reads speaks of what it can write in Python: the keywords of the
call, Python's types and the module's own words; never a C++ name or an option of the `vorn`
tool. A range refused names the range accepted."""

import os
import pathlib
import subprocess

import pytest

import zuveve
from deep_texts import WORKLOAD

U64 = "18446744073709551615"
U32 = "4294967295"
SERVER = "fn main() {\n  stage s : delay;\n  server (x) {\n    run s (cost(s, 0.001));\n  }\n}\n"
# Words no message to Python may hold: the tool's options, C++ scopes and types.
NEVER = ["--", "::", "SetValue", "Overrides", "std", "zuveve:", "bad_alloc"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("words")
    ir = tmp / "m.json"
    ir.write_text(zuveve.compile(source=SERVER, workload_source=WORKLOAD, horizon=1.0).to_json())
    workload = tmp / "w.vn"
    workload.write_text(WORKLOAD)
    return {"ir": ir, "workload": workload}


# (what is called, the exception, words the message holds, words it must not hold beyond NEVER)
CASES = [
    (lambda f: zuveve.compile(source="x", sets={"a": [1]}), TypeError,
     ["compile()", "'sets'", "`a`", "a number (an int or a float) or a str", "not list"], ["Num", "Expr"]),
    (lambda f: zuveve.draw(source="x", sets={"a": None}), TypeError,
     ["draw()", "'sets'", "`a`", "not NoneType"], ["Num", "Expr"]),
    # a key and a class name are shown as every echoed word is
    (lambda f: zuveve.compile(source="x", sets={"a\x1bb\\": type("k\u202e", (), {})()}), TypeError,
     ["`a\\x1bb\\\\`", "not k\\u{202e}"], ["\x1b", "\u202e"]),
    (lambda f: zuveve.compile(f["ir"], workload_source="sessions"), ValueError,
     ["`workload` or `workload_source`", ".vn deployment", "IR file"], ["W.vn"]),
    (lambda f: zuveve.compile(f["ir"], workload=f["workload"]), ValueError,
     ["`workload` or `workload_source`", "IR file"], []),
    (lambda f: zuveve.draw(f["ir"], workload_source="sessions"), ValueError,
     ["`workload` or `workload_source`", "IR file"], []),
    (lambda f: zuveve.compile(source="x", arrivals=0), OverflowError,
     ["compile()", "'arrivals'", f"from 1 to {U64}", "not 0"], ["from 0"]),
    (lambda f: zuveve.compile(source="x", arrivals=-1), OverflowError,
     ["'arrivals'", f"from 1 to {U64}", "not -1"], ["from 0"]),
    (lambda f: zuveve.compile(source="x", arrivals=2**64), OverflowError,
     ["'arrivals'", f"from 1 to {U64}", f"not {2**64}"], []),
    (lambda f: zuveve.compile(source="x", seed=-1), OverflowError, ["'seed'", f"from 0 to {U64}", "not -1"], []),
    (lambda f: zuveve.Rng(2**64), OverflowError, ["Rng()", "'seed'", f"from 0 to {U64}"], []),
    (lambda f: zuveve.Rng(1).range_u32(0, 2**32), OverflowError,
     ["range_u32()", "'high'", f"from 0 to {U32}", f"not {2**32}"], []),
    (lambda f: zuveve.Rng(1).range_u64(-1, 2), OverflowError, ["range_u64()", "'low'", f"from 0 to {U64}"], []),
    (lambda f: zuveve.compile(source=SERVER, workload_source=WORKLOAD), ValueError,
     ["no horizon", "compile()", "`horizon`"], ["instance", "FILE"]),
    (lambda f: zuveve.compile(source="fn main() {\n run s;\n}\n", horizon=1.0), ValueError,
     ["execution settings do not belong in a model", "compile()", "`horizon`", "`warmup`", "`seed`",
      "`arrivals`"], ["instance", "FILE"]),
    (lambda f: zuveve.compile(source="fn main() {\n" + WORKLOAD + "}\n", horizon=1.0), ValueError,
     ["a workload is a file of its own", "`workload`", "`workload_source`"], ["W.vn"]),
    (lambda f: zuveve.compile(source=SERVER, horizon=1.0), ValueError,
     ["the server needs a workload to run", "`workload`", "`workload_source`"], ["W.vn"]),
    (lambda f: zuveve.draw(source=SERVER), ValueError, ["the server needs a workload to run", "`workload`"],
     ["W.vn"]),
]


# Horizons and warm-ups outside their ranges, refused in the words `vorn` uses for its options:
# (keyword, value given as `vorn` reads it, the range the tool and the module name).
SECONDS = [(keyword, value, "a finite number of seconds " + ("above 0" if keyword == "horizon" else "from 0"))
           for keyword, values in (("horizon", ["inf", "-inf", "0", "-0", "-1", "nan"]),
                                   ("warmup", ["-1", "-1e-300", "nan", "inf"]))
           for value in values]
CASES += [
    (lambda f, keyword=keyword, value=value: zuveve.compile(f["ir"], **{keyword: float(value)}), ValueError,
     ["compile()", f"'{keyword}'", accepted, f"not {float(value)!r}"], [])
    for keyword, value, accepted in SECONDS
] + [
    (lambda f, keyword=keyword, value=value: zuveve.compile(source=SERVER, workload_source=WORKLOAD,
                                                            **{keyword: int(float(value))}), ValueError,
     ["compile()", f"'{keyword}'", accepted], [])
    for keyword, value, accepted in SECONDS if value in ("0", "-1")
]


@pytest.mark.parametrize("call, error, words, absent", CASES)
def test_messages_speak_python(files, call, error, words, absent):
    with pytest.raises(error) as err:
        call(files)
    text = str(err.value)
    for word in words:
        assert word in text, (word, text)
    for word in NEVER + absent:
        assert word not in text, (word, text)


def test_the_least_and_greatest_accepted_are_taken(files):
    program = zuveve.compile(source=SERVER, workload_source=WORKLOAD, horizon=1.0, arrivals=1, seed=0)
    assert program is not None
    zuveve.compile(source=SERVER, workload_source=WORKLOAD, horizon=1.0, arrivals=2**64 - 1, seed=2**64 - 1)
    assert zuveve.Rng(1).range_u32(2**32 - 1, 2**32 - 1) == 2**32 - 1


def tool():
    path = os.environ.get("VORN_CLI")
    if not path or not pathlib.Path(path).is_file():
        pytest.skip("the vorn tool is not built (set VORN_CLI)")
    return path


@pytest.mark.parametrize("keyword, value, accepted", SECONDS)
def test_seconds_are_refused_as_the_tool_refuses_them(files, keyword, value, accepted):
    done = subprocess.run([tool(), "run", files["ir"], f"--{keyword}={value}"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode != 0
    assert f"option `--{keyword}` takes {accepted}, not `{value}`" in done.stderr
    with pytest.raises(ValueError) as err:
        zuveve.compile(files["ir"], **{keyword: float(value)})
    assert str(err.value) == f"compile() argument '{keyword}' must be {accepted}, not {float(value)!r}"


def test_a_warmup_not_below_the_horizon_is_refused_by_both(files):
    done = subprocess.run([tool(), "run", files["ir"], "--horizon=2", "--warmup=2"], capture_output=True,
                          text=True, timeout=120)
    with pytest.raises(ValueError) as err:
        zuveve.compile(files["ir"], horizon=2, warmup=2)
    assert done.returncode == 1 and done.stderr == str(err.value) + "\n"
