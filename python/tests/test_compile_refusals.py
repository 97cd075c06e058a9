"""`compile`: what it refuses before any program is read, with the exact messages, and the
argument types it refuses."""

import pathlib

import pytest

import zuveve

from conftest import ARGS_FOR_IR, DEFS_FOR_IR

PAIRED_IR = ("a workload (`workload` or `workload_source`) pairs with a .vn deployment; an IR file is "
             "a whole program already")
ONE_OF = "compile takes exactly one of a path and a source"
WORKLOAD_TWICE = "give the workload as a path or as a source (`workload_source`), not both"
OUTSIDE_MAIN = ("1:1: executable declarations belong inside `fn main() { … }`; only `use`, `def` and constants "
                "belong outside it")


@pytest.fixture
def files(tmp_path):
    """An IR-named file (its content is never parsed by the refusals) and a workload file."""
    ir = tmp_path / "m.json"
    ir.write_text("{}")
    workload = tmp_path / "w.vn"
    workload.write_text("sessions poisson(1) { }\n")
    return ir, workload


def message(**kwargs):
    with pytest.raises(ValueError) as err:
        zuveve.compile(**kwargs)
    return str(err.value)


def test_exactly_one_of_path_and_source(files):
    ir, _ = files
    assert message() == ONE_OF
    assert message(path=ir, source="x") == ONE_OF
    assert message(horizon=1.0, seed=3) == ONE_OF


def test_workload_refusals_come_before_the_deployment(files, tmp_path):
    ir, workload = files
    missing = tmp_path / "absent" / "w.vn"
    assert message(source="x", workload=workload, workload_source="y") == WORKLOAD_TWICE
    want = f"cannot read {missing}: No such file or directory"
    assert message(source="x", workload=missing) == want
    assert message(workload=missing) == want  # neither path nor source: the workload first
    assert message(path=ir, workload=str(missing)) == want


def test_an_ir_file_cannot_take_a_workload(files, tmp_path):
    ir, workload = files
    assert message(path=ir, workload_source="sessions poisson(1) { }") == PAIRED_IR
    assert message(path=ir, workload=workload) == PAIRED_IR
    # refused on its extension alone, before the deployment is read
    assert message(path=tmp_path / "absent.json", workload=workload) == PAIRED_IR
    assert message(path=tmp_path / "absent.json", workload_source="x") == PAIRED_IR
    # any other deployment file is read before the pair is parsed
    missing = tmp_path / "absent.vn"
    assert message(path=missing, workload_source="x") == f"cannot read {missing}: No such file or directory"


@pytest.mark.parametrize(
    "sets, defs, want",
    [
        ({"n": 4}, {}, ARGS_FOR_IR),
        ({"n": 2.5}, {}, ARGS_FOR_IR),
        ({"n": "2*3"}, {}, ARGS_FOR_IR),
        ({}, {"rate": "3"}, DEFS_FOR_IR),
        ({"n": 1}, {"rate": "3"}, ARGS_FOR_IR),  # program arguments are refused first
    ],
)
def test_text_overrides_are_refused_for_an_ir_file(files, sets, defs, want):
    ir, _ = files
    assert message(path=ir, sets=sets, defs=defs, horizon=5.0) == want


def test_a_missing_ir_file_is_unreadable_before_overrides_are_refused(tmp_path):
    missing = tmp_path / "absent.json"
    assert message(path=missing, sets={"n": 1}) == f"cannot read {missing}: No such file or directory"
    assert message(path=tmp_path) == f"cannot read {tmp_path}: Is a directory"


def test_only_the_exact_extension_is_an_ir_file(tmp_path):
    upper = tmp_path / "m.JSON"
    upper.write_text("{}")
    # program text, so its overrides are not refused as an IR's would be
    assert message(path=upper, sets={"n": 1}) == OUTSIDE_MAIN + "\n1 | {}\n  | ^"
    assert message(source='{"version": 14}', horizon=1.0) == OUTSIDE_MAIN + '\n1 | {"version": 14}\n  | ^'
    assert message(source="x", workload_source="y", horizon=1.0) == (
        "workload: 1:1: a workload file declares `workload { … }`\n1 | y\n  | ^")


def test_an_ir_path_given_as_bytes_path_like(files):
    ir, _ = files

    class Fs:
        def __fspath__(self):
            return bytes(ir)

    assert message(path=Fs(), sets={"n": 1}) == ARGS_FOR_IR


@pytest.mark.parametrize(
    "kwargs, error, argument",
    [
        ({"path": 3}, TypeError, "path"),
        ({"path": b"m.json"}, TypeError, "path"),
        ({"source": pathlib.Path("x")}, TypeError, "source"),
        ({"workload": 1.5}, TypeError, "workload"),
        ({"workload_source": 2}, TypeError, "workload_source"),
        ({"sets": None}, TypeError, "sets"),
        ({"sets": [("n", 1)]}, TypeError, "sets"),
        ({"sets": {1: 2}}, TypeError, "sets"),
        ({"defs": None}, TypeError, "defs"),
        ({"defs": {"rate": 3}}, TypeError, "defs"),
        ({"seed": "1"}, TypeError, "seed"),
        ({"seed": 1.0}, TypeError, "seed"),
        ({"seed": -1}, OverflowError, "seed"),
        ({"seed": 2**64}, OverflowError, "seed"),
        ({"horizon": "10"}, TypeError, "horizon"),
        ({"warmup": [1.0]}, TypeError, "warmup"),
        ({"arrivals": 2**64}, OverflowError, "arrivals"),
        ({"arrivals": 0.5}, TypeError, "arrivals"),
        ({"trace": 7}, TypeError, "trace"),
    ],
)
def test_wrong_types_name_the_argument(kwargs, error, argument):
    with pytest.raises(error) as err:
        zuveve.compile(source="x", **kwargs)
    assert f"'{argument}'" in str(err.value)


def test_a_sets_value_of_another_type_names_what_it_takes():
    for bad in ([1], None, {"a": 1}, 1j):
        with pytest.raises(TypeError) as err:
            zuveve.compile(source="x", sets={"n": bad})
        text = str(err.value)
        assert "'sets'" in text and "`n`" in text and "a number (an int or a float) or a str" in text
        assert text.endswith(f", not {type(bad).__name__}")


@pytest.mark.parametrize(
    "kwargs, error, argument",
    [
        ({"source": 1, "sets": {"n": [1]}}, TypeError, "source"),
        ({"sets": {"n": [1]}, "seed": -1}, TypeError, "sets"),
        ({"defs": {"f": 3}, "horizon": "10"}, TypeError, "defs"),
        ({"seed": -1, "trace": 3}, OverflowError, "seed"),
        # every argument is converted before any entry is checked
        ({"sets": {"bad name": 1}, "defs": {"f": 3}}, TypeError, "defs"),
        ({"sets": {"bad name": 1}, "arrivals": 2**64}, OverflowError, "arrivals"),
    ],
)
def test_arguments_are_converted_in_parameter_order(kwargs, error, argument):
    with pytest.raises(error) as err:
        zuveve.compile(**{"source": "x", **kwargs})
    assert f"'{argument}'" in str(err.value)
